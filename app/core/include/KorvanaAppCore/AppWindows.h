#pragma once

#include <KorvanaAppCore/AppError.h>
#include <KorvanaAppCore/Observable.h>
#include <KorvanaAppCore/Value.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace korvana::business {
class BusinessFacade;
}
namespace korvana::platform {
class UserDefaults;
}

namespace korvana::app {

class Alerts;
class FeaturesController;
class KvFileSystemMetadataController;
class KvMenuBarExtrasController;
class KvOnboardingWindowController;
class ObjCBackupStatus;
class OnboardingWindow;
class QuotaController;
class StoreController;
class StringTable;
class SoftwareUpdaterController;
class SyncController;
class UserController;

/// The backup scheduling and runs of the backups window, as the application
/// delegate reaches them. Main thread.
class BackupController {
public:
    virtual ~BackupController();

    /// A restore runs (quitting asks first).
    virtual bool isRestoring() const = 0;
    /// Plans the automatic backups again for the signed-in user.
    virtual void rescheduleTimers() = 0;
    /// Drops the first-automatic-backup and automatic-backup timers.
    virtual void invalidateTimers() = 0;
    /// Starts a backup; `completion` gets none on success, else the error.
    virtual void startBackup(std::function<void(const std::optional<AppError>&)> completion) = 0;
    /// Stops a backup being prepared or run, or a restore.
    virtual void cancel() = 0;
    /// Refreshes the stored latest backup status; whether it changed it.
    virtual bool updateLatestBackupStatus() = 0;
    /// Tells the observers of the latest backup status that it changed.
    virtual void announceLatestBackupStatus() = 0;

    // What the status menu shows of backups; the implementation sets them on
    // the main thread.

    /// A backup is being prepared or runs.
    Observable<bool> isBackingUp{false};
    /// A restore runs: `isRestoring()` as the menu observes it.
    Observable<bool> restoreInProgress{false};
    /// The running backup's or restore's progress: an `ObjCBackupProgress`, a
    /// plain progress while a backup is previewed, or nothing.
    Observable<Value> progress;
    /// The latest backup's result; none before the first backup.
    Observable<std::shared_ptr<const ObjCBackupStatus>> latestBackupStatus;

protected:
    BackupController() = default;
    BackupController(const BackupController&) = default;
    BackupController& operator=(const BackupController&) = default;
};

/// A window of the application, as the window factory makes it. Main thread.
class WindowController {
public:
    virtual ~WindowController();

    /// Shows the window and brings it to the front.
    virtual void showWindow() = 0;
    virtual void close() = 0;
    virtual bool isWindowVisible() const = 0;

protected:
    WindowController() = default;
    WindowController(const WindowController&) = default;
    WindowController& operator=(const WindowController&) = default;
};

/// The commands of the status item's menus. The application delegate answers
/// all of them but checking for updates, which the menu's controller handles.
enum class MenuCommand {
    signIn,
    openFolder,
    openWebsite,
    showSharedItems,
    toggleSync,
    backUpNow,
    skipThisBackup,
    showBackups,
    backupPreferences,
    preferences,
    checkForUpdates,
    help,
    connectionDoctor,
    createErrorReport,
    resetToFactorySettings,
    quit,
    /// Ends the user's session (the menu sends it after the unauthorised
    /// alert; no menu item offers it).
    resetUserSession,
};

/// Answers the menu's commands: the application delegate. Main thread.
class MenuActionResponder {
public:
    virtual ~MenuActionResponder();
    virtual void performMenuCommand(MenuCommand command) = 0;

protected:
    MenuActionResponder() = default;
    MenuActionResponder(const MenuActionResponder&) = default;
    MenuActionResponder& operator=(const MenuActionResponder&) = default;
};

/// The status item and its menus.
class MenuBarExtrasController {
public:
    virtual ~MenuBarExtrasController();

    virtual void setBackupController(std::shared_ptr<BackupController> controller) = 0;
    virtual void setFeaturesController(std::shared_ptr<FeaturesController> controller) = 0;
    virtual void setUserController(std::shared_ptr<UserController> controller) = 0;
    virtual void setSyncController(std::shared_ptr<SyncController> controller) = 0;
    /// Builds the menu (once).
    virtual void loadView() = 0;
    /// Enables or disables the menu and the status item's button.
    virtual void setEnabled(bool enabled) = 0;
    /// Brings the status item before the user again (a later start of the
    /// program asks to be shown): the status window that stands in for the
    /// tray shows again after it was closed.
    virtual void showStatusItem() = 0;

protected:
    MenuBarExtrasController() = default;
    MenuBarExtrasController(const MenuBarExtrasController&) = default;
    MenuBarExtrasController& operator=(const MenuBarExtrasController&) = default;
};

class OnboardingWindowController;

/// The onboarding window's callbacks, answered by the application delegate.
class OnboardingWindowControllerDelegate {
public:
    virtual ~OnboardingWindowControllerDelegate();

