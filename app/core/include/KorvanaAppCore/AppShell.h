#pragma once

#include <KorvanaAppCore/KvConfigurationProvider.h>
#include <KorvanaAppCore/ValueTransformers.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvana::business {
class BusinessFacade;
}
namespace korvana::platform {
class Clock;
class Keychain;
} // namespace korvana::platform

namespace korvana::app {

class Alerts;
class AppDelegate;
class AppDelegateHost;
class BusinessFacadeHolder;
class BusinessFrameworkController;
class ReachabilityController;
class SyncExtensionController;
class UserController;
class UserNotificationControllerNotificationCenter;
class WindowFactory;

/// What `korvana` makes of its arguments, before anything of the window
/// system is touched.
struct CommandLine {
    /// Set when the program ends at once with this code, after writing
    /// `standardOutput` and `standardError`: 0 for "--version" (or "-v"), 2
    /// with the usage for anything it does not understand.
    std::optional<int> exitCode;
    std::string standardOutput;
    std::string standardError;
    /// The deployment file: the one "--deployment FILE" names, else
    /// "deployment.json" beside the settings suites.
    std::filesystem::path deploymentFile;
    /// The paths of every "--share PATH", as given (checked by the program
    /// that takes them).
    std::vector<std::string> sharedPaths;
};

/// The arguments after the program's name.
CommandLine parseCommandLine(std::span<const std::string_view> arguments);

/// What the start-up takes from the program; a test gives its own.
struct AppShellEnvironment {
    /// The build information: group, identifiers, keychain account.
    KvConfigurationProvider configuration;
    /// Read before anything else; what it leaves out keeps its built-in value.
    std::filesystem::path deploymentFile;
    /// The keychain of the settings store and the tokens.
    std::shared_ptr<platform::Keychain> keychain;
    /// Where the connection's errors are shown.
    std::shared_ptr<Alerts> alerts;
    /// Where the connection's retries wait.
    std::shared_ptr<platform::Clock> clock;
    /// Where the business layer keeps its data; none: the group's data folder.
    std::optional<std::filesystem::path> containerDirectory;
    /// Where exported logs go.
    std::optional<std::filesystem::path> logExportFolder;
    /// The program keeps its facade in the process's holder; a test gives the
    /// shell a holder of its own so that every test builds its facade.
    bool ownFacadeHolder = false;

    /// The application over the shell: its delegate and every controller
    /// it owns (sync, notifications, quota, updates, crash reports, the
    /// badge servers), made when this is set.
    struct Application {
        /// Where notifications are shown.
        std::shared_ptr<UserNotificationControllerNotificationCenter> notificationCenter;
        /// The process's effects: quitting, the login item, crash reporting.
        std::shared_ptr<AppDelegateHost> host;
        /// The windows; none: no window is built yet.
        std::shared_ptr<WindowFactory> windows;
        /// The badge extension's program.
        std::filesystem::path extensionProgram;
    };
    std::optional<Application> application;

    /// The program's: the build's constants, the desktop's Secret Service,
    /// the machine's clock, logs exported to the user's "Library/Logs".
    static AppShellEnvironment program(std::filesystem::path deploymentFile, std::shared_ptr<Alerts> alerts);
};

/// The application, started in order and owned for the life of the
/// program: the deployment, the log, the business facade, the settings'
/// defaults, the signed-in user and network state, the connection of the
/// account and the value transformers; then, for the program, the
/// application delegate with everything it owns.
class AppShell {
public:
    /// Starts everything and asks the connection to connect the account. A
    /// facade that cannot be built stops the program with "Business framework
    /// cannot be setup: " and the reason. Main thread.
    static std::unique_ptr<AppShell> start(AppShellEnvironment environment);

    ~AppShell();
    AppShell(const AppShell&) = delete;
    AppShell& operator=(const AppShell&) = delete;

    const std::shared_ptr<business::BusinessFacade>& facade() const noexcept { return facade_; }
    const std::shared_ptr<UserController>& userController() const noexcept { return userController_; }
    const std::shared_ptr<ReachabilityController>& reachability() const noexcept { return reachability_; }
    const std::shared_ptr<BusinessFrameworkController>& connection() const noexcept { return connection_; }
    const ValueTransformerRegistry& transformers() const noexcept { return transformers_; }
    /// None unless the environment asked for the application.
    const std::shared_ptr<AppDelegate>& delegate() const noexcept { return delegate_; }

private:
    explicit AppShell(AppShellEnvironment environment);
    void startDelegate();

    AppShellEnvironment environment_;
    std::unique_ptr<BusinessFacadeHolder> ownHolder_;
    std::shared_ptr<business::BusinessFacade> facade_;
    std::shared_ptr<UserController> userController_;
    std::shared_ptr<ReachabilityController> reachability_;
    std::shared_ptr<BusinessFrameworkController> connection_;
    /// The badge extension's switch; none unless the environment asked for
    /// the application.
    std::shared_ptr<SyncExtensionController> syncExtension_;
    ValueTransformerRegistry transformers_;
    std::shared_ptr<AppDelegate> delegate_;
};

} // namespace korvana::app
