/*
 * Runs the application's life cycle and answers its menu commands, tying the controllers, the
 * windows and the two local message servers together. make() constructs the delegate and lets
 * initialize() build and connect the parts; applicationDidFinishLaunching() then opens the ports,
 * starts the observers and asks the crash report question, after which a first run may lead to the
 * onboarding. Callbacks hold the delegate weakly, and onMainQueue() defers work that is dropped
 * once termination has begun. Windows are created on first use and kept for later calls. Quitting
 * goes through requestTermination(), which may ask first, and terminate(), which runs the shutdown
 * once.
 */
#include <KorvanaAppCore/AppDelegate.h>

#include <KorvanaAppCore/Alerts.h>
#include <KorvanaAppCore/AppAlerts.h>
#include <KorvanaAppCore/AppLog.h>
#include <KorvanaAppCore/AppResetter.h>
#include <KorvanaAppCore/AppServer.h>
#include <KorvanaAppCore/BusinessFrameworkController.h>
#include <KorvanaAppCore/CommServer.h>
#include <KorvanaAppCore/CrashReportingService.h>
#include <KorvanaAppCore/ErrorPresentation.h>
#include <KorvanaAppCore/ErrorReport.h>
#include <KorvanaAppCore/KvFileSystemMetadataController.h>
#include <KorvanaAppCore/LoginItem.h>
#include <KorvanaAppCore/ProcessLauncher.h>
#include <KorvanaAppCore/PromptForCrashReportsController.h>
#include <KorvanaAppCore/ReachabilityController.h>
#include <KorvanaAppCore/SettingsController.h>
#include <KorvanaAppCore/StoreController.h>
#include <KorvanaAppCore/SyncExtensionController.h>
#include <KorvanaAppCore/SyncFolderPaths.h>
#include <KorvanaAppCore/UserController.h>

#include <KorvanaAppTexts/LocalizationController.h>
#include <KorvanaBusiness/KorvanaFacade.h>
#include <KorvanaCommon/FileURL.h>
#include <KorvanaCommon/FinderSyncPorts.h>
#include <KorvanaPlatform/BrowserLauncher.h>
#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/FileLogger.h>
#include <KorvanaPlatform/Logger.h>
#include <KorvanaPlatform/MainThread.h>
#include <KorvanaSettings/SettingsManagerProtocol.h>

#include <chrono>
#include <system_error>
#include <utility>

#include <unistd.h>

namespace korvana::app {
namespace {

namespace fs = std::filesystem;

platform::LogChannel& lifeCycleLog() { return AppLog::channel(AppLogChannel::applicationLifeCycle); }
platform::LogChannel& flowLog() { return AppLog::channel(AppLogChannel::flow); }
platform::LogChannel& interfaceLog() { return AppLog::channel(AppLogChannel::interface); }

/// The host of the running program.
class ProgramDelegateHost final : public AppDelegateHost {
public:
    ProgramDelegateHost(std::function<void()> quit, std::function<bool(const std::vector<std::string>&)> showItems)
        : quit_(std::move(quit))
        , showItems_(std::move(showItems))
    {
    }

