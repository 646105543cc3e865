// The sync controller over the program's business facade against the service
// emulator: its set-up, the statuses it shows, the notifications it decides
// (through the real notification controller and a recording centre), the
// local items and server folders it keeps out of sync, and the events it
// turns into notifications, notices and alerts.

#include <KorvanaAppCore/Api.h>
#include <KorvanaAppCore/CommServer.h>
#include <KorvanaAppCore/FinderSidebarController.h>
#include <KorvanaAppCore/PathResolver.h>
#include <KorvanaAppCore/ReachabilityController.h>
#include <KorvanaAppCore/SyncController.h>
#include <KorvanaAppCore/SyncFolderPaths.h>
#include <KorvanaAppCore/UserNotificationController.h>

#include <KorvanaAppTexts/LocalizationController.h>
#include <KorvanaAppTexts/StringTable.h>

#include "support/RecordingNotificationCenter.h"
#include "support/EmulatorEngine.h"
#include "support/ScriptedAlerts.h"
#include "support/ShellFacadeFixture.h"

#include <KorvanaPlatform/Clock.h>
#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/MainThread.h>
#include <KorvanaPlatform/MessagePort.h>
#include <KorvanaPlatform/Progress.h>
#include <KorvanaPlatform/RecordingBrowserLauncher.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace korvana::app {
namespace {

namespace fs = std::filesystem;
using sync::SyncError;
using sync::SyncEvent;
using sync::SyncStatus;

class RecordingSyncControllerDelegate final : public SyncControllerDelegate {
public:
    void presentPreferencesGoneAlert() override { ++preferencesGone; }
    void presentSystemFolderDeletedAlert() override { ++systemFolderDeleted; }
    void presentRootFolderMovedAlert() override
    {
        ++rootFolderMoved;
        rootFolderMovedOnMain = platform::isMainThread();
    }

    int preferencesGone = 0;
    int systemFolderDeleted = 0;
    int rootFolderMoved = 0;
    bool rootFolderMovedOnMain = false;
};

sync::ProgressPointer syncProgressOf(std::int64_t completed, std::int64_t total)
{
    return std::make_shared<const sync::Progress>(sync::Progress{total, completed});
}

class SyncControllerTest : public testing::ShellFacadeFixture {
protected:
    void SetUp() override
    {
        ShellFacadeFixture::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        // The program's environment pointed at the emulator, so that the
        // engine the controller sets up trusts its certificate.
        emulatorDeployment = testing::useEmulatorDeployment(server.baseURL(), server.certificateFile());

        syncRoot = folder / "home";
        fs::create_directories(syncRoot);
        syncFolder = syncRoot / "ORVEX Korvana";
        bookmarks = folder / "bookmarks";
        notifications = UserNotificationController::make(center, clock);
        userController = makeUserController();
        reachabilityController = ReachabilityController::make(facade->connectivity());
        pathResolver =
            std::make_shared<KvPathResolver>(facade, SyncFolderPaths(facade->settings()).syncFolderPathProvider());
    }

    void TearDown() override
    {
        controller.reset();
        // The engine stops and its queues finish what they hold before the
        // facade goes, as at a sign-out.
        testing::stopEngineAndDrainQueues(facade);
        ShellFacadeFixture::TearDown();
    }

    std::shared_ptr<SyncController> makeController(std::shared_ptr<const StringTable> table = nullptr)
    {
        SyncController::Dependencies dependencies;
        dependencies.facade = facade;
        dependencies.userController = userController;
        dependencies.reachabilityController = reachabilityController;
        dependencies.notificationController = notifications;
        dependencies.pathResolver = pathResolver;
        dependencies.alerts = alerts;
        dependencies.browser = browser;
        dependencies.finderSidebar =
            std::make_shared<FinderSidebarController>(pathResolver, FinderSidebarController::Options{bookmarks, ""});
        dependencies.texts = std::move(table);
        dependencies.commServer = commServer;
        auto made = SyncController::make(std::move(dependencies));
        made->setDelegate(delegate);
        return made;
    }

