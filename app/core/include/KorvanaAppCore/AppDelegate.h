#pragma once

#include <KorvanaAppCore/AppWindows.h>
#include <KorvanaAppCore/KvConfigurationProvider.h>
#include <KorvanaAppCore/Observable.h>
#include <KorvanaAppCore/SoftwareUpdaterController.h>
#include <KorvanaAppCore/SyncController.h>

#include <atomic>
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
class BrowserLauncher;
class UserDefaults;
} // namespace korvana::platform

namespace korvana::app {

class Alerts;
class AppServer;
class BusinessFrameworkController;
class CommServer;
class FeaturesController;
class LocalizationController;
class PromptForCrashReportsController;
class QuotaController;
class ReachabilityController;
class StoreController;
class StringTable;
class SyncExtensionController;
class UserController;

/// What the application delegate asks of the process and the desktop: the
/// effects that belong to the window system or to the process as a whole.
/// The program's host (`AppDelegateHost::program`) does them; a test records
/// them. Main thread.
class AppDelegateHost {
public:
    virtual ~AppDelegateHost();

    /// Ends the main loop; the process exits after it.
    virtual void terminate() = 0;
    /// The login item is switched on or off (the result is not needed).
    virtual void setLoginItemEnabled(const std::string& identifier, bool enabled) = 0;
    /// Starts crash reporting with the consent given.
    virtual void startCrashReporting(const std::string& appSecret, bool crashReportsEnabled) = 0;
    /// The consent changed.
    virtual void setCrashReportingEnabled(bool enabled) = 0;
    /// Asks the desktop's file manager to show these items selected
    /// (`org.freedesktop.FileManager1.ShowItems`, file URLs); false when no
    /// file manager answered, and the folder is then opened with `xdg-open`.
    virtual bool showItemsInFileManager(const std::vector<std::string>& fileURLs) = 0;