    void terminate() override
    {
        // Calling an empty std::function throws, so a host built without a quit callback does
        // nothing here.
        if (quit_) {
            quit_();
        }
    }
    void setLoginItemEnabled(const std::string& /*identifier*/, bool enabled) override
    {
        // The autostart entry starts the helper the identifier names.
        (void)LoginItem().setEnabled(enabled);
    }
    void startCrashReporting(const std::string& appSecret, bool crashReportsEnabled) override
    {
        // start() gets the values this configuration holds, not the raw arguments, because the log
        // upload choice is worked out there too.
        const auto configuration = CrashReportingService::configuration(appSecret, crashReportsEnabled);
        CrashReportingService::start(configuration.appSecret, configuration.crashReportsEnabled,
                                     configuration.logUploadEnabled);
    }
    void setCrashReportingEnabled(bool enabled) override { CrashReportingService::setEnabled(enabled); }
    bool showItemsInFileManager(const std::vector<std::string>& fileURLs) override
    {
        // A host without the callback reports false, which reveal() takes as the sign to open the
        // folder itself.
        return showItems_ && showItems_(fileURLs);
    }

private:
    std::function<void()> quit_;
    std::function<bool(const std::vector<std::string>&)> showItems_;
};

/// `path` with every link and "." or ".." resolved; none when it does not
/// exist (or cannot be resolved).
std::optional<fs::path> resolvedPath(const fs::path& path)
{
    std::error_code error;
    // The overload with an error code reports a missing path without throwing. Links are followed
    // before ".." is applied: with /a/l linking to /b/c, the path /a/l/../d becomes /b/d and not
    // /a/d.
    auto resolved = fs::canonical(path, error);
    if (error) {
        return std::nullopt;
    }
    return resolved;
}

} // namespace

AppDelegateHost::~AppDelegateHost() = default;

// Callers see only the interface; the class behind it stays private to this source.
std::shared_ptr<AppDelegateHost>
AppDelegateHost::program(std::function<void()> quit, std::function<bool(const std::vector<std::string>&)> showItems)
{
    return std::make_shared<ProgramDelegateHost>(std::move(quit), std::move(showItems));
}

AppDelegate::AppDelegate(PrivateTag, Dependencies dependencies) : dependencies_(std::move(dependencies))
{
    // The rest of the class calls through windows without a null check, so a missing factory is
    // replaced by the one from none() before anything else runs.
    if (!dependencies_.windows) {
        dependencies_.windows = WindowFactory::none();
    }
}

AppDelegate::~AppDelegate() = default;

// Construction takes two steps because initialize() calls shared_from_this(), which throws until a
// shared_ptr owns the object. A delegate must therefore be made here and never used straight from
// its constructor.
std::shared_ptr<AppDelegate> AppDelegate::make(Dependencies dependencies)
{
    auto delegate = std::make_shared<AppDelegate>(PrivateTag{}, std::move(dependencies));
    delegate->initialize();
    return delegate;
}

// The order follows the dependencies: the sync controller needs the comm server, and the menu
// needs the sync controller and the window environment. Starting the sync set-up comes last, when
// its delegate and the menu are in place.
void AppDelegate::initialize()
{
    auto& deps = dependencies_;
    const auto settings = deps.facade->settings();
    const auto syncFolder = SyncFolderPaths(settings).syncFolderPathProvider();

    // The app server's status lookup must not keep the facade alive, so it locks a weak pointer at
    // each query and gets null once the facade is gone.
    std::weak_ptr<business::BusinessFacade> weakFacade = deps.facade;
    appServer_ = std::make_shared<AppServer>(AppServer::itemStatusFrom([weakFacade] { return weakFacade.lock(); }),
                                             syncFolder);
    commServer_ = std::make_shared<CommServer>(syncFolder);
    // Kept for the error report and the factory reset. It may be empty, and the reset then gets no
    // dependencies.
    syncDataDirectory_ = syncDataDirectory(deps.configuration.infoValue("AppBundleIdentifier"));

    auto updater = deps.softwareUpdater;
    // The updater's own alerts win; the delegate's are only filled in when none were given. This
    // changes the local copy and leaves dependencies_ as it was.
    if (!updater.alerts) {
        updater.alerts = deps.alerts;
    }
    softwareUpdaterController_ = SoftwareUpdaterController::make(SoftwareUpdaterController::isUnattendedRun(), updater);

    auto syncDependencies = deps.syncController;
    // The sync controller gets the very server whose port is opened at launch, so registrations
    // arriving there and the controller share one object.
    syncDependencies.commServer = commServer_;
    syncController_ = SyncController::make(std::move(syncDependencies));

    // The environment must be set before the first window or menu is instantiated from the
    // factory. The responder is weak, since the delegate holds the factory and a strong pointer
    // back would keep both alive for good.
    deps.windows->setEnvironment({.facade = deps.facade,
                                  .alerts = deps.alerts,
                                  .texts = deps.texts,
                                  .quotaController = deps.quotaController,
                                  .storeController = deps.storeController,
                                  .standardDefaults = deps.standardDefaults,
                                  .responder = std::weak_ptr<MenuActionResponder>(shared_from_this())});
    // The factory may return null, as on a run without a menu. The app goes on without one, so
    // each later use of this field tests it first.
    menuBarExtrasController_ = deps.windows->instantiateMenuBarExtrasController();
    if (menuBarExtrasController_) {
        menuBarExtrasController_->setBackupController(deps.backupController);
        menuBarExtrasController_->setFeaturesController(deps.featuresController);
        menuBarExtrasController_->setUserController(deps.userController);
        menuBarExtrasController_->setSyncController(syncController_);
    } else {
        flowLog().info("MenuBarExtrasController couldn't be instantiated\u2026");
    }

    promptForCrashReportsController_ = std::make_shared<PromptForCrashReportsController>(
        std::make_shared<KvPromptForCrashReportsControllerProvider>(settings), deps.alerts);

    // Attached before setUp() so that a callback raised during the set-up already finds its
    // receiver.
    syncController_->setDelegate(std::weak_ptr<SyncControllerDelegate>(shared_from_this()));
    syncController_->setUp();
}

// Must run after make(), since it uses the servers and controllers built by initialize().
void AppDelegate::applicationDidFinishLaunching()
{
    const auto& deps = dependencies_;
    const auto settings = deps.facade->settings();
    // The log files were configured when the shell started.
    if (menuBarExtrasController_) {
        menuBarExtrasController_->loadView();
    }
    // The saved setting is applied again at each launch, so the login item follows it even if the
    // entry was changed between runs.
    deps.host->setLoginItemEnabled(deps.configuration.infoValue("LaunchHelperBundleIdentifier"),
                                   settings->openAutomaticallyOnLogin());

    // Both port names are derived from the same group identifier, so the other side must use that
    // group to find them.
    const auto group = deps.configuration.infoValue("AppGroupIdentifier");
    (void)appServer_->addSourceForNewLocalMessagePort(common::FinderSyncPorts::badgeQueryPortName(group));
    (void)commServer_->addSourceForNewLocalMessagePort(common::FinderSyncPorts::registrationPortName(group));

    // The observers are in place before the consent is read below, so a change made after that
    // read still reaches the host.
    observeUserAndConsent();
    deps.host->startCrashReporting(deps.configuration.infoValue("AppSecret"), settings->crashReportsEnabled());

    // Set before the prompt because afterCrashReportQuestion() reads it, and a null pointer there
    // counts as having no connection.
    reachability_ = ReachabilityController::make(deps.facade->connectivity());

    std::weak_ptr<AppDelegate> weakSelf = weak_from_this();
    // The onboarding waits for this answer, so the question and the onboarding window do not
    // compete on a first run.
    promptForCrashReportsController_->promptIfNeeded([weakSelf] {
        if (const auto self = weakSelf.lock()) {
            self->afterCrashReportQuestion();
        }
    });
    lifeCycleLog().info("App did start");
}

void AppDelegate::observeUserAndConsent()
{
    std::weak_ptr<AppDelegate> weakSelf = weak_from_this();
    // Handles each user value delivered, not only the one at start. Without a user the backup
    // timers stop; with one they are rescheduled, which comes before a possible resume.
    scheduledBackupObservation_ = dependencies_.userController->user.observe([weakSelf](const auto& user) {
        const auto self = weakSelf.lock();
        if (!self || !self->dependencies_.backupController) {
            return;
        }
        const auto& backup = self->dependencies_.backupController;
        if (!user) {
            backup->invalidateTimers();
            return;
        }
        backup->rescheduleTimers();
        const auto settings = self->dependencies_.facade->settings();
        // Both settings must be true: a first run that is not yet marked as launched starts no
        // backup here, even if a resume is wanted.
        if (settings->isAlreadyLaunched() && settings->shouldBackupResumeOnStart()) {
            self->startBackup();
        }
    });

    // The settings' observers run on the thread that wrote; the consent is
    // applied on the main thread.
    const auto settings = dependencies_.facade->settings();
    userConsentObservation_ = settings->addObserver([weakSelf](std::string_view property, settings::ChangePhase phase) {
        // The observer hears of other properties and phases as well. Acting on didChange alone
        // means the value read in apply is the new one.
        if (property != "crashReportsEnabled" || phase != settings::ChangePhase::didChange) {
            return;
        }
        // The value is read when this runs, not captured when the setting changed. If a worker
        // writes false and then true before the main queue gets its turn, both queued runs apply
        // true, so an outdated consent is not put back.
        auto apply = [weakSelf] {
            const auto self = weakSelf.lock();
            if (!self) {
                return;
            }
            const bool enabled = self->dependencies_.facade->settings()->crashReportsEnabled();
            if (self->softwareUpdaterController_) {
                self->softwareUpdaterController_->setSendsSystemProfile(enabled);
            }
            self->dependencies_.host->setCrashReportingEnabled(enabled);
        };
        // On the main thread the consent takes effect at once, without waiting behind work already
        // queued.
        if (platform::isMainThread()) {
            apply();
        } else {
            platform::DispatchQueue::main()->async(std::move(apply));
        }
    });
}

void AppDelegate::afterCrashReportQuestion()
{
    // The connection is tested here as well as in showOnboardingWindow(), because that method
    // answers a missing connection with an alert. An offline first launch therefore stays quiet.
    if (!dependencies_.facade->settings()->isAlreadyLaunched() && reachability_ && reachability_->isConnected.get()) {
        showOnboardingWindow();
    }
}

void AppDelegate::showOnboardingWindow()
{
    const auto& deps = dependencies_;
    // A reachability controller that does not exist yet counts as offline, which covers any call
    // made before the launch has finished.
    if (!reachability_ || !reachability_->isConnected.get()) {
        AppAlerts(deps.alerts, deps.browser, deps.texts).noConnection(nullptr);
        return;
    }
    deps.userController->isOnboarding.set(true);
    if (!onboardingWindowController_) {
        // The cast gives null both when the factory returns nothing and when it returns another
        // type. The field then stays empty and the next call tries again; once it is filled, the
        // set-up below is not repeated.
        onboardingWindowController_ = std::dynamic_pointer_cast<OnboardingWindowController>(
            deps.windows->instantiateController(WindowFactory::mainStoryboard, "OnboardingWindowController"));
        if (!onboardingWindowController_) {
            flowLog().error("OnboardingWindowController couldn't be instantiated\u2026");
            return;
        }
        onboardingWindowController_->setDelegate(
            std::weak_ptr<OnboardingWindowControllerDelegate>(shared_from_this()));
        onboardingWindowController_->setUserController(deps.userController);
        // The metadata controller is created once with the window and works on the same user
        // controller as the delegate.
        onboardingWindowController_->setFileSystemMetadataController(
            std::make_shared<KvFileSystemMetadataController>(deps.userController));
    }
    onboardingWindowController_->showWindow();
    deps.alerts->activateApplication();
}

void AppDelegate::performMenuCommand(MenuCommand command)
{
    // There is no default case, so a compiler with switch warnings enabled can point out a newly
    // added command that has no handling here.
    switch (command) {
    case MenuCommand::signIn:
        return showOnboardingWindow();
    case MenuCommand::openFolder:
        return openFolder();
    case MenuCommand::openWebsite:
        return openWebsite();
    case MenuCommand::showSharedItems:
        return showSharedItems();
    case MenuCommand::toggleSync:
        return toggleSync();
    case MenuCommand::backUpNow:
        return startBackup();
    case MenuCommand::skipThisBackup:
        return cancelBackup();
    case MenuCommand::showBackups:
        return showBackups();
    case MenuCommand::backupPreferences:
        return showBackupPreferencesWindow();
    case MenuCommand::preferences:
        return showPreferencesWindow();
    case MenuCommand::checkForUpdates:
        // The command does nothing when no updater controller was made.
        if (softwareUpdaterController_) {
            softwareUpdaterController_->checkForUpdates();
        }
        return;
    case MenuCommand::help:
        return openHelp();
    case MenuCommand::connectionDoctor:
        return showConnectionDoctor();
    case MenuCommand::createErrorReport:
        return createErrorReport();
    case MenuCommand::resetToFactorySettings:
        return resetToFactorySettings();
    case MenuCommand::quit:
        // Goes to requestTermination() and not to terminate(), so a running restore is asked about
        // first.
        return requestTermination();
    case MenuCommand::resetUserSession:
        return resetUserSession();
    }
}

void AppDelegate::closeOnboardingWindow()
{
    // Moves the onboarding back to its first page and keeps the controller for the next showing.
    // Without a controller there is nothing to reset.
    if (onboardingWindowController_) {
        onboardingWindowController_->selectPage(0);
    }
}

void AppDelegate::reopen()
{
    // Without a tray the status window may have been closed.
    if (menuBarExtrasController_) {
        menuBarExtrasController_->showStatusItem();
    }
    // A completed first run leads to the preferences. Otherwise the onboarding is tried, which
    // shows the no-connection alert when offline.
    if (dependencies_.facade->settings()->isAlreadyLaunched()) {
        showPreferencesWindow();
    } else {
        showOnboardingWindow();
    }
}

// Quitting.

AppDelegate::TerminateReply AppDelegate::applicationShouldTerminate()
{
    const auto& backup = dependencies_.backupController;
    // Only a running restore holds up quitting. A backup in progress, or a missing backup
    // controller, lets the app end at once.
    if (!backup || !backup->isRestoring()) {
        return TerminateReply::terminateNow;
    }
    // The question is queued, so this method returns terminateLater before the user has answered.
    // The first button then ends the app through terminate(); any other answer leaves it running.
    onMainQueue([](AppDelegate& self) {
        const auto texts = self.localization();
        const int answer = self.dependencies_.alerts->runModal(AppAlerts::restoreStillRunningOnQuitAlert(texts));
        if (answer == alertFirstButtonReturn) {
            self.terminate();
        }
    });
    return TerminateReply::terminateLater;
}

void AppDelegate::requestTermination()
{
    // Keeps a second quit request from asking about the restore again once shutdown has begun.
    if (terminating_) {
        return;
    }
    // Nothing is done for terminateLater, since the queued question calls terminate() itself when
    // the user agrees.
    if (applicationShouldTerminate() == TerminateReply::terminateNow) {
        terminate();
    }
}

void AppDelegate::terminate()
{
    if (terminating_) {
        return;
    }
    // Set before the shutdown steps, so a call that comes back in from one of them returns at
    // once. It also makes onMainQueue() drop whatever is still waiting.
    terminating_ = true;
    applicationWillTerminate();
    dependencies_.host->terminate();
}

void AppDelegate::applicationWillTerminate()
{
    // This runs ahead of the host's terminate(), while the controllers still exist, so the
    // extension is not left enabled after the app has gone.
    dependencies_.syncExtensionController->disableFinderExtension();
    lifeCycleLog().info("App will terminate");
}

// Signing out.

void AppDelegate::onMainQueue(std::function<void(AppDelegate&)> work)
{
    // The flag is tested when the work runs, not when it is queued. An alert queued just before
    // the user quits is therefore dropped and cannot hold up the shutdown.
    platform::DispatchQueue::main()->async([weakSelf = weak_from_this(), work = std::move(work)] {
        const auto self = weakSelf.lock();
        if (self && !self->terminating_) {
            work(*self);
        }
    });
}

void AppDelegate::signOut(std::function<void(AppDelegate&)> followUp)
{
    // The menu is disabled while the sign-out runs. It is not enabled again here: a follow-up that
    // keeps the app running has to do that, as resetUserSession() does.
    if (menuBarExtrasController_) {
        menuBarExtrasController_->setEnabled(false);
    }
    dependencies_.userController->isLogoutInProgress.set(true);
    std::weak_ptr<AppDelegate> weakSelf = weak_from_this();
    // The flag passed by logOut() is ignored, so followUp runs for either value. A follow-up that
    // depends on the outcome must look at isLoggedIn itself.
    dependencies_.userController->logOut([weakSelf, followUp = std::move(followUp)](bool) {
        if (const auto self = weakSelf.lock()) {
            followUp(*self);
        }
    });
}

void AppDelegate::resetUserSession()
{
    signOut([](AppDelegate& self) {
        // Comes before the test below, so the menu is usable again even when the user is still
        // signed in.
        if (self.menuBarExtrasController_) {
            self.menuBarExtrasController_->setEnabled(true);
        }
        // With the user still signed in, the session stays as it is: the launched flag is kept and
        // no onboarding appears.
        if (self.dependencies_.userController->isLoggedIn.get()) {
            return;
        }
        // From here on the app counts as not yet launched, so reopen() chooses the onboarding over
        // the preferences.
        self.dependencies_.facade->settings()->setIsAlreadyLaunched(false);
        self.onMainQueue([](AppDelegate& delegate) {
            delegate.closeOnboardingWindow();
            auto show = [weakSelf = delegate.weak_from_this()] {
                if (const auto again = weakSelf.lock()) {
                    again->showOnboardingWindow();
                }
            };
            // While the crash report question is open, the onboarding is appended to its
            // completion so the two are not shown over each other. Otherwise it is shown at once.
            if (delegate.promptForCrashReportsController_->isShowingPrompt()) {
                delegate.promptForCrashReportsController_->appendPromptCompletion(std::move(show));
            } else {
                show();
            }
        });
    });
}

// The sync controller's callbacks.

void AppDelegate::presentPreferencesGoneAlert()
{
    // A first run that was not completed gets neither alert nor reset. As the reset clears this
    // flag, a repeated call after it stays quiet as well.
    if (!dependencies_.facade->settings()->isAlreadyLaunched()) {
        return;
    }
    onMainQueue([](AppDelegate& self) {
        const auto texts = self.localization();
        (void)self.dependencies_.alerts->runModal(AppAlerts::preferencesGoneAlert(texts));
        // Runs after the modal alert has returned, so the user has read the reason before being
        // signed out.
        self.resetUserSession();
    });
}

void AppDelegate::presentSystemFolderDeletedAlert()
{
    // The exchange tests and sets the flag in one step, so callers on different threads cannot
    // both pass. If three calls arrive while the alert is pending, the first reads false and
    // queues it, and the other two read true and return.
    if (isPresentingSystemFolderDeletedAlert_.exchange(true)) {
        return;
    }
    onMainQueue([](AppDelegate& self) {
        const auto texts = self.localization();
        (void)self.dependencies_.alerts->runModal(AppAlerts::systemFolderDeletedAlert(texts));
        // Cleared only after the alert is dismissed, so a later deletion can be reported again.
        self.isPresentingSystemFolderDeletedAlert_.store(false);
    });
}

void AppDelegate::presentRootFolderMovedAlert()
{
    // Without a signed-in user the alert's choice between signing out and setting up again has no
    // meaning.
    if (!dependencies_.userController->isLoggedIn.get()) {
        return;
    }
    onMainQueue([](AppDelegate& self) {
        const auto& deps = self.dependencies_;
        const auto texts = self.localization();
        deps.alerts->activateApplication();
        const int answer = deps.alerts->runModal(AppAlerts::rootFolderMovedAlert(texts));
        // The first button signs out and quits. Any other answer keeps the session and sets sync
        // up again below.
        if (answer == alertFirstButtonReturn) {
            self.signOut([](AppDelegate& delegate) {
                // Cleared before quitting, so the next start treats itself as a first run and can
                // offer the onboarding.
                delegate.dependencies_.facade->settings()->setIsAlreadyLaunched(false);
                delegate.terminate();
            });
            return;
        }
        // The local side is set up before remote changes are listened for. Without a sync facade
        // only this first part happens.
        self.syncController_->setUp();
        if (const auto syncFacade = self.businessSyncFacade()) {
            syncFacade->listenForRemoteChanges();
        }
    });
}

// The onboarding's callbacks.

void AppDelegate::onboardingDidFinishSignIn(bool didFinish, const std::optional<AppError>& error)
{
    const auto& deps = dependencies_;
    interfaceLog().info(std::string("Did user finish sign in during onboarding? ") + (didFinish ? "true" : "false"));
    if (error) {
        const auto* businessError = error->businessError();
        // An error that carries no business error gives an empty optional here. The conditional
        // creates a temporary, and binding it to a const reference keeps it alive to the end of
        // the block.
        const auto& apiError = businessError ? businessError->apiErrorValue() : std::nullopt;
        // Two API errors are answered inside the onboarding and not by an alert. This one reloads
        // the page, returns to page 0 and opens a web page; the other below only reloads. Anything
        // else goes to presentError().
        if (apiError && apiError->kind() == api::APIError::Kind::qzNoLongerAuthorized) {
            if (onboardingWindowController_) {
                onboardingWindowController_->reloadCurrentPage();
                onboardingWindowController_->selectPage(0);
            }
            const auto url = localization().obQzNoLongerAuthorizedURL();
            // The address is a localized text, so it is checked before the browser gets it, and a
            // run without a browser skips the step.
            if (isOpenableWebAddress(url) && deps.browser) {
                (void)deps.browser->open(url);
            }
        } else if (apiError && apiError->kind() == api::APIError::Kind::qzNotAuthorized) {
            if (onboardingWindowController_) {
                onboardingWindowController_->reloadCurrentPage();
            }
        } else {
            presentError(*deps.alerts, *error);
        }
    }
    // The steps from here on run with or without an error, and didFinish does not affect them.
    // They put sync choice, extension and backup settings into their starting state before the
    // user is updated.
    applySelectiveSyncEverything();
    deps.syncExtensionController->disableFinderExtension();
    SettingsController::removeBackupSettings();
    // The status is announced by hand only when the update returns false.
    if (deps.backupController && !deps.backupController->updateLatestBackupStatus()) {
        deps.backupController->announceLatestBackupStatus();
    }
    deps.userController->update();
}

void AppDelegate::applySelectiveSyncEverything()
{
    // A single root entry covers the whole tree, so no list from the store is needed. Without a
    // sync facade the choice is not recorded.
    if (const auto syncFacade = businessSyncFacade()) {
        syncFacade->setSelectiveSyncItems({business::SelectiveSyncItem("/", true)});
    }
}

void AppDelegate::completeOnboardingSyncingEverything()
{
    const auto& deps = dependencies_;
    if (deps.frameworkController) {
        deps.frameworkController->connect();
    }
    syncController_->setUp();
    // Has to come before the listening starts on the next line, or the choice would wait until
    // listening starts another time.
    applySelectiveSyncEverything();
    listenForRemoteChangesAfterOnboarding();
    deps.syncExtensionController->update(deps.userController->isLoggedIn.get());
}

void AppDelegate::listenForRemoteChangesAfterOnboarding()
{
    // The user signed in on the onboarding's login page, before the first
    // run counted as launched, so the sign-in started no remote sync; the
    // chosen folders take effect with the next listening.
    if (const auto syncFacade = businessSyncFacade()) {
        syncFacade->listenForRemoteChanges();
    }
}

void AppDelegate::completeOnboardingWithSelectiveSync()
{
    const auto& deps = dependencies_;
    if (deps.frameworkController) {
        deps.frameworkController->connect();
    }
    syncController_->setUp();
    if (deps.storeController) {
        std::weak_ptr<AppDelegate> weakSelf = weak_from_this();
        // The items arrive through a callback, so they are set and listened for in there, in that
        // order. Calling listen right after this statement could start it before the choice is
        // known.
        deps.storeController->selectiveSyncItems([weakSelf](const business::SelectiveSyncItems& items) {
            if (const auto self = weakSelf.lock()) {
                if (const auto syncFacade = self->businessSyncFacade()) {
                    syncFacade->setSelectiveSyncItems(items);
                }
                self->listenForRemoteChangesAfterOnboarding();
            }
        });
    } else {
        // Without a store there is no saved selection to ask for, so this path ends up syncing
        // everything.
        applySelectiveSyncEverything();
        listenForRemoteChangesAfterOnboarding();
    }
    // Does not wait for the store's callback: the extension is updated from the sign-in state
    // alone.
    deps.syncExtensionController->update(deps.userController->isLoggedIn.get());
}

// Backups.

void AppDelegate::handleBackupResult(const std::optional<AppError>& error)
{
    if (!error) {
        return;
    }
    const auto& deps = dependencies_;
    if (const auto* businessError = error->businessError()) {
        using Kind = business::BusinessError::Kind;
        const auto kind = businessError->kind();
        // Only a handled business error about denied contacts, photos or calendars is shown. Any
        // other business error ends at the return below without an alert, so a new kind stays
        // silent until it is added here.
        if (error->kind() == AppError::Kind::handledBusinessError &&
            (kind == Kind::contactsAccessDenied || kind == Kind::photosAccessDenied ||
             kind == Kind::calendarsAccessDenied)) {
            presentError(*deps.alerts, *error);
        }
        return;
    }
    const auto* backupError = error->backupError();
    if (!backupError) {
        return;
    }
    // The value is copied into the lambda, because error is a reference that may no longer be
    // valid when the queue gets to it.
    onMainQueue([which = *backupError](AppDelegate& self) {
        AppAlerts alerts(self.dependencies_.alerts, self.dependencies_.browser, self.dependencies_.texts);
        // Every value other than notEnoughQuota gets the disk space alert, so a further
        // BackupError value would need its own branch.
        if (which == BackupError::notEnoughQuota) {
            alerts.backupQuotaViolation();
        } else {
            alerts.notEnoughSpaceToBackup();
        }
    });
}

void AppDelegate::startBackup()
{
    // Reached from the menu and from the user observer, so a run without a backup controller is
    // tolerated here.
    if (!dependencies_.backupController) {
        return;
    }
    std::weak_ptr<AppDelegate> weakSelf = weak_from_this();
    dependencies_.backupController->startBackup([weakSelf](const std::optional<AppError>& error) {
        if (const auto self = weakSelf.lock()) {
            self->handleBackupResult(error);
        }
    });
}

void AppDelegate::cancelBackup()
{
    std::weak_ptr<AppDelegate> weakSelf = weak_from_this();
    // The cancelling happens in the callback handed to the alert, not in this call. The controller
    // is looked up again at that point, since the delegate may have gone while the question was
    // open.
    AppAlerts(dependencies_.alerts, dependencies_.browser, dependencies_.texts).skipBackup(nullptr, [weakSelf] {
        if (const auto self = weakSelf.lock(); self && self->dependencies_.backupController) {
            self->dependencies_.backupController->cancel();
        }
    });
}

void AppDelegate::toggleSync() { syncController_->toggleSync(); }

// Windows.

std::shared_ptr<WindowController> AppDelegate::windowFor(std::shared_ptr<WindowController>& field,
                                                         std::string_view storyboard, std::string_view identifier,
                                                         bool logFailure)
{
    // The field passed by reference serves as the cache: the first success fills it and later
    // calls return the same window. A failure leaves it null, so the next call tries again, and
    // the log entry is written only when asked for.
    if (!field) {
        field = dependencies_.windows->instantiateController(storyboard, identifier);
        if (!field && logFailure) {
            flowLog().error(std::string(identifier) + " couldn't be instantiated\u2026");
        }
    }
    return field;
}

void AppDelegate::showBackups()
{
    // The field holds the base type, so each caller casts to what it needs. A controller of
    // another type ends in the same quiet return as a missing one.
    const auto window = std::dynamic_pointer_cast<BackupRestoreWindowController>(windowFor(
        backupWindowController_, WindowFactory::mainStoryboard, "BackupRestoreWindowController", true));
    if (!window) {
        return;
    }
    // Passed on at each showing, since the window itself is created only once.
    window->setBackupController(dependencies_.backupController);
    window->showWindow();
    dependencies_.alerts->activateApplication();
}

void AppDelegate::showSharedItems()
{
    const auto window = std::dynamic_pointer_cast<ShareWindowController>(
        windowFor(shareWindowController_, WindowFactory::shareStoryboard, "ShareWindowController", true));
    if (!window) {
        return;
    }
    window->setFeaturesController(dependencies_.featuresController);
    window->showWindow();
    dependencies_.alerts->activateApplication();
}

void AppDelegate::showPreferencesWindow()
{
    const auto window = std::dynamic_pointer_cast<PreferencesWindowController>(windowFor(
        preferencesWindowController_, WindowFactory::mainStoryboard, "PreferencesWindowController", false));
    if (!window) {
        return;
    }
    const auto& deps = dependencies_;
    window->setControllers(deps.backupController, deps.userController, deps.featuresController, syncController_,
                           softwareUpdaterController_);
    // A window that is already visible keeps the tab the user is on; a hidden or new one opens on
    // the general tab.
    if (!window->isWindowVisible()) {
        window->selectGeneralTab();
    }
    window->showWindow();
    deps.alerts->activateApplication();
}

void AppDelegate::showBackupPreferencesWindow()
{
    showPreferencesWindow();
    // Runs after showPreferencesWindow(), which may have chosen the general tab, so the backup tab
    // wins. If the window could not be created, the field is null and nothing is selected.
    if (const auto window = std::dynamic_pointer_cast<PreferencesWindowController>(preferencesWindowController_)) {
        window->selectBackupTab();
    }
}

void AppDelegate::showConnectionDoctor()
{
    const auto window = std::dynamic_pointer_cast<ConnectionDoctorWindowController>(windowFor(
        connectionDoctorWindowController_, WindowFactory::debugStoryboard, "ConnectionDoctorWindowController", true));
    if (!window) {
        return;
    }
    window->setSyncController(syncController_);
    window->showWindow();
    dependencies_.alerts->activateApplication();
}

void AppDelegate::closeShareWindow()
{
    // The controller stays in its field after closing, so the next showSharedItems() reuses it.
    if (shareWindowController_) {
        shareWindowController_->close();
    }
}

void AppDelegate::closeBackupWindow()
{
    if (const auto window = std::dynamic_pointer_cast<BackupRestoreWindowController>(backupWindowController_)) {
        // Attached sheets are ended before their window closes, so none is left without its
        // parent.
        window->endSheets();
        window->close();
    }
}

// Opening pages and folders.

void AppDelegate::openTextURL(std::string_view accessor)
{
    const auto url = localization().textForAccessor(accessor);
    // An unknown accessor, an address that is not openable and a missing browser all end here
    // without a message. Only a failed open is logged.
    if (!url || !isOpenableWebAddress(*url) || !dependencies_.browser) {
        return;
    }
    if (const auto opened = dependencies_.browser->open(*url); !opened) {
        interfaceLog().error("Cannot open " + *url + ": " + opened.error());
    }
}

void AppDelegate::openWebsite() { openTextURL("mbMenuItemOpenWebsiteURL"); }

void AppDelegate::openHelp() { openTextURL("geButtonHelpURL"); }

void AppDelegate::openContacts() { interfaceLog().info("Contacts cannot be opened on this system (addressbook://)"); }

void AppDelegate::openCalendars() { interfaceLog().info("Calendars cannot be opened on this system (ical://)"); }

void AppDelegate::reveal(const fs::path& item, bool isDirectory)
{
    // The host is asked first because it can select the item. True means the job is done and no
    // program is started.
    if (dependencies_.host->showItemsInFileManager({common::fileURL(item, isDirectory)})) {
        return;
    }
    // No file manager service: the folder is opened, the item not selected.
    const auto folder = isDirectory ? item : item.parent_path();
    // For the file /tmp/a.zip the folder opened is /tmp; a directory is opened itself. The call
    // waits for the program to exit, so the calling thread is held until then.
    const auto [output, status] =
        ProcessLauncher().launchAndWait(dependencies_.xdgOpenProgram.string(), std::vector<std::string>{folder.string()});
    if (status != 0) {
        interfaceLog().error("Cannot open the folder " + folder.string() + " (status " + std::to_string(status) + ")");
    }
}

void AppDelegate::revealFolder(const fs::path& folder) { reveal(folder, true); }

void AppDelegate::openFolder()
{
    // Opens nothing when the settings yield no sync folder.
    if (const auto path = SyncFolderPaths(dependencies_.facade->settings()).syncFolderPath()) {
        revealFolder(*path);
    }
}

void AppDelegate::openPictures()
{
    if (const auto folder = userDirectory("PICTURES", "Pictures")) {
        revealFolder(*folder);
    }
}

void AppDelegate::openMovies()
{
    // The lookup key is VIDEOS, the name the desktop's user directories use for this folder.
    if (const auto folder = userDirectory("VIDEOS", "Videos")) {
        revealFolder(*folder);
    }
}

// Error report and factory reset.

void AppDelegate::createErrorReport()
{
    const auto& deps = dependencies_;
    std::optional<fs::path> logFolder = deps.logFolder;
    // A log folder given in the dependencies wins over the file logger's. With neither, the report
    // is made with an empty value.
    if (!logFolder) {
        if (const auto logger = platform::Logger::fileLogger()) {
            logFolder = logger->logFolder();
        }
    }
    std::vector<fs::path> storeFiles;
    // Without a store controller the list stays empty and the report is created all the same.
    if (deps.storeController) {
        storeFiles.push_back(deps.storeController->storePath());
    }
    std::weak_ptr<AppDelegate> weakSelf = weak_from_this();
    (void)app::createErrorReport(ErrorReportEnvironment{
        .alerts = deps.alerts,
        .configuration = deps.configuration,
        .downloadsFolder = downloadsFolder(),
        .syncDataDirectory = syncDataDirectory_,
        .storeFiles = std::move(storeFiles),
        .logFolder = std::move(logFolder),
        .crashFolder = CrashReportingService::crashFolder(),
        .now = std::chrono::system_clock::now(),
        .localeName = {},
        .timeZone = {},
        .reveal =
            [weakSelf](const fs::path& archive) {
                // The archive is a file, so the flag is false: the host can select it, and the
                // fallback opens the folder around it.
                if (const auto self = weakSelf.lock()) {
                    self->reveal(archive, false);
                }
            },
    });
}

void AppDelegate::resetToFactorySettings()
{
    const auto& deps = dependencies_;
    // Stays empty when there is no sync data directory. The call below is made even then and
    // receives the empty value.
    std::optional<AppResetter::Dependencies> resetter;
    if (syncDataDirectory_) {
        std::vector<fs::path> storeFiles;
        if (deps.storeController) {
            storeFiles.push_back(deps.storeController->storePath());
        }
        // Weak, so that the reset's dependencies do not keep the sync controller alive; stopping
        // is skipped if it has already gone.
        std::weak_ptr<SyncController> weakSync = syncController_;
        resetter = AppResetter::Dependencies{
            .syncDataDirectory = *syncDataDirectory_,
            .stopSync =
                [weakSync] {
                    if (const auto sync = weakSync.lock()) {
                        sync->stopSync();
                    }
                },
            .facade = deps.facade,
            .storeFiles = std::move(storeFiles),
            .tokenKeychainAccount = deps.configuration.infoValue("TokenKeychainAccount"),
            .standardDefaults = deps.standardDefaults,
            .appBundleIdentifier = deps.configuration.infoValue("AppBundleIdentifier"),
            .appGroupIdentifier = deps.configuration.infoValue("AppGroupIdentifier"),
        };
    }
    std::weak_ptr<AppDelegate> weakSelf = weak_from_this();
    // Goes straight to terminate(), so a running restore raises no further question once the reset
    // has finished.
    app::resetToFactorySettings(*deps.alerts, std::move(resetter), [weakSelf] {
        if (const auto self = weakSelf.lock()) {
            self->terminate();
        }
    });
}

// Sharing.

void AppDelegate::shareItems(const std::vector<std::string>& items)
{
    const auto& deps = dependencies_;
    const auto texts = localization();
    std::optional<fs::path> item;
    // Exactly one item can be shared. An empty list, two items, an unsupported form, a missing
    // path and an unreadable one all leave item empty and lead to the same alert below.
    if (items.size() == 1) {
        std::optional<fs::path> given;
        // Accepts a file URL or an absolute path. A relative path such as a.txt leaves given
        // empty.
        if (items.front().starts_with("file:")) {
            given = common::filePath(items.front());
        } else if (items.front().starts_with('/')) {
            given = fs::path(items.front());
        }
        if (given) {
            item = resolvedPath(*given);
            // Checked on the resolved path, so the permission tested is that of the target and not
            // of a link to it.
            if (item && ::access(item->c_str(), R_OK) != 0) {
                item.reset();
            }
        }
    }
    if (!item) {
        (void)deps.alerts->runModal(AppAlerts::shareMultipleItemsAlert(texts));
        return;
    }
    const auto syncFolderPath = SyncFolderPaths(deps.facade->settings()).syncFolderPath();
    std::optional<fs::path> syncFolder;
    if (syncFolderPath) {
        // Both paths are resolved before they are compared. If the sync folder /home/u/Sync is a
        // link to /data/Sync, the item /data/Sync/a.txt still counts as inside.
        syncFolder = resolvedPath(*syncFolderPath);
    }
    // The sync folder itself passes this test too. A folder that is unset or does not exist gives
    // the same alert as an item outside it.
    if (!syncFolder || !isItemAtOrBelowFolder(*item, *syncFolder)) {
        (void)deps.alerts->runModal(AppAlerts::shareOutsideSyncRootAlert(texts));
        return;
    }
    const auto window = std::dynamic_pointer_cast<ShareInfoWindowController>(
        windowFor(shareInfoWindowController_, WindowFactory::shareStoryboard, "ShareInfoWindowController", true));
    if (!window) {
        return;
    }
    // The item is set before the window appears, so a reused window does not come up with the
    // previous one.
    window->showShareInfo(*item);
    window->showWindow();
    deps.alerts->activateApplication();
}

LocalizationController AppDelegate::localization() const
{
    // A new controller is built for each call, and missing texts fall back to its default
    // constructor.
    return dependencies_.texts ? LocalizationController(dependencies_.texts) : LocalizationController();
}

std::shared_ptr<business::BusinessSyncFacade> AppDelegate::businessSyncFacade() const
{
    // Asked anew each time and not stored. The result may be null, which callers test before using
    // it.
    return dependencies_.facade->syncFacade();
}

} // namespace korvana::app