    /// The settings of a set-up after onboarding: launched before, the sync
    /// root chosen, and the account persisted.
    void onboarded()
    {
        facade->settings()->setIsAlreadyLaunched(true);
        facade->settings()->setSyncRoot(syncRoot.string());
        storeTokens();
    }

    /// Statuses are shown: the facade connected, a user signed in, no onboarding.
    void showingStatuses()
    {
        userController->isAvailable.set(true);
        userController->isLoggedIn.set(true);
    }

    std::string heldIdentifier() const
    {
        const auto& held = notifications->scheduledNotification();
        return held ? held->notification.identifier : std::string();
    }

    api::KorvanaDeployment emulatorDeployment;
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    std::shared_ptr<testing::RecordingNotificationCenter> center =
        std::make_shared<testing::RecordingNotificationCenter>();
    std::shared_ptr<UserNotificationController> notifications;
    std::shared_ptr<UserController> userController;
    std::shared_ptr<ReachabilityController> reachabilityController;
    std::shared_ptr<PathResolver> pathResolver;
    std::shared_ptr<testing::ScriptedAlerts> alerts = std::make_shared<testing::ScriptedAlerts>();
    std::shared_ptr<platform::RecordingBrowserLauncher> browser =
        std::make_shared<platform::RecordingBrowserLauncher>();
    std::shared_ptr<RecordingSyncControllerDelegate> delegate = std::make_shared<RecordingSyncControllerDelegate>();
    fs::path syncRoot;
    fs::path syncFolder;
    fs::path bookmarks;
    std::shared_ptr<CommServer> commServer;
    std::shared_ptr<SyncController> controller;
    LocalizationController texts;
};

TEST_F(SyncControllerTest, SetUpPreparesTheFolderAndReplacesTheObserverOrReportsWhyItCannot)
{
    controller = makeController();
    EXPECT_EQ(controller->syncStatusImage.get(), "StatusBarDefault");
    EXPECT_EQ(controller->syncStatusDescription.get(), texts.mbMenuItemSyncStatusDisconnected());
    EXPECT_TRUE(notifications->isDispatchTimerScheduled());

    // First launch: nothing is configured, made or observed.
    controller->setUp();
    EXPECT_EQ(delegate->preferencesGone, 1);
    EXPECT_FALSE(controller->isSyncEnabled.get());
    EXPECT_FALSE(facade->syncFacade());
    EXPECT_FALSE(controller->localChangesListener());

    // Launched before, but no sync root: the same.
    facade->settings()->setIsAlreadyLaunched(true);
    controller->setUp();
    EXPECT_EQ(delegate->preferencesGone, 2);
    EXPECT_FALSE(facade->syncFacade());

    // An environment without a usable address: the same.
    facade->settings()->setSyncRoot(syncRoot.string());
    auto unusable = api::KorvanaDeployment::builtIn();
    unusable[Api::orvex].apiHost = "not an address";
    setDeployment(unusable);
    controller->setUp();
    EXPECT_EQ(delegate->preferencesGone, 3);
    EXPECT_FALSE(facade->syncFacade());
    setDeployment(emulatorDeployment);

    // No account: the engine cannot be set up, and without an engine there
    // is nothing to observe for; that alone shows no alert.
    controller->setUp();
    EXPECT_EQ(delegate->preferencesGone, 3);
    EXPECT_FALSE(controller->isSyncEnabled.get());
    EXPECT_FALSE(controller->localChangesListener());
    EXPECT_FALSE(fs::exists(syncFolder));

    // Set up for a signed-in user: the folder is made owner-exclusive, gets
    // its sidebar entry and the account file, and is observed.
    storeTokens();
    connectFacade();
    userController->update();
    ASSERT_TRUE(userController->isLoggedIn.get());
    facade->settings()->setSyncRoot(syncRoot.string()); // the sign-in chose the home folder
    controller->setUp();
    ASSERT_TRUE(facade->syncFacade());
    EXPECT_TRUE(controller->isSyncEnabled.get());
    ASSERT_TRUE(fs::is_directory(syncFolder));
    struct stat status {};
    ASSERT_EQ(::stat(syncFolder.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777U, 0700U);
    EXPECT_TRUE(fs::exists(syncFolder / ".kvmd.db" / "accountId"));
    const auto favorites = FinderSidebarController(pathResolver, {bookmarks, ""}).currentFavorites();
    ASSERT_TRUE(favorites);
    ASSERT_EQ(favorites->size(), 1U);
    EXPECT_EQ(favorites->front().url, syncFolder);
    const auto first = controller->localChangesListener();
    ASSERT_TRUE(first);

    // A failed engine set-up keeps the engine the facade still holds, and
    // its folder gets a new observer; sync is off.
    facade->settings()->setPersistedAccountId(std::nullopt);
    controller->setUp();
    EXPECT_FALSE(controller->isSyncEnabled.get());
    ASSERT_TRUE(controller->localChangesListener());
    EXPECT_NE(controller->localChangesListener(), first);
    const auto second = controller->localChangesListener();

    // A folder that cannot be made: the alert, and the observer stays.
    facade->settings()->setPersistedAccountId(std::string("alice"));
    std::ofstream(folder / "a-file") << "not a folder";
    facade->settings()->setSyncRoot((folder / "a-file").string());
    controller->setUp();
    EXPECT_EQ(delegate->preferencesGone, 4);
    EXPECT_TRUE(controller->isSyncEnabled.get()) << "the engine was set up before the folder failed";
    EXPECT_EQ(controller->localChangesListener(), second);
}

TEST_F(SyncControllerTest, EachStatusIsShownWithItsImageTextAndTransferRows)
{
    controller = makeController();
    showingStatuses();
    const auto running = syncProgressOf(1, 3);
    const auto idle = syncProgressOf(0, 0);

    struct Case {
        const char* name;
        SyncStatus status;
        bool rows;
        std::string description;
        const char* image;
        bool reportsAfterwards;
    };
    const std::string unchanged = "(unchanged)";
    const std::vector<Case> cases{
        // Right after creation a quiet comparison is still shown as syncing.
        {"comparing at start", SyncStatus::comparing(false), false, texts.mbMenuItemSyncStatusSyncingGeneral(),
         "StatusBarSyncing", true},
        {"preparing", SyncStatus::preparing(), false, texts.mbMenuItemSyncStatusPreparing(), "StatusBarSyncing", true},
        {"syncing", SyncStatus::syncing(running, idle, false), true, texts.mbMenuItemSyncStatusSyncingGeneral(),
         "StatusBarSyncing", true},
        {"finishing", SyncStatus::finishing(running, idle), true, texts.mbMenuItemSyncStatusFinishing(),
         "StatusBarSyncing", true},
        {"synced", SyncStatus::synced(), false, texts.mbMenuItemSyncStatusUpToDate(), "StatusBarDefault", false},
        // After an interrupting status a quiet comparison changes nothing.
        {"comparing after synced", SyncStatus::comparing(false), false, texts.mbMenuItemSyncStatusUpToDate(),
         "StatusBarDefault", false},
        {"comparing with requests", SyncStatus::comparing(true), false, texts.mbMenuItemSyncStatusSyncingGeneral(),
         "StatusBarSyncing", true},
        // No transfer and no local activity: the rows, but the text stays.
        {"idle syncing", SyncStatus::syncing(idle, idle, false), true, texts.mbMenuItemSyncStatusSyncingGeneral(),
         "StatusBarSyncing", true},
        {"paused", SyncStatus::paused(), false, texts.mbMenuItemSyncStatusPaused(), "StatusBarPaused", false},
        {"idle syncing after paused", SyncStatus::syncing(idle, idle, false), true,
         texts.mbMenuItemSyncStatusPaused(), "StatusBarSyncing", true},
        {"local activity", SyncStatus::syncing(idle, idle, true), true, texts.mbMenuItemSyncStatusSyncingGeneral(),
         "StatusBarSyncing", true},
        {"root not found", SyncStatus::error(SyncError::Kind::rootDirectoryNotFound), false,
         texts.mbMenuItemSyncStatusError(), "StatusBarErrorInactive", false},
        {"read-only on the server", SyncStatus::error(SyncError::Kind::itemIsReadonlyOnRemote), false,
         texts.mbMenuItemSyncStatusError(), "StatusBarErrorActive", false},
        {"offline", SyncStatus::offline(), false, texts.mbMenuItemSyncStatusDisconnected(), "StatusBarOffline", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        controller->syncStatusChanged(c.status);
        EXPECT_EQ(controller->showSyncingUIElements.get(), c.rows);
        EXPECT_EQ(controller->syncStatusDescription.get(), c.description);
        EXPECT_EQ(controller->syncStatusImage.get(), c.image);
        EXPECT_EQ(controller->shouldReportSyncingStatus(), c.reportsAfterwards);
    }
    controller->syncStatusChanged(SyncStatus::syncing(running, idle, false));
    ASSERT_TRUE(controller->queueCount.download.get());
    EXPECT_EQ(controller->queueCount.download.get()->completedUnitCount(), 1);
    EXPECT_EQ(controller->queueCount.download.get()->totalUnitCount(), 3);
    EXPECT_FALSE(controller->cachedSyncStatus());
}

TEST_F(SyncControllerTest, NotificationsAreDecidedOncePerStatusAndTheUpsellAlways)
{
    controller = makeController();
    showingStatuses();

    // Up to date without a sequence before it: nothing to tell, and error
    // and synced notifications stay off until sync runs again.
    controller->syncStatusChanged(SyncStatus::synced());
    EXPECT_FALSE(controller->shouldReportSyncingStatus());
    EXPECT_TRUE(center->posted().empty());
    // The storage is full: told all the same, at once.
    controller->syncStatusChanged(SyncStatus::error(SyncError::Kind::insufficientRemoteStorage));
    EXPECT_EQ(center->postedTitles(), std::vector<std::string>{texts.unSyncUpsellTitle()});
    // Another error right after the interruption stays silent.
    controller->syncStatusChanged(SyncStatus::error(SyncError::Kind::itemIsReadonlyOnRemote));
    EXPECT_FALSE(notifications->scheduledNotification());

    // Syncing begins: "preparing" is held back after the upsell; a further
    // syncing status with other progress objects is not passed on (it would
    // hold the notification back again, under a new request).
    controller->syncStatusChanged(SyncStatus::syncing(syncProgressOf(0, 2), syncProgressOf(0, 0), false));
    ASSERT_TRUE(notifications->scheduledNotification());
    EXPECT_EQ(notifications->scheduledNotification()->notification.title, texts.unSyncPreparingTitle());
    const auto preparing = heldIdentifier();
    controller->syncStatusChanged(SyncStatus::syncing(syncProgressOf(0, 3), syncProgressOf(0, 1), false));
    EXPECT_EQ(heldIdentifier(), preparing);

    // An error while sync runs cancels the held notification (the
    // notification controller's rule for another kind); the same error
    // again is not passed on (it would be held back, after the upsell).
    const auto readOnly = SyncStatus::error(SyncError::Kind::itemIsReadonlyOnRemote);
    controller->syncStatusChanged(readOnly);
    EXPECT_FALSE(notifications->scheduledNotification());
    controller->syncStatusChanged(readOnly);
    EXPECT_FALSE(notifications->scheduledNotification());
    EXPECT_EQ(center->posted().size(), 1U);

    // The next run is told in full, each notification once its time has
    // come: "preparing", then "up to date".
    const auto tick = [&] {
        clock->advance(UserNotificationController::holdBackDelay + UserNotificationController::dispatchInterval);
    };
    controller->syncStatusChanged(SyncStatus::syncing(syncProgressOf(0, 1), syncProgressOf(0, 0), false));
    tick();
    ASSERT_TRUE(runUntil([&] { return center->posted().size() == 2U; }));
    controller->syncStatusChanged(SyncStatus::finishing(syncProgressOf(1, 1), syncProgressOf(0, 0)));
    controller->syncStatusChanged(SyncStatus::synced());
    tick();
    ASSERT_TRUE(runUntil([&] { return center->posted().size() == 3U; }));
    EXPECT_EQ(center->postedTitles(), (std::vector<std::string>{texts.unSyncUpsellTitle(), texts.unSyncPreparingTitle(),
                                                                 texts.unSyncSyncedTitle()}));
}

// Thousands of status changes within moments: the first "preparing" is
// told at once, the later ones are held and replaced or cancelled, and the
// last "up to date" is told once the changes have stopped.
TEST_F(SyncControllerTest, AFloodOfStatusChangesTellsTheUserOnce)
{
    controller = makeController();
    showingStatuses();
    for (int round = 0; round < 2500; ++round) {
        controller->syncStatusChanged(SyncStatus::syncing(syncProgressOf(0, 1), syncProgressOf(0, 0), false));
        controller->syncStatusChanged(SyncStatus::finishing(syncProgressOf(1, 1), syncProgressOf(0, 0)));
        controller->syncStatusChanged(SyncStatus::synced());
        controller->syncStatusChanged(SyncStatus::error(SyncError::Kind::itemIsReadonlyOnRemote));
    }
    EXPECT_EQ(center->postedTitles(), std::vector<std::string>{texts.unSyncPreparingTitle()});
    EXPECT_EQ(controller->syncStatusImage.get(), "StatusBarErrorActive");
    clock->advance(UserNotificationController::holdBackDelay + UserNotificationController::dispatchInterval);
    ASSERT_TRUE(runUntil([&] { return center->posted().size() == 2U; }));
    EXPECT_EQ(center->postedTitles().back(), texts.unSyncSyncedTitle());
}

TEST_F(SyncControllerTest, AStatusThatCannotBeShownIsReplayedAtSignInAndKeptWhenStillOffline)
{
    onboarded();
    controller = makeController();
    const auto userArrives = [&] {
        userController->user.set(std::make_shared<const ObjCUser>("alice", "alice", std::nullopt, nullptr));
        userController->isAvailable.set(true);
        userController->isLoggedIn.set(true);
    };

    // Signed out: the newer status replaces the older; the replay at
    // sign-in shows it and empties the cache.
    controller->syncStatusChanged(SyncStatus::paused());
    controller->syncStatusChanged(SyncStatus::synced());
    ASSERT_TRUE(controller->cachedSyncStatus());
    EXPECT_EQ(*controller->cachedSyncStatus(), SyncStatus::synced());
    EXPECT_EQ(controller->syncStatusImage.get(), "StatusBarDefault");
    EXPECT_EQ(controller->syncStatusDescription.get(), texts.mbMenuItemSyncStatusDisconnected());
    userArrives();
    EXPECT_EQ(controller->syncStatusDescription.get(), texts.mbMenuItemSyncStatusUpToDate());
    EXPECT_FALSE(controller->cachedSyncStatus());

    // Offline: cached, and an offline status is shown all the same.
    reachability->report(platform::NetworkReachability::Status::notReachable);
    ASSERT_TRUE(runUntil([&] { return !reachabilityController->isConnected.get(); }));
    controller->syncStatusChanged(SyncStatus::offline());
    EXPECT_EQ(controller->syncStatusImage.get(), "StatusBarOffline");
    controller->syncStatusChanged(SyncStatus::paused());
    EXPECT_EQ(controller->syncStatusImage.get(), "StatusBarOffline");

    // Signing in again while still offline replays it into the cache again,
    // where it stays for the next sign-in.
    userController->isLoggedIn.set(false);
    userArrives();
    ASSERT_TRUE(controller->cachedSyncStatus());
    EXPECT_EQ(*controller->cachedSyncStatus(), SyncStatus::paused());

    reachability->report(platform::NetworkReachability::Status::reachableEthernetOrWiFi);
    ASSERT_TRUE(runUntil([&] { return reachabilityController->isConnected.get(); }));
    userController->isLoggedIn.set(false);
    userArrives();
    EXPECT_EQ(controller->syncStatusImage.get(), "StatusBarPaused");
    EXPECT_FALSE(controller->cachedSyncStatus());
}

TEST_F(SyncControllerTest, IgnoredItemsByNameAndByWhatTheyAreOnDisk)
{
    onboarded();
    controller = makeController();
    controller->setUp();
    ASSERT_TRUE(fs::is_directory(syncFolder));

    // By name alone (nothing of these names exists).
    struct NameCase {
        const char* name;
        bool ignored;
    };
    for (const auto& c : {NameCase{".DS_Store", true}, NameCase{".ds_store", false}, NameCase{"Icon\r", true},
                          NameCase{"Icon", false}, NameCase{".download", true}, NameCase{".TemporaryItems", true},
                          NameCase{".kvmd.db", true}, NameCase{"~$report.docx", true}, NameCase{".~lock.odt#", true},
                          NameCase{"desktop.ini", true}, NameCase{"thumbs.db", true}, NameCase{"Thumbs.db", false},
                          NameCase{"page.crdownload", true}, NameCase{"notes.tmp", true}, NameCase{"notes.TMP", false},
                          NameCase{"why?.txt", true}, NameCase{"a|b", true}, NameCase{"a\\b", true},
                          NameCase{"a*b", true}, NameCase{"a<b", true}, NameCase{"a>b", true},
                          NameCase{"\xE2\x80\x98quoted", true}, NameCase{"it\xE2\x80\x99s.txt", false},
                          NameCase{"plain.txt", false}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(controller->shouldIgnoreItem(syncFolder / "Docs" / c.name), c.ignored);
    }
    EXPECT_TRUE(controller->shouldIgnoreItem("/")) << "no name";

    // By what the item is: links and hidden items are not synced; an
    // ordinary file or folder is, also when given as a folder URL.
    fs::create_directories(syncFolder / "Docs");
    std::ofstream(syncFolder / "Docs" / "file.txt") << "text";
    std::ofstream(syncFolder / "Docs" / ".profile") << "hidden";
    fs::create_symlink(syncFolder / "Docs" / "file.txt", syncFolder / "Docs" / "link");
    fs::create_directory_symlink(folder, syncFolder / "outside");
    EXPECT_FALSE(controller->shouldIgnoreItem(syncFolder / "Docs" / "file.txt"));
    EXPECT_FALSE(controller->shouldIgnoreItem(syncFolder / "Docs" / ""));
    EXPECT_TRUE(controller->shouldIgnoreItem(syncFolder / "Docs" / ".profile"));
    EXPECT_TRUE(controller->shouldIgnoreItem(syncFolder / "Docs" / "link"));
    EXPECT_TRUE(controller->shouldIgnoreItem(syncFolder / "outside"));
    // Below a link nothing is looked at: left to the engine.
    std::ofstream(folder / "reached-through-link.txt") << "x";
    EXPECT_FALSE(controller->shouldIgnoreItem(syncFolder / "outside" / "reached-through-link.txt"));
    if (::geteuid() != 0) {
        fs::permissions(syncFolder / "Docs" / "file.txt", fs::perms::owner_read, fs::perm_options::replace);
        EXPECT_TRUE(controller->shouldIgnoreItem(syncFolder / "Docs" / "file.txt")) << "not writable";
    }
}

TEST_F(SyncControllerTest, TheServersSystemFoldersAndTheUsersArea)
{
    controller = makeController();
    struct Case {
        const char* name;
        const char* parentName;
        bool signedOut;
        bool signedIn;
    };
    const std::vector<Case> cases{
        {"root", "", false, false},           {"users", "", false, false},     {"public", "", false, false},
        {"Photos", "", true, true},           {"alice", "users", true, false}, {"bob", "users", true, true},
        {"alice", "public", true, true},      {"alice", "", true, true},
    };
    const auto check = [&](bool signedIn) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " in " + c.parentName + (signedIn ? ", signed in" : ", signed out"));
            EXPECT_EQ(controller->isRegularRemoteDirectory(c.name, c.parentName), signedIn ? c.signedIn : c.signedOut);
        }
    };
    check(false);
    storeTokens();
    connectFacade();
    ASSERT_TRUE(currentUser());
    ASSERT_EQ(currentUser()->name(), "alice");
    check(true);

    EXPECT_TRUE(controller->isRemotePathInUserArea("root", "/root/shared"));
    EXPECT_TRUE(controller->isRemotePathInUserArea("Photos", ""));
    EXPECT_TRUE(controller->isRemotePathInUserArea("users", "/users"));
    EXPECT_FALSE(controller->isRemotePathInUserArea("public", "/public"));
    EXPECT_FALSE(controller->isRemotePathInUserArea("Users", "/Users"));
}

TEST_F(SyncControllerTest, EventsBecomeNotificationsNoticesAndAlertsOnTheMainThread)
{
    controller = makeController();
    // The engine reports from its own queues.
    const auto fromEngine = [&](const SyncEvent& event) { std::thread([&] { controller->syncEventOccurred(event); }).join(); };

    fromEngine(SyncEvent::teamfolderAccessGranted("Design"));
    fromEngine(SyncEvent::teamfolderAccessRemoved("Finance"));
    fromEngine(SyncEvent::moveActionReverted("/a", "/b", sync::MoveActionRevertReason::sourceReadOnly));
    fromEngine(SyncEvent::moveActionReverted("/a", "/b", sync::MoveActionRevertReason::destinationReadOnly));
    fromEngine(SyncEvent::localItemRenamedDueToNameConflict("/Docs/a:b", "a_b"));
    fromEngine(SyncEvent::deletedReadOnlyItem("/users"));
    ASSERT_TRUE(runUntil([&] { return delegate->systemFolderDeleted == 1; }));
    const auto posted = center->posted();
    ASSERT_EQ(posted.size(), 4U);
    EXPECT_EQ(posted[0].title, texts.unSyncEventTeamfolderAccessGrantedTitle());
    EXPECT_NE(posted[0].body.find("Design"), std::string::npos) << posted[0].body;
    EXPECT_EQ(posted[1].title, texts.unSyncEventTeamfolderAccessRemovedTitle());
    EXPECT_NE(posted[1].body.find("Finance"), std::string::npos) << posted[1].body;
    EXPECT_EQ(posted[2].title, texts.unSyncEventSystemFolderMoveActionRevertTitle());
    EXPECT_EQ(posted[3].title, texts.unSyncEventRegularItemMoveActionRevertTitle());
    EXPECT_FALSE(notifications->lastPresentedNotificationCategory()) << "direct notifications do not coalesce";
    ASSERT_EQ(controller->debugMessages.get().size(), 1U);
    const auto& notice = controller->debugMessages.get().front();
    EXPECT_NE(notice.find("/Docs/a:b"), std::string::npos) << notice;
    EXPECT_NE(notice.find("a_b"), std::string::npos) << notice;

    // The disk is nearly full: sync is already paused while the alert asks.
    controller->isSyncEnabled.set(true);
    std::optional<bool> enabledDuringAlert;
    alerts->answers.push_back(alertFirstButtonReturn);
    alerts->duringAlert = [&] { enabledDuringAlert = controller->isSyncEnabled.get(); };
    fromEngine(SyncEvent::minimumFreeSpaceReached());
    ASSERT_TRUE(runUntil([&] { return enabledDuringAlert.has_value(); }));
    EXPECT_FALSE(*enabledDuringAlert);
    EXPECT_FALSE(controller->isSyncEnabled.get());
    EXPECT_EQ(alerts->activations, 1);
    ASSERT_EQ(alerts->shown.size(), 1U);
    EXPECT_EQ(alerts->shown[0].alert.messageText, texts.syAlertNotEnoughDiskSpaceToSyncMessage());
    ASSERT_EQ(alerts->shown[0].alert.buttons.size(), 1U);
    EXPECT_EQ(alerts->shown[0].alert.buttons[0].title, texts.syAlertNotEnoughDiskSpaceToSyncButtonPauseSync());
}

TEST_F(SyncControllerTest, AClickOnTheStorageFullNotificationOpensTheUpgradePage)
{
    auto table = std::make_shared<const StringTable>(
        StringTable::builtIn()->withOverrides({{"UserNotification.Sync.UpsellURL", "https://example.com/upgrade"}}));
    controller = makeController(table);
    showingStatuses();
    controller->syncStatusChanged(SyncStatus::error(SyncError::Kind::insufficientRemoteStorage));
    ASSERT_EQ(center->posted().size(), 1U);
    const auto request = center->posted().front();
    EXPECT_EQ(center->click(request), 1);
    EXPECT_EQ(center->removed(), std::vector<std::string>{request.identifier});
    EXPECT_EQ(browser->openedURLs(), std::vector<std::string>{"https://example.com/upgrade"});

    // Any other notification opens nothing.
    controller->userDidClickNotification(texts.unSyncErrorTitle());
    EXPECT_EQ(browser->openedURLs().size(), 1U);
}

// A registered file-manager extension hears the sync folder at set-up and
// each item's badge, which the engine reports from its own queue.
TEST_F(SyncControllerTest, TheExtensionsHearTheSyncFolderAndEveryBadge)
{
    const auto runtime = folder / "runtime";
    fs::create_directory(runtime);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    const char* previous = std::getenv("XDG_RUNTIME_DIR");
    const std::optional<std::string> previousRuntime = previous ? std::optional<std::string>(previous) : std::nullopt;
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);

