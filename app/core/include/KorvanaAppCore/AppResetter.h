#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvana::business {
class BusinessFacade;
}
namespace korvana::platform {
class UserDefaults;
}

namespace korvana::app {

class Alerts;

/// Returns the installation to its first-start state: sync stops, the sync
/// data and the selective-sync store are deleted, stored choices and the
/// backup status cleared, the user signed out, the tokens deleted, and the
/// program's two settings files removed. Made for one reset.
class AppResetter {
public:
    struct Dependencies {
        std::filesystem::path syncDataDirectory;
        /// Stops the sync controller's sync.
        std::function<void()> stopSync;
        std::shared_ptr<business::BusinessFacade> facade;
        /// The selective-sync store's files.
        std::vector<std::filesystem::path> storeFiles;
        /// The keychain account the tokens are kept under.
        std::string tokenKeychainAccount;
        /// The two settings domains removed at the end: the standard
        /// defaults (named by the application's identifier) and the group's
        /// suite (named by the group).
        std::shared_ptr<platform::UserDefaults> standardDefaults;
        std::string appBundleIdentifier;
        std::string appGroupIdentifier;
    };

    explicit AppResetter(Dependencies dependencies);

    /// Runs the reset; `completion` runs once, on the main queue, when the
    /// sign-out has finished and the settings are gone. Main thread.
    void reset(std::function<void()> completion);

private:
    Dependencies dependencies_;
};

/// Deletes the settings file of the domain `name`: `standardDefaults`' own
/// file for the application's identifier, the suite's file for a group. A
/// name that cannot name a domain ("" among them) is refused and logged.
bool removePersistentDomain(const std::string& name, const std::string& appBundleIdentifier,
                            const std::shared_ptr<platform::UserDefaults>& standardDefaults);

/// The menu's reset: asks; on "Reset and Quit" and with a sync data folder
/// known, logs, resets and then calls `terminate`. Cancel changes nothing.
/// Main thread.
void resetToFactorySettings(Alerts& alerts, std::optional<AppResetter::Dependencies> dependencies,
                            std::function<void()> terminate);

} // namespace korvana::app
