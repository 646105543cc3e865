#pragma once

#include <KorvanaAppCore/AppError.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace korvana::app {

class FeaturesController;
class KvFileSystemMetadataController;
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

    /// A factory that makes nothing.
    static std::shared_ptr<WindowFactory> none();

protected:
    WindowFactory() = default;
    WindowFactory(const WindowFactory&) = default;
    WindowFactory& operator=(const WindowFactory&) = default;
};

} // namespace korvana::app
