#pragma once

#include <KorvanaAppCore/ValueTransformers.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvana::settings {
class SettingsManagerProtocol;
}

namespace korvana::app {

/// Access to the application group's settings store, made with no arguments
/// wherever a setting is read or written. It holds nothing of its own: every
/// instance reaches the same store, the business facade's settings manager on
/// the group's suite (which the file-manager extension reads too).
///
/// A stored value of the wrong kind reads as the setting's registered default
/// (the store logs it once).
class SettingsController {
public:
    /// The store `install` made the process's; before that, the settings
    /// manager of the program's business facade (which builds the facade when
    /// it is not built yet).
    SettingsController();

    const std::shared_ptr<settings::SettingsManagerProtocol>& settings() const noexcept { return settings_; }

    /// The folder in which the sync folder lies: the stored `syncRoot` when it
    /// is the absolute path of an existing folder, the user's home folder when
    /// anything else is stored (logged), none while nothing is stored or
    /// registered.
    std::optional<std::string> syncRoot() const;

    /// The settings the value transformers read, as they are now.
    TransformerSettings transformerSettings() const;

    /// Registers the defaults of the settings in the store (the sync root is
    /// the user's home folder, the backup name the computer's name and
    /// "Backup"); writes nothing. Once at start-up, before anything reads a
    /// setting.
    static void registerDefaultSettings();

    /// Removes the stored backup choices (automatic backups, videos, images,
    /// contacts, calendars, immediate backups, resuming at start) so that
    /// their defaults apply again: a newly signed-in account starts afresh.
    static void removeBackupSettings();

    /// Makes `store` the one every controller made afterwards reaches (at
    /// start-up: the business facade's settings manager).
    static void install(std::shared_ptr<settings::SettingsManagerProtocol> store);

private:
    std::shared_ptr<settings::SettingsManagerProtocol> settings_;
};

/// `path` when it can be a sync root: the absolute path of an existing
/// folder. Anything else (none stands for a stored value that is no text)
/// gives none and one warning on the "Setup" channel naming `owner`; the same
/// value of the same owner again is not logged again.
std::optional<std::string> usableSyncRoot(const std::string* path, std::string_view owner);

} // namespace korvana::app
