#pragma once

#include <KorvanaBackup/BESettings.h>

#include <string>

namespace korvana::backup {

/// The choices of a backup: the content kinds, the backup's name and whether
/// items deleted on this computer stay in the backup.
class BEBackupSettings : public BESettings {
public:
    virtual std::string backupName() const = 0;
    virtual bool keepDeletedItems() const = 0;

protected:
    BEBackupSettings() = default;
    BEBackupSettings(const BEBackupSettings&) = default;
    BEBackupSettings& operator=(const BEBackupSettings&) = default;
};

} // namespace korvana::backup