    /// Sign-in during the onboarding finished; `error` when it failed.
    virtual void onboardingDidFinishSignIn(bool didFinish, const std::optional<AppError>& error) = 0;
    /// The onboarding closed with everything to be synced.
    virtual void completeOnboardingSyncingEverything() = 0;
    /// The onboarding closed with the user's selective-sync choice.
    virtual void completeOnboardingWithSelectiveSync() = 0;

protected:
    OnboardingWindowControllerDelegate() = default;
    OnboardingWindowControllerDelegate(const OnboardingWindowControllerDelegate&) = default;
    OnboardingWindowControllerDelegate& operator=(const OnboardingWindowControllerDelegate&) = default;
};

/// The first-run window.
class OnboardingWindowController : public WindowController {
public:
    virtual void setDelegate(std::weak_ptr<OnboardingWindowControllerDelegate> delegate) = 0;
    virtual void setUserController(std::shared_ptr<UserController> controller) = 0;
    virtual void setFileSystemMetadataController(std::shared_ptr<KvFileSystemMetadataController> controller) = 0;
    /// The page controller shows the page of that index.
    virtual void selectPage(int index) = 0;
    /// The current page loads again (when it can).
    virtual void reloadCurrentPage() = 0;
};

class PreferencesWindowController : public WindowController {
public:
    virtual void setControllers(std::shared_ptr<BackupController> backupController,
                                std::shared_ptr<UserController> userController,
                                std::shared_ptr<FeaturesController> featuresController,
                                std::shared_ptr<SyncController> syncController,
                                std::shared_ptr<SoftwareUpdaterController> softwareUpdaterController) = 0;
    virtual void selectGeneralTab() = 0;
    virtual void selectBackupTab() = 0;
};

class BackupRestoreWindowController : public WindowController {
public:
    /// Given to the window and its split view.
    virtual void setBackupController(std::shared_ptr<BackupController> controller) = 0;
    /// Ends every sheet on the window.
    virtual void endSheets() = 0;
};

class ShareWindowController : public WindowController {
public:
    virtual void setFeaturesController(std::shared_ptr<FeaturesController> controller) = 0;
};

class ShareInfoWindowController : public WindowController {
public:
    /// Prepares the share-link window for one file.
    virtual void showShareInfo(const std::filesystem::path& item) = 0;
};

class ConnectionDoctorWindowController : public WindowController {
public:
    virtual void setSyncController(std::shared_ptr<SyncController> controller) = 0;
};

/// What the application hands the window factory before it makes any window:
/// the collaborators of the controllers the factory makes.
struct AppWindowEnvironment {
    std::shared_ptr<business::BusinessFacade> facade;
    std::shared_ptr<Alerts> alerts;
    /// The text table; none: the built-in one.
    std::shared_ptr<const StringTable> texts;
    std::shared_ptr<QuotaController> quotaController;
    /// The selective-sync node store the onboarding's folder page edits;
    /// none: that page stays empty.
    std::shared_ptr<StoreController> storeController;
    /// The process's standard defaults (the onboarding writes the account's
    /// sync root there).
    std::shared_ptr<platform::UserDefaults> standardDefaults;
    /// Answers the menu's commands.
    std::weak_ptr<MenuActionResponder> responder;
};

/// What the window layer builds, registered with `WindowFactory::make`. The
/// controllers are the application's own (`KvMenuBarExtrasController`,
/// `KvOnboardingWindowController`); the window layer only gives them a face.
struct WindowRegistrations {
    /// Attaches the status item (the tray icon and its menu) to the menu's
    /// controller; none: the controller runs without a face.
    std::function<void(const std::shared_ptr<KvMenuBarExtrasController>&)> statusItem;
    /// Makes the onboarding window's face for its controller; none: there is
    /// no onboarding window.
    std::function<std::shared_ptr<OnboardingWindow>(const std::shared_ptr<KvOnboardingWindowController>&)>
        onboardingWindow;
    /// Any other window by storyboard and identifier; none, or none returned:
    /// not built.
    std::function<std::shared_ptr<WindowController>(std::string_view storyboard, std::string_view identifier)>
        otherWindow;
};

/// Makes the application's windows by storyboard and identifier, as the
/// window layer registers them. A window not built yet yields none.
class WindowFactory {
public:
    /// The storyboards.
    static constexpr std::string_view mainStoryboard = "Main";
    static constexpr std::string_view shareStoryboard = "Share";
    static constexpr std::string_view debugStoryboard = "Debug";

    virtual ~WindowFactory();

    /// The menu controller ("MenuBarExtrasController" of the main storyboard).
    virtual std::shared_ptr<MenuBarExtrasController> instantiateMenuBarExtrasController() = 0;
    /// Any other window; the caller checks its class.
    virtual std::shared_ptr<WindowController> instantiateController(std::string_view storyboard,
                                                                    std::string_view identifier) = 0;

    /// The application's collaborators, handed over once before the first
    /// window is made; a factory that needs none ignores them.
    virtual void setEnvironment(const AppWindowEnvironment& environment);

    /// A factory that makes nothing.
    static std::shared_ptr<WindowFactory> none();
    /// The menu's and the onboarding's controllers of the application with the
    /// faces `registrations` gives them, and the other windows registered.
    static std::shared_ptr<WindowFactory> make(WindowRegistrations registrations);

protected:
    WindowFactory() = default;
    WindowFactory(const WindowFactory&) = default;
    WindowFactory& operator=(const WindowFactory&) = default;
};

} // namespace korvana::app
