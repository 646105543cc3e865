#pragma once

#include <optional>
#include <string>

namespace korvana::backup {

/// Persists the backup choices; implemented by the business layer over the
/// settings store. Held weakly by the backup manager.
class BackupSettingsDelegate {
public:
    virtual ~BackupSettingsDelegate() = default;

    virtual bool contacts() const = 0;
    virtual void setContacts(bool value) = 0;
    virtual bool videos() const = 0;
    virtual void setVideos(bool value) = 0;
    virtual bool images() const = 0;
    virtual void setImages(bool value) = 0;
    virtual bool calendars() const = 0;
    virtual void setCalendars(bool value) = 0;
    /// None when no backup name is stored.
    virtual std::optional<std::string> backupName() const = 0;
    virtual void setBackupName(std::optional<std::string> value) = 0;
    virtual bool keepDeletedItems() const = 0;
    virtual void setKeepDeletedItems(bool value) = 0;
    /// Forgets the persisted backup choices.
    virtual void reset() = 0;

protected:
    BackupSettingsDelegate() = default;
    BackupSettingsDelegate(const BackupSettingsDelegate&) = default;
    BackupSettingsDelegate& operator=(const BackupSettingsDelegate&) = default;
};

} // namespace korvana::backup
