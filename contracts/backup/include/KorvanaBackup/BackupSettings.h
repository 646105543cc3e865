#pragma once

#include <KorvanaBackup/BEBackupSettings.h>

namespace korvana::backup {

/// Backup choices made by a `BackupManager`, persisted through its
/// `BackupSettingsDelegate`.
class BackupSettings : public BEBackupSettings {
public:
    /// Persists the object's choices through the delegate.
    virtual void save() = 0;
    /// Resets the persisted backup choices (the delegate's `reset()`).
    virtual void reset() = 0;

protected:
    BackupSettings() = default;
    BackupSettings(const BackupSettings&) = default;
    BackupSettings& operator=(const BackupSettings&) = default;
};

} // namespace korvana::backup
