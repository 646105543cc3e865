// The application delegate over the program's business facade against the
// service emulator: the order in which it starts the application, the first
// start's consent question and onboarding, quitting, the sync controller's
// alerts, and the share requests of other programs. The window system and the
// process's own effects (login item, crash handler, ending the loop) are
// recorded at their boundary; everything else is real.

#include <KorvanaAppCore/AppDelegate.h>
#include <KorvanaAppCore/BusinessFrameworkController.h>
#include <KorvanaAppCore/FeaturesController.h>
#include <KorvanaAppCore/FinderSidebarController.h>
#include <KorvanaAppCore/OnboardingWindowController.h>
#include <KorvanaAppCore/PathResolver.h>
#include <KorvanaAppCore/QuotaController.h>
#include <KorvanaAppCore/ReachabilityController.h>
#include <KorvanaAppCore/SelectiveSyncHierarchy.h>
#include <KorvanaAppCore/StoreController.h>
#include <KorvanaAppCore/SettingsController.h>
#include <KorvanaAppCore/SyncExtensionController.h>
#include <KorvanaAppCore/SyncFolderPaths.h>
#include <KorvanaAppCore/UserController.h>
#include <KorvanaAppCore/UserNotificationController.h>

#include <KorvanaAppTexts/LocalizationController.h>

#include "support/RecordedOnboardingWindow.h"
#include "support/RecordingNotificationCenter.h"
#include "support/EmulatorEngine.h"
#include "support/ScriptedAlerts.h"
#include "support/ShellFacadeFixture.h"

#include <LogTestSupport.h>
#include <support/TemporaryFolder.h>