    /// The program's: the XDG autostart entry, the crash reports of this
    /// computer, `terminate` runs `quit`, and items are shown through
    /// `showItems` (none: every reveal goes to `xdg-open`).
    static std::shared_ptr<AppDelegateHost>
    program(std::function<void()> quit, std::function<bool(const std::vector<std::string>&)> showItems = {});

protected:
    AppDelegateHost() = default;
    AppDelegateHost(const AppDelegateHost&) = default;
    AppDelegateHost& operator=(const AppDelegateHost&) = default;
};

/// The root object of the tray application. Made once the shell has started
/// (deployment, log, business facade, settings' defaults, user, connection),
/// it makes, wires and owns every other controller for the life of the
/// process; it answers the menu's actions, the sync controller's and the
/// onboarding's callbacks, the share requests of other programs, and quitting.
///
/// Everything runs on the main thread; callbacks that arrive elsewhere and
/// alerts raised from callbacks continue on the main queue.
class AppDelegate final : public SyncControllerDelegate,
                          public OnboardingWindowControllerDelegate,
                          public MenuActionResponder,
                          public std::enable_shared_from_this<AppDelegate> {
    struct PrivateTag {};

public:
    /// The collaborators the program (or a test) made before the delegate.
    struct Dependencies {
        /// The build information: group, identifiers, version.
        KvConfigurationProvider configuration;
        /// The shell's (the connection may be none: the onboarding's end then
        /// connects nothing).
        std::shared_ptr<business::BusinessFacade> facade;
        std::shared_ptr<UserController> userController;
        std::shared_ptr<BusinessFrameworkController> frameworkController;
        /// The one shared extension switch.
        std::shared_ptr<SyncExtensionController> syncExtensionController;
        std::shared_ptr<QuotaController> quotaController;
        std::shared_ptr<FeaturesController> featuresController;
        /// The selective-sync node store; none: the onboarding's selective
        /// choice syncs everything and the error report packs no store files.
        std::shared_ptr<StoreController> storeController;
        /// Backups; none until backups exist.
        std::shared_ptr<BackupController> backupController;
        /// Everything the sync controller needs but the comm server, which the
        /// delegate makes (its `commServer` is ignored).
        SyncController::Dependencies syncController;
        /// The update checks' collaborators; the delegate decides whether the
        /// run is unattended (`UNIT_TEST`).
        SoftwareUpdaterController::Dependencies softwareUpdater;
        std::shared_ptr<Alerts> alerts;
        std::shared_ptr<platform::BrowserLauncher> browser;
        std::shared_ptr<platform::UserDefaults> standardDefaults;
        /// The text table; none: the built-in one.
        std::shared_ptr<const StringTable> texts;
        std::shared_ptr<WindowFactory> windows;
        std::shared_ptr<AppDelegateHost> host;
        /// The folder of the log files the error report packs.
        std::optional<std::filesystem::path> logFolder;
        /// The file opener of the reveal's fallback.
        std::filesystem::path xdgOpenProgram = "/usr/bin/xdg-open";
    };

    /// What quitting answers: at once, or after the restore question (the
    /// delegate then ends the application itself when the user quits).
    enum class TerminateReply { terminateNow, terminateLater };

    /// Makes the controllers in start-up order, ending with the sync set-up.
    /// Main thread.
    static std::shared_ptr<AppDelegate> make(Dependencies dependencies);

    AppDelegate(PrivateTag, Dependencies dependencies);
    ~AppDelegate() override;
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    /// The end of launching: the login item, the badge extension's two
    /// ports, crash reporting, the observers, the network state, the crash
    /// report question and then, on a first start with a network, the
    /// onboarding.
    void applicationDidFinishLaunching();

    /// Another program (or a second start, `--share PATH`) hands items to
    /// share: absolute paths or file URLs. Exactly one readable item inside
    /// the sync folder opens its share window; several or none readable
    /// give the multiple-items alert; one outside the sync folder the
    /// outside alert.
    void shareItems(const std::vector<std::string>& items);
    /// A second start without arguments: the status item shown again, then
    /// the onboarding before the first sign-in, else the preferences.
    void reopen();

    /// Quitting (the menu's Quit, a signal to end): quits at once, or during a
    /// restore asks first on the main queue and quits when the user chooses
    /// Quit. Quitting runs `applicationWillTerminate` and then the host's
    /// `terminate`, once.
    void requestTermination();
    /// The answer `requestTermination` acts on.
    TerminateReply applicationShouldTerminate();
    /// The last step before the process ends: the extension is switched off
    /// and "App will terminate" logged. The delegate runs it itself before it
    /// asks the host to end the loop; the program need not call it.
    void applicationWillTerminate();

    // The menu's actions.
    void resetUserSession();
    void closeOnboardingWindow();
    void showOnboardingWindow();
    void openFolder();
    void openWebsite();
    void openHelp();
    void showBackups();
    void showSharedItems();
    void showPreferencesWindow();
    void showBackupPreferencesWindow();
    void showConnectionDoctor();
    void closeShareWindow();
    void closeBackupWindow();
    void cancelBackup();
    void toggleSync();
    void startBackup();
    void openContacts();
    void openCalendars();
    void openPictures();
    void openMovies();
    void createErrorReport();
    void resetToFactorySettings();

    // MenuActionResponder: the status menu's commands.
    void performMenuCommand(MenuCommand command) override;

    // SyncControllerDelegate
    void presentPreferencesGoneAlert() override;
    void presentSystemFolderDeletedAlert() override;
    void presentRootFolderMovedAlert() override;

    // OnboardingWindowControllerDelegate
    void onboardingDidFinishSignIn(bool didFinish, const std::optional<AppError>& error) override;
    void completeOnboardingSyncingEverything() override;
    void completeOnboardingWithSelectiveSync() override;

    const std::shared_ptr<SyncController>& syncController() const noexcept { return syncController_; }
    const std::shared_ptr<CommServer>& commServer() const noexcept { return commServer_; }
    const std::shared_ptr<AppServer>& appServer() const noexcept { return appServer_; }
    const std::shared_ptr<SoftwareUpdaterController>& softwareUpdaterController() const noexcept
    {
        return softwareUpdaterController_;
    }
    /// Made at the end of launching.
    const std::shared_ptr<ReachabilityController>& reachability() const noexcept { return reachability_; }
    const std::shared_ptr<MenuBarExtrasController>& menuBarExtrasController() const noexcept
    {
        return menuBarExtrasController_;
    }
    /// The sync data folder; none without a home folder.
    const std::optional<std::filesystem::path>& syncDataDirectoryURL() const noexcept { return syncDataDirectory_; }
    /// Whether the application has ended (or is ending).
    bool isTerminating() const noexcept { return terminating_; }

private:
    void initialize();
    void observeUserAndConsent();
    void afterCrashReportQuestion();
    /// Runs `work` on the main queue later, unless the delegate is gone or
    /// ending by then.
    void onMainQueue(std::function<void(AppDelegate&)> work);
    /// Signs the user out; `followUp` runs after the business logout.
    void signOut(std::function<void(AppDelegate&)> followUp);
    void terminate();
    void reveal(const std::filesystem::path& item, bool isDirectory);
    void revealFolder(const std::filesystem::path& folder);
    void openTextURL(std::string_view key);
    void handleBackupResult(const std::optional<AppError>& error);
    void applySelectiveSyncEverything();
    /// Starts remote sync of the folders chosen at the end of the onboarding.
    void listenForRemoteChangesAfterOnboarding();
    std::shared_ptr<WindowController> windowFor(std::shared_ptr<WindowController>& field, std::string_view storyboard,
                                                std::string_view identifier, bool logFailure);
    LocalizationController localization() const;
    std::shared_ptr<business::BusinessSyncFacade> businessSyncFacade() const;

    Dependencies dependencies_;
    std::shared_ptr<AppServer> appServer_;
    std::shared_ptr<CommServer> commServer_;
    std::shared_ptr<SyncController> syncController_;
    std::shared_ptr<SoftwareUpdaterController> softwareUpdaterController_;
    std::shared_ptr<PromptForCrashReportsController> promptForCrashReportsController_;
    std::shared_ptr<ReachabilityController> reachability_;
    std::shared_ptr<MenuBarExtrasController> menuBarExtrasController_;
    std::shared_ptr<OnboardingWindowController> onboardingWindowController_;
    std::shared_ptr<WindowController> preferencesWindowController_;
    std::shared_ptr<WindowController> backupWindowController_;
    std::shared_ptr<WindowController> shareWindowController_;
    std::shared_ptr<WindowController> shareInfoWindowController_;
    std::shared_ptr<WindowController> connectionDoctorWindowController_;
    std::optional<std::filesystem::path> syncDataDirectory_;
    ObservationToken scheduledBackupObservation_;
    /// The settings store's token, kept alive here.
    std::shared_ptr<void> userConsentObservation_;
    std::atomic<bool> isPresentingSystemFolderDeletedAlert_{false};
    bool terminating_ = false;
};

} // namespace korvana::app
