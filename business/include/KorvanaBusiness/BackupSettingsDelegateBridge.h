#pragma once

#include <KorvanaBackup/BackupSettingsDelegate.h>
#include <KorvanaBackup/RestoreSettingsDelegate.h>

#include <memory>
#include <optional>
#include <string>

namespace korvana::settings {
class SettingsManagerProtocol;
}

namespace korvana::business {

/// The backup choices over the settings store ("Backup.Contacts",
/// "Backup.Videos", "Backup.Images", "Backup.Calendars", "Backup.Name",
/// "Backup.KeepDeletedItems"). Keeps no value of its own: every read sees the
/// stored value. Any thread, as the settings store allows.
class BackupSettingsDelegateBridge final : public backup::BackupSettingsDelegate {
public:
    explicit BackupSettingsDelegateBridge(std::shared_ptr<settings::SettingsManagerProtocol> settingsManager);

    bool contacts() const override;
    void setContacts(bool value) override;
    bool videos() const override;
    void setVideos(bool value) override;
    bool images() const override;
    void setImages(bool value) override;
    bool calendars() const override;
    void setCalendars(bool value) override;
    std::optional<std::string> backupName() const override;
    void setBackupName(std::optional<std::string> value) override;
    bool keepDeletedItems() const override;
    void setKeepDeletedItems(bool value) override;
    /// Removes the four content flags and the keep-deleted-items flag, then
    /// clears the backup name. The restore choices stay.
    void reset() override;

private:
    std::shared_ptr<settings::SettingsManagerProtocol> settingsManager_;
};

/// The restore choices over the settings store ("Restore.Contacts",
/// "Restore.Videos", "Restore.Images", "Restore.Calendars").
class RestoreSettingsDelegateBridge final : public backup::RestoreSettingsDelegate {
public:
    explicit RestoreSettingsDelegateBridge(std::shared_ptr<settings::SettingsManagerProtocol> settingsManager);

    bool contacts() const override;
    void setContacts(bool value) override;
    bool videos() const override;
    void setVideos(bool value) override;
    bool images() const override;
    void setImages(bool value) override;
    bool calendars() const override;
    void setCalendars(bool value) override;

private:
    std::shared_ptr<settings::SettingsManagerProtocol> settingsManager_;
};

} // namespace korvana::business