#include <KorvanaCommon/FileURL.h>
#include <KorvanaCommon/FinderSyncPorts.h>
#include <KorvanaPlatform/Clock.h>
#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/MessagePort.h>
#include <KorvanaPlatform/RecordingBrowserLauncher.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace korvana::app {
namespace {

namespace fs = std::filesystem;

/// One environment variable set for the life of the object.
class DelegateTestVariable {
public:
    DelegateTestVariable(const char* name, const std::string& value) : name_(name)
    {
        if (const char* previous = std::getenv(name)) {
            previous_ = previous;
        }
        ::setenv(name, value.c_str(), 1);
    }
    ~DelegateTestVariable()
    {
        if (previous_) {
            ::setenv(name_, previous_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    DelegateTestVariable(const DelegateTestVariable&) = delete;
    DelegateTestVariable& operator=(const DelegateTestVariable&) = delete;

private:
    const char* name_;
    std::optional<std::string> previous_;
};

using DelegateTrace = std::vector<std::string>;

/// The group the badge ports are named after (the suite's name is too long
/// for a port).
constexpr std::string_view portGroup = "korvana.delegate-test";

class RecordingDelegateHost final : public AppDelegateHost {
public:
    explicit RecordingDelegateHost(DelegateTrace& trace) : trace_(trace) {}

    void terminate() override
    {
        ++terminations;
        trace_.push_back("terminate");
    }
    void setLoginItemEnabled(const std::string& identifier, bool enabled) override
    {
        trace_.push_back("login item " + identifier + (enabled ? " on" : " off"));
    }
    void startCrashReporting(const std::string& /*appSecret*/, bool crashReportsEnabled) override
    {
        trace_.push_back(std::string("crash reporting started ") + (crashReportsEnabled ? "with" : "without") +
                         " consent");
    }
    void setCrashReportingEnabled(bool enabled) override
    {
        trace_.push_back(std::string("crash reporting ") + (enabled ? "enabled" : "disabled"));
    }
    bool showItemsInFileManager(const std::vector<std::string>& fileURLs) override
    {
        if (!fileManagerAnswers) {
            return false;
        }
        shownItems.insert(shownItems.end(), fileURLs.begin(), fileURLs.end());
        return true;
    }

    bool fileManagerAnswers = true;
    int terminations = 0;
    std::vector<std::string> shownItems;

private:
    DelegateTrace& trace_;
};

class RecordingMenuBarExtras final : public MenuBarExtrasController {
public:
    explicit RecordingMenuBarExtras(DelegateTrace& trace) : trace_(trace) {}

    void setBackupController(std::shared_ptr<BackupController>) override { trace_.push_back("menu backups"); }
    void setFeaturesController(std::shared_ptr<FeaturesController>) override { trace_.push_back("menu features"); }
    void setUserController(std::shared_ptr<UserController>) override { trace_.push_back("menu user"); }
    void setSyncController(std::shared_ptr<SyncController> controller) override
    {
        trace_.push_back(std::string("menu sync ") + (controller ? "set" : "none"));
    }
    void loadView() override { trace_.push_back("menu view"); }
    void setEnabled(bool enabled) override { trace_.push_back(std::string("menu ") + (enabled ? "on" : "off")); }
    void showStatusItem() override { trace_.push_back("menu shown"); }

private:
    DelegateTrace& trace_;
};

class RecordingOnboardingWindow final : public OnboardingWindowController {
public:
    explicit RecordingOnboardingWindow(DelegateTrace& trace) : trace_(trace) {}

    void showWindow() override { trace_.push_back("onboarding shown"); }
    void close() override {}
    bool isWindowVisible() const override { return false; }
    void setDelegate(std::weak_ptr<OnboardingWindowControllerDelegate> delegate) override
    {
        trace_.push_back(std::string("onboarding delegate ") + (delegate.lock() ? "set" : "none"));
    }
    void setUserController(std::shared_ptr<UserController>) override {}
    void setFileSystemMetadataController(std::shared_ptr<KvFileSystemMetadataController>) override {}
    void selectPage(int index) override { trace_.push_back("onboarding page " + std::to_string(index)); }
    void reloadCurrentPage() override { trace_.push_back("onboarding reload"); }

private:
    DelegateTrace& trace_;
};

class RecordingShareInfoWindow final : public ShareInfoWindowController {
public:
    void showWindow() override { ++shows; }
    void close() override {}
    bool isWindowVisible() const override { return shows > 0; }
    void showShareInfo(const fs::path& item) override { items.push_back(item); }

    int shows = 0;
    std::vector<fs::path> items;
};

/// The windows the tests register: the menu (when wanted), the onboarding and
/// the share-link window; none of the others.
class RecordingWindowFactory final : public WindowFactory {
public:
    explicit RecordingWindowFactory(DelegateTrace& trace) : trace_(trace) {}

    std::shared_ptr<MenuBarExtrasController> instantiateMenuBarExtrasController() override
    {
        trace_.push_back("window MenuBarExtrasController");
        return withMenu ? std::make_shared<RecordingMenuBarExtras>(trace_) : nullptr;
    }
    std::shared_ptr<WindowController> instantiateController(std::string_view storyboard,
                                                            std::string_view identifier) override
    {
        trace_.push_back("window " + std::string(storyboard) + "/" + std::string(identifier));
        if (identifier == "OnboardingWindowController") {
            return std::make_shared<RecordingOnboardingWindow>(trace_);
        }
        if (identifier == "ShareInfoWindowController") {
            return shareInfo;
        }
        return nullptr;
    }

    bool withMenu = true;
    std::shared_ptr<RecordingShareInfoWindow> shareInfo = std::make_shared<RecordingShareInfoWindow>();

private:
    DelegateTrace& trace_;
};

class RestoringBackupController final : public BackupController {
public:
    bool isRestoring() const override { return restoring; }
    void rescheduleTimers() override {}
    void invalidateTimers() override {}
    void startBackup(std::function<void(const std::optional<AppError>&)> completion) override
    {
        completion(std::nullopt);
    }
    void cancel() override {}
    bool updateLatestBackupStatus() override { return false; }
    void announceLatestBackupStatus() override {}

    bool restoring = true;
};

class AppDelegateTest : public testing::ShellFacadeFixture {
protected:
    void SetUp() override
    {
        ShellFacadeFixture::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        // The program's environment pointed at the emulator, so that the
        // engine the sync set-up makes trusts its certificate.
        testing::useEmulatorDeployment(server.baseURL(), server.certificateFile());

        const auto runtime = folder / "runtime";
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
        variables.emplace_back(std::make_unique<DelegateTestVariable>("XDG_RUNTIME_DIR", runtime.string()));
        variables.emplace_back(std::make_unique<DelegateTestVariable>("XDG_DATA_HOME", (folder / "data").string()));
        variables.emplace_back(std::make_unique<DelegateTestVariable>("UNIT_TEST", "1"));

        // The program's settings store with its defaults, as the shell leaves it.
        SettingsController::install(facade->settings());
        SettingsController::registerDefaultSettings();

        syncRoot = folder / "home";
        fs::create_directories(syncRoot);
        syncFolder = syncRoot / "ORVEX Korvana";
        userController = makeUserController();
        windows = std::make_shared<RecordingWindowFactory>(trace);
        host = std::make_shared<RecordingDelegateHost>(trace);
        alerts->duringAlert = [this] { trace.push_back("alert " + alerts->shown.back().alert.messageText); };
    }

    void TearDown() override
    {
        delegate.reset();
        testing::stopEngineAndDrainQueues(facade);
        variables.clear();
        SettingsController::install(nullptr);
        ShellFacadeFixture::TearDown();
    }

    std::shared_ptr<AppDelegate> makeDelegate(std::shared_ptr<BackupController> backups = nullptr,
                                              std::shared_ptr<WindowFactory> factory = nullptr,
                                              std::shared_ptr<StoreController> store = nullptr)
    {
        const auto pathResolver =
            std::make_shared<KvPathResolver>(facade, SyncFolderPaths(facade->settings()).syncFolderPathProvider());
        const auto quota = QuotaController::make(QuotaController::Dependencies{
            .userProvider = std::make_shared<KvFacadeUserProvider>(facade),
            .connectivity = facade->connectivity(),
            .clock = clock,
        });
        extension = SyncExtensionController::create(SyncExtensionController::Dependencies{
            .settings = facade->settings(),
            .isExtensionRunning = [this] { return facade->settings()->finderExtensionElected(); },
            .startExtension = [] { return true; },
            .clock = clock,
            .queue = nullptr,
        });
        SyncController::Dependencies sync;
        sync.facade = facade;
        sync.quotaController = quota;
        sync.userController = userController;
        sync.reachabilityController = ReachabilityController::make(facade->connectivity());
        sync.notificationController = UserNotificationController::make(center, clock);
        sync.pathResolver = pathResolver;
        sync.alerts = alerts;
        sync.browser = browser;
        sync.finderSidebar =
            std::make_shared<FinderSidebarController>(pathResolver, FinderSidebarController::Options{folder / "marks", ""});
        return AppDelegate::make(AppDelegate::Dependencies{
            .configuration = KvConfigurationProvider(KvConfigurationProvider::Dictionary{
                {"AppGroupIdentifier", std::string(portGroup)},
                {"AppBundleIdentifier", inputs.appBundleIdentifier.value_or("")},
                {"LaunchHelperBundleIdentifier", std::string("org.korvana.helper")}}),
            .facade = facade,
            .userController = userController,
            .frameworkController = connection,
            .syncExtensionController = extension,
            .quotaController = quota,
            .featuresController = std::make_shared<FeaturesController>(facade, userController),
            .storeController = std::move(store),
            .backupController = std::move(backups),
            .syncController = std::move(sync),
            .softwareUpdater = {.configuration = KvConfigurationProvider(KvConfigurationProvider::Dictionary{}),
                                .standardDefaults = standardDefaults,
                                .session = nullptr,
                                .checkFinished = {}},
            .alerts = alerts,
            .browser = browser,
            .standardDefaults = standardDefaults,
            .texts = nullptr,
            .windows = factory ? std::move(factory) : windows,
            .host = host,
            .logFolder = std::nullopt,
            .xdgOpenProgram = folder / "xdg-open",
        });
    }

    /// The settings of a set-up after onboarding: launched before, the sync
    /// root chosen, and the account persisted.
    void onboarded()
    {
        facade->settings()->setIsAlreadyLaunched(true);
        facade->settings()->setSyncRoot(syncRoot.string());
        storeTokens();
    }

    /// Runs what the main queue holds now (and what that queues in turn).
    void drainMainQueue()
    {
        auto drained = std::make_shared<std::atomic<bool>>(false);
        platform::DispatchQueue::main()->async([drained] { drained->store(true); });
        ASSERT_TRUE(runUntil([&] { return drained->load(); }));
    }

    std::vector<std::unique_ptr<DelegateTestVariable>> variables;
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    std::shared_ptr<testing::RecordingNotificationCenter> center =
        std::make_shared<testing::RecordingNotificationCenter>();
    std::shared_ptr<testing::ScriptedAlerts> alerts = std::make_shared<testing::ScriptedAlerts>();
    std::shared_ptr<platform::RecordingBrowserLauncher> browser =
        std::make_shared<platform::RecordingBrowserLauncher>();
    DelegateTrace trace;
    std::shared_ptr<RecordingWindowFactory> windows;
    std::shared_ptr<RecordingDelegateHost> host;
    std::shared_ptr<UserController> userController;
    std::shared_ptr<SyncExtensionController> extension;
    /// The business framework's connection; none: the onboarding's end
    /// connects nothing.
    std::shared_ptr<BusinessFrameworkController> connection;
    std::shared_ptr<AppDelegate> delegate;
    fs::path syncRoot;
    fs::path syncFolder;
    LocalizationController texts;
};

// A first start with a network: the controllers are made and the menu given
// them, launching serves the badge ports, and the consent question comes
// before the onboarding, whose window opens once it is answered. The failed
// sync set-up of a first start shows nothing.
TEST_F(AppDelegateTest, AFirstStartAsksForConsentThenOpensTheOnboardingInStartUpOrder)
{
    platform::testing::LogCapture lifeCycle("App life cycle");
    delegate = makeDelegate();
    alerts->answers = {alertFirstButtonReturn};
    delegate->applicationDidFinishLaunching();
    trace.push_back("did start logged: " + std::to_string(lifeCycle.records().size()));
    drainMainQueue();

    const DelegateTrace expected = {
        "window MenuBarExtrasController",
        "menu backups",
        "menu features",
        "menu user",
        "menu sync set",
        "menu view",
        "login item org.korvana.helper on",
        "crash reporting started without consent",
        "alert " + texts.appPromptSendCrashReportsTitle(),
        "crash reporting enabled",
        "window Main/OnboardingWindowController",
        "onboarding delegate set",
        "onboarding shown",
        "did start logged: 1",
    };
    EXPECT_EQ(trace, expected);
    EXPECT_TRUE(userController->isOnboarding.get());
    EXPECT_TRUE(facade->settings()->crashReportsEnabled());
    EXPECT_EQ(alerts->activations, 2) << "the question's and the onboarding's";
    EXPECT_FALSE(delegate->softwareUpdaterController()->isStarted());

    // Both ports of the badge extension answer.
    for (const auto& name : {common::FinderSyncPorts::badgeQueryPortName(portGroup),
                             common::FinderSyncPorts::registrationPortName(portGroup)}) {
        EXPECT_TRUE(platform::RemoteMessagePort::open(name)) << name;
    }
}

// The whole first run on the program's windows' controllers: the onboarding
// the delegate opens signs in through the browser (scripted, against the
// emulator), keeps the chosen sync folder, applies the folder choice, and
// sync brings the account's file into the sync folder.
TEST_F(AppDelegateTest, AFirstRunSignsInThroughTheBrowserChoosesTheFolderAndSyncs)
{
    ASSERT_EQ(server.addFiles(userId, "/", {{"Welcome.txt", "Hello from the service"}}, 1700000000), 1U);
    scriptBrowserToFollowRedirects();
    const auto store = StoreController::open(folder / "Model.sqlite");
    store->followSignedInUser(facade);
    const auto face = std::make_shared<testing::RecordedOnboardingWindow>();
    std::shared_ptr<KvOnboardingWindowController> onboarding;
    connection = BusinessFrameworkController::make({.facade = facade,
                                                    .userController = userController,
                                                    .clock = clock,
                                                    .presentError = {},
                                                    .presentSetupFailure = {},
                                                    .resetUserSession = {},
                                                    .updateExtension = {},
                                                    .userSignedOut = {}});
    const auto factory = WindowFactory::make(
        {.statusItem = {},
         .onboardingWindow = [&](const std::shared_ptr<KvOnboardingWindowController>& made) {
             onboarding = made;
             return face;
         },
         .otherWindow = {}});
    delegate = makeDelegate(nullptr, factory, store);
    ASSERT_TRUE(delegate->menuBarExtrasController());
    alerts->answers = {alertSecondButtonReturn};
    delegate->applicationDidFinishLaunching();
    drainMainQueue();
    ASSERT_TRUE(onboarding);
    ASSERT_TRUE(face->visible);

    onboarding->finishWelcome();
    ASSERT_TRUE(runUntil([&] { return onboarding->currentPageIndex.get() == 2; }));
    ASSERT_TRUE(runUntil([&] { return userController->isLoggedIn.get(); }));
    for (int page = 3; page <= 5; ++page) {
        onboarding->navigateForward();
        ASSERT_EQ(onboarding->currentPageIndex.get(), page);
    }
    // "Other folder…" on the sync-folder page.
    face->panelAnswer = syncRoot;
    onboarding->syncRootSelectionViewController()->showOpenPanel();
    ASSERT_EQ(facade->settings()->syncRoot(), syncRoot.string());
    onboarding->navigateForward();
    ASSERT_EQ(onboarding->currentPageIndex.get(), 6);
    const auto folders = onboarding->selectiveSyncOnboardingViewController()->browserController();
    ASSERT_TRUE(folders);
    (void)folders->rootItem();
    ASSERT_TRUE(runUntil([&] { return facade->settings()->isAlreadyLaunched(); }));

    onboarding->navigateForward();
    ASSERT_TRUE(runUntil([&] { return face->closes == 1; }));
    EXPECT_FALSE(userController->isOnboarding.get());
    ASSERT_TRUE(runUntil([&] { return fs::exists(syncFolder / "Welcome.txt"); }));
    EXPECT_EQ(platform::testing::readFile(syncFolder / "Welcome.txt"), "Hello from the service");
}

// Without a network the question is still asked, but neither the onboarding
// nor the no-connection alert follows; without a menu the start goes on.
TEST_F(AppDelegateTest, AFirstStartOfflineAsksForConsentOnlyAndRunsWithoutAMenu)
{
    reachability->report(platform::NetworkReachability::Status::notReachable);
    windows->withMenu = false;
    delegate = makeDelegate();
    alerts->answers = {alertSecondButtonReturn};
    delegate->applicationDidFinishLaunching();
    drainMainQueue();

    const DelegateTrace expected = {
        "window MenuBarExtrasController",
        "login item org.korvana.helper on",
        "crash reporting started without consent",
        "alert " + texts.appPromptSendCrashReportsTitle(),
    };
    EXPECT_EQ(trace, expected);
    EXPECT_FALSE(userController->isOnboarding.get());
    EXPECT_TRUE(delegate->syncController());
}

// Quitting during a restore asks on the main queue: Cancel keeps the program
// running, Quit switches the extension off and ends it. Without a restore
// quitting is immediate.
TEST_F(AppDelegateTest, QuittingDuringARestoreAsksAndQuittingSwitchesTheExtensionOff)
{
    platform::testing::LogCapture lifeCycle("App life cycle");
    const auto backups = std::make_shared<RestoringBackupController>();
    delegate = makeDelegate(backups);
    facade->settings()->setFinderExtensionElected(true);
    trace.clear();

    alerts->answers = {alertSecondButtonReturn};
    EXPECT_EQ(delegate->applicationShouldTerminate(), AppDelegate::TerminateReply::terminateLater);
    EXPECT_TRUE(trace.empty()) << "the question waits for the main queue";
    drainMainQueue();
    ASSERT_EQ(alerts->shown.size(), 1U);
    EXPECT_EQ(alerts->shown[0].alert,
              (Alert{texts.syAlertRestoreStillRunningMessage(), texts.syAlertRestoreStillRunningFromQuitInformative(),
                     {{texts.syAlertButtonQuit(), ""}, {texts.brButtonCancel(), ""}}}));
    EXPECT_EQ(host->terminations, 0);
    EXPECT_TRUE(facade->settings()->finderExtensionElected());

    alerts->answers = {alertFirstButtonReturn};
    delegate->requestTermination();
    drainMainQueue();
    EXPECT_EQ(host->terminations, 1);
    EXPECT_FALSE(facade->settings()->finderExtensionElected());
    const auto records = lifeCycle.records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().message, "App will terminate");

    backups->restoring = false;
    EXPECT_EQ(delegate->applicationShouldTerminate(), AppDelegate::TerminateReply::terminateNow);
}

// Two system-folder callbacks in quick succession, one of them from another
// thread, show one alert; once it is dismissed the next callback shows again.
TEST_F(AppDelegateTest, TwoSystemFolderCallbacksShowOneAlert)
{
    delegate = makeDelegate();
    alerts->shown.clear();
    delegate->presentSystemFolderDeletedAlert();
    std::thread([&] { delegate->presentSystemFolderDeletedAlert(); }).join();
    EXPECT_TRUE(alerts->shown.empty()) << "never inside the callback";
    alerts->answers = {alertFirstButtonReturn};
    drainMainQueue();
    ASSERT_EQ(alerts->shown.size(), 1U);
    EXPECT_EQ(alerts->shown[0].alert.messageText, texts.syAlertSystemFolderDeletedMessage());

    alerts->answers = {alertFirstButtonReturn};
    delegate->presentSystemFolderDeletedAlert();
    drainMainQueue();
    EXPECT_EQ(alerts->shown.size(), 2U);
}

// The sync folder deleted under a running set-up: the alert asks, and Quit
// signs the user out, clears the first-start flag and ends the program.
TEST_F(AppDelegateTest, QuitAfterTheSyncFolderMovedSignsOutAndEnds)
{
    onboarded();
    userController->isLoggedIn.set(true);
    delegate = makeDelegate();
    ASSERT_TRUE(delegate->syncController()->isSyncEnabled.get());
    alerts->answers = {alertFirstButtonReturn};
    trace.clear();

    fs::remove_all(syncFolder);
    ASSERT_TRUE(runUntil([&] { return host->terminations == 1; }));
    ASSERT_EQ(alerts->shown.size(), 1U);
    EXPECT_EQ(alerts->shown[0].alert,
              (Alert{texts.syAlertRootFolderMovedMessage(), texts.syAlertRootFolderMovedInformative(),
                     {{texts.syAlertButtonQuit(), std::string(returnKeyEquivalent)},
                      {texts.syAlertButtonContinueSync(), std::string(escapeKeyEquivalent)}}}));
    EXPECT_EQ(trace, (DelegateTrace{"alert " + texts.syAlertRootFolderMovedMessage(), "menu off", "terminate"}));
    EXPECT_FALSE(delegate->syncController()->isSyncEnabled.get());
    EXPECT_FALSE(facade->settings()->isAlreadyLaunched());
    EXPECT_FALSE(userController->isLoggedIn.get());
}

// A share request: one readable item inside the sync folder opens its share
// window; outside, on a sibling whose name begins like the sync folder's,
// through a link inside that leads out, or in the folder of a sync root that
// is a link itself, the answers follow the resolved paths; several items,
// none, a relative path or a missing file give the several-items alert.
TEST_F(AppDelegateTest, ShareRequestsInsideOutsideAndOnASiblingFolder)
{
    const auto realRoot = folder / "real-home";
    fs::create_directories(realRoot / "ORVEX Korvana" / "Docs");
    fs::create_directory_symlink(realRoot, folder / "linked-home");
    facade->settings()->setSyncRoot((folder / "linked-home").string());
    fs::create_directories(folder / "linked-home" / "ORVEX Korvana2");
    fs::create_directories(folder / "outside");
    const auto write = [](const fs::path& path) { platform::testing::writeFile(path, "x"); };
    write(realRoot / "ORVEX Korvana" / "Docs" / "a.txt");
    write(realRoot / "ORVEX Korvana2" / "b.txt");
    write(folder / "outside" / "c.txt");
    fs::create_symlink(folder / "outside" / "c.txt", realRoot / "ORVEX Korvana" / "link-out.txt");
    delegate = makeDelegate();
    alerts->shown.clear();

    const auto inside = folder / "linked-home" / "ORVEX Korvana" / "Docs" / "a.txt";
    const std::string multiple = texts.shItemAlertMultipleItemsMessage();
    const std::string outside = texts.shItemAlertOutsideSyncRootMessage();
    struct Case {
        std::vector<std::string> items;
        std::string alert; // empty: the share window opens
    };
    const std::vector<Case> cases = {
        {{inside.string()}, ""},
        {{common::fileURL(realRoot / "ORVEX Korvana" / "Docs", true)}, ""},
        {{(folder / "outside" / "c.txt").string()}, outside},
        {{(realRoot / "ORVEX Korvana2" / "b.txt").string()}, outside},
        {{(realRoot / "ORVEX Korvana" / "link-out.txt").string()}, outside},
        {{inside.string(), inside.string()}, multiple},
        {{}, multiple},
        {{"ORVEX Korvana/Docs/a.txt"}, multiple},
        {{(realRoot / "ORVEX Korvana" / "missing.txt").string()}, multiple},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.items.empty() ? std::string("(none)") : testCase.items.front());
        const auto sharesBefore = windows->shareInfo->items.size();
        alerts->shown.clear();
        if (!testCase.alert.empty()) {
            alerts->answers = {alertFirstButtonReturn};
        }
        delegate->shareItems(testCase.items);
        if (testCase.alert.empty()) {
            EXPECT_TRUE(alerts->shown.empty());
            EXPECT_EQ(windows->shareInfo->items.size(), sharesBefore + 1);
        } else {
            ASSERT_EQ(alerts->shown.size(), 1U);
            EXPECT_EQ(alerts->shown[0].alert.messageText, testCase.alert);
            EXPECT_EQ(windows->shareInfo->items.size(), sharesBefore);
        }
    }
    ASSERT_EQ(windows->shareInfo->items.size(), 2U);
    EXPECT_EQ(windows->shareInfo->items[0], realRoot / "ORVEX Korvana" / "Docs" / "a.txt");
    EXPECT_EQ(windows->shareInfo->items[1], realRoot / "ORVEX Korvana" / "Docs");
}

// The onboarding's sign-in answer: the two authorisation refusals reload the
// page (the first also going back to the start) without an alert, any other
// error is shown; either way the backup choices start afresh and the
// extension is switched off.
TEST_F(AppDelegateTest, AnOnboardingSignInAnswerReloadsOrAlertsAndResetsTheBackupChoices)
{
    facade->settings()->setHasPromptedToSendCrashReports(true);
    delegate = makeDelegate();
    delegate->applicationDidFinishLaunching();
    ASSERT_EQ(trace.back(), "onboarding shown");
    trace.clear();

    const auto refused = [](api::APIError error) {
        return AppError::from(business::BusinessError::apiError(std::move(error)));
    };
    delegate->onboardingDidFinishSignIn(false, refused(api::APIError::qzNoLongerAuthorized()));
    delegate->onboardingDidFinishSignIn(false, refused(api::APIError::qzNotAuthorized()));
    EXPECT_EQ(trace, (DelegateTrace{"onboarding reload", "onboarding page 0", "onboarding reload"}));
    EXPECT_TRUE(alerts->shown.empty());
    EXPECT_TRUE(browser->openedURLs().empty());

    facade->settings()->setBackupAutomatically(true);
    facade->settings()->setShouldBackupResumeOnStart(true);
    facade->settings()->setFinderExtensionElected(true);
    alerts->answers = {alertFirstButtonReturn};
    delegate->onboardingDidFinishSignIn(false, AppError::from(StoreError::invalidRootNode));
    EXPECT_EQ(alerts->shown.size(), 1U);
    EXPECT_FALSE(facade->settings()->backupAutomatically());
    EXPECT_FALSE(facade->settings()->shouldBackupResumeOnStart());
    EXPECT_FALSE(facade->settings()->finderExtensionElected());
}

// A later start without arguments shows the status item again (the status
// window may have been closed) before the window it asks for.
TEST_F(AppDelegateTest, ALaterPlainStartShowsTheStatusItemAgain)
{
    facade->settings()->setHasPromptedToSendCrashReports(true);
    delegate = makeDelegate();
    delegate->applicationDidFinishLaunching();
    ASSERT_EQ(trace.back(), "onboarding shown");
    trace.clear();
    delegate->reopen();
    EXPECT_EQ(trace, (DelegateTrace{"menu shown", "onboarding shown"}));
}

// The menu's update check is the user's: its failure is shown (here the build
// names no feed); the check at start failed the same way and was only logged.
TEST_F(AppDelegateTest, TheMenusUpdateCheckShowsItsFailure)
{
    ::setenv("UNIT_TEST", "0", 1);
    facade->settings()->setHasPromptedToSendCrashReports(true);
    delegate = makeDelegate();
    delegate->applicationDidFinishLaunching();
    ASSERT_TRUE(delegate->softwareUpdaterController()->isStarted());
    drainMainQueue();
    EXPECT_TRUE(alerts->shown.empty());

    alerts->answers = {alertFirstButtonReturn};
    delegate->performMenuCommand(MenuCommand::checkForUpdates);
    drainMainQueue();
    ASSERT_EQ(alerts->shown.size(), 1U);
    EXPECT_EQ(alerts->shown[0].alert, SoftwareUpdaterController::checkFailedAlert("no update feed"));
}

// The error report and the sync folder are shown in the file manager; when no
// file manager answers, the folder is opened with the desktop's file opener.
TEST_F(AppDelegateTest, TheErrorReportAndTheSyncFolderGoToTheFileManagerElseToTheFileOpener)
{
    onboarded();
    fs::create_directories(syncFolder);
    const DelegateTestVariable downloads("XDG_DOWNLOAD_DIR", (folder / "Downloads").string());
    fs::create_directories(folder / "Downloads");
    const auto opened = folder / "opened.txt";
    platform::testing::writeFile(folder / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + opened.string() + "'\n");
    fs::permissions(folder / "xdg-open", fs::perms::owner_all, fs::perm_options::replace);
    delegate = makeDelegate();

    alerts->answers = {alertFirstButtonReturn};
    delegate->createErrorReport();
    ASSERT_EQ(host->shownItems.size(), 1U);
    const auto archive = common::filePath(host->shownItems[0]);
    ASSERT_TRUE(archive);
    EXPECT_EQ(archive->parent_path(), folder / "Downloads");
    EXPECT_TRUE(fs::is_regular_file(*archive));

    delegate->openFolder();
    ASSERT_EQ(host->shownItems.size(), 2U);
    EXPECT_EQ(host->shownItems[1], common::fileURL(syncFolder, true));
    EXPECT_FALSE(fs::exists(opened));

    host->fileManagerAnswers = false;
    delegate->openFolder();
    EXPECT_EQ(platform::testing::readFile(opened), syncFolder.string() + "\n");
}

} // namespace
} // namespace korvana::app