    std::mutex mutex;
    std::vector<std::string> received;
    auto extension = platform::LocalMessagePort::create(
        "korvana.test.extension", [&](std::int32_t, const platform::MessagePortData& data) {
            std::lock_guard lock(mutex);
            received.emplace_back(data.begin(), data.end());
            return std::optional<platform::MessagePortData>();
        });
    ASSERT_TRUE(extension) << extension.error();
    commServer = std::make_shared<CommServer>(SyncFolderPaths(facade->settings()).syncFolderPathProvider());
    onboarded();
    const std::string name = "korvana.test.extension";
    ASSERT_TRUE(commServer->handleMessageWithID(1, platform::MessagePortData(name.begin(), name.end())));
    controller = makeController();
    controller->setUp();
    fs::create_directories(syncFolder / "Docs");
    std::thread([&] { controller->itemStatusChanged(syncFolder / "Docs", sync::KvItemSyncStatus::syncing); }).join();
    const auto count = [&] {
        std::lock_guard lock(mutex);
        return received.size();
    };
    const bool arrived = runUntil([&] { return count() >= 2U; });
    (*extension)->invalidate();
    if (previousRuntime) {
        ::setenv("XDG_RUNTIME_DIR", previousRuntime->c_str(), 1);
    } else {
        ::unsetenv("XDG_RUNTIME_DIR");
    }
    ASSERT_TRUE(arrived);
    std::lock_guard lock(mutex);
    ASSERT_EQ(received.size(), 2U);
    EXPECT_NE(received[0].find("\"path\""), std::string::npos) << received[0];
    EXPECT_NE(received[0].find("ORVEX Korvana"), std::string::npos) << received[0];
    EXPECT_NE(received[1].find("Docs/"), std::string::npos) << received[1];
    EXPECT_NE(received[1].find("\"itemStatusDescription\""), std::string::npos) << received[1];
}

// The sync folder deleted under a running set-up: the observer reports it
// from its event queue, and sync stops and the user is told on the main
// thread.
TEST_F(SyncControllerTest, DeletingTheSyncFolderStopsSyncAndAsksOnTheMainThread)
{
    onboarded();
    controller = makeController();
    controller->setUp();
    ASSERT_TRUE(controller->isSyncEnabled.get());
    ASSERT_TRUE(controller->localChangesListener());
    std::vector<bool> changedOnMain;
    auto observation = controller->isSyncEnabled.observe([&](bool) { changedOnMain.push_back(platform::isMainThread()); });

    fs::remove_all(syncFolder);
    ASSERT_TRUE(runUntil([&] { return delegate->rootFolderMoved == 1; }));
    EXPECT_TRUE(delegate->rootFolderMovedOnMain);
    EXPECT_FALSE(controller->isSyncEnabled.get());
    EXPECT_EQ(changedOnMain, std::vector<bool>{true});
}

} // namespace
} // namespace korvana::app
