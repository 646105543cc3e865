#pragma once

#include <KorvanaBackup/BESettings.h>

namespace korvana::backup {

/// Restore choices made by a `BackupManager`, persisted through its
/// `RestoreSettingsDelegate`.
class RestoreSettings : public BESettings {
public:
    /// Persists the object's choices through the delegate.
    virtual void save() = 0;

protected:
    RestoreSettings() = default;
    RestoreSettings(const RestoreSettings&) = default;
    RestoreSettings& operator=(const RestoreSettings&) = default;
};

} // namespace korvana::backup
