#pragma once

#include <KorvanaSettings/SettingsManagerProtocol.h>

#include <string>

namespace korvana::settings {

/// The defaults the application registers at start-up that depend on the
/// machine or the user; the other registered defaults are fixed in the
/// settings table.
struct ApplicationDefaults {
    /// The default sync root: the path of the user's home folder.
    std::string homeFolderPath;
    /// The default name of a device backup.
    std::string backupName;

    /// $HOME, else the home folder of the user's password entry, else "/".
    static std::string currentHomeFolderPath();
};

/// Registers, in this process, the default of every setting that has one in
/// the settings table (e.g. "Backup.KeepDeletedItems" true, "macOS.syncRoot"
/// the home folder, "KvBackupReminder" 61200 seconds after 1970).
void registerApplicationDefaults(SettingsManagerProtocol& manager, const ApplicationDefaults& defaults);

} // namespace korvana::settings
