// The status menu's model over the program's business facade against the
// service emulator: which menu, image and tooltip the status item shows, the
// status lines, the unauthorised quota, and the tooltip asked for off the
// main thread.

#include <KorvanaAppCore/MenuBarExtrasController.h>

#include "support/ForwardingFacade.h"
#include "support/RecordingNotificationCenter.h"
#include "support/ScriptedAlerts.h"
#include "support/ShellFacadeFixture.h"

#include <KorvanaAppCore/BackupStatus.h>
#include <KorvanaAppCore/PathResolver.h>
#include <KorvanaAppCore/QuotaController.h>
#include <KorvanaAppCore/ReachabilityController.h>
#include <KorvanaAppCore/SyncController.h>
#include <KorvanaAppCore/SyncFolderPaths.h>
#include <KorvanaAppCore/UserNotificationController.h>
#include <KorvanaAppTexts/LocalizationController.h>
#include <KorvanaBusiness/BusinessSyncFacade.h>
#include <KorvanaEmulator/FaultRule.h>
#include <KorvanaPlatform/Clock.h>
#include <KorvanaPlatform/Progress.h>
#include <KorvanaSettings/SettingsManagerProtocol.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace korvana::app {
namespace {

using namespace std::chrono_literals;

/// The engine's error list, as many errors as the test puts there; the rest of
/// the engine is not asked for.
class EngineErrorList final : public business::BusinessSyncFacade {
public:
    std::shared_ptr<sync::LocalChangesListener> localChangesListener() const override { return nullptr; }
    bool isDowloading() const override { return false; }
    bool isUploading() const override { return false; }
    sync::SyncStatus syncStatus() const override { return sync::SyncStatus::synced(); }
    business::SelectiveSyncItems selectiveSyncItems() const override { return {}; }
    void setSelectiveSyncItems(const business::SelectiveSyncItems&) override {}
    bool shouldSyncAllFolders() const override { return true; }
    std::vector<sync::SyncErrorContainer> allErrors() const override
    {
        // The lock lets the list be read on another thread while a test changes the count. The
        // errors are identical copies, so a test can tell cases apart by their number alone.
        std::lock_guard guard(lock);
        return std::vector<sync::SyncErrorContainer>(
            count, sync::SyncErrorContainer(sync::SyncError::Kind::itemIsReadonlyOnRemote, "/a", std::nullopt,
                                            sync::SyncErrorCategory::upload));
    }
    std::shared_ptr<sync::RemoteActivityObservable> remoteActivityObserver() const override { return nullptr; }
    void listenForRemoteChanges() override {}
    void enableSync(bool) override {}
    sync::KvItemSyncStatus itemStatus(const std::filesystem::path&) override { return sync::KvItemSyncStatus::synced; }
    common::Result<std::optional<std::string>, sync::SyncResolverError> remoteIdentifier(
        const std::filesystem::path&) override
    {
        // A successful result that holds no identifier, as opposed to an error.
        return std::optional<std::string>();
    }

    void setCount(std::size_t errors)
    {
        std::lock_guard guard(lock);
        count = errors;
    }

private:
    mutable std::mutex lock;
    std::size_t count = 0;
};

/// The program's facade with the engine's error list in place of the engine.
class FacadeWithEngineErrors final : public testing::ForwardingFacade {
public:
    FacadeWithEngineErrors(std::shared_ptr<business::BusinessFacade> inner,
                           std::shared_ptr<business::BusinessSyncFacade> engine)
        : ForwardingFacade(std::move(inner))
        , engine_(std::move(engine))
    {
    }
    // The one call answered here; the base class passes the others on to the program's facade.
    std::shared_ptr<business::BusinessSyncFacade> syncFacade() const override { return engine_; }

private:
    std::shared_ptr<business::BusinessSyncFacade> engine_;
};

class RecordingResponder final : public MenuActionResponder {
public:
    void performMenuCommand(MenuCommand command) override { commands.push_back(command); }
    std::vector<MenuCommand> commands;
};

/// Backups as the menu observes them; nothing runs.
class ObservedBackups final : public BackupController {
public:
    // restoreInProgress comes from the base class, so a test could change the answer by setting
    // that property.
    bool isRestoring() const override { return restoreInProgress.get(); }
    void rescheduleTimers() override {}
    void invalidateTimers() override {}
    void startBackup(std::function<void(const std::optional<AppError>&)> completion) override
    {
        // Reports success before startBackup returns, without a backup having run.
        completion(std::nullopt);
    }
    void cancel() override {}
    bool updateLatestBackupStatus() override { return false; }
    void announceLatestBackupStatus() override {}
};

/// A transformer that makes no text of anything.
class NoTextTransformer final : public ValueTransformer {
public:
    ValueClass transformedValueClass() const override { return ValueClass::number; }

protected:
    // A number whatever comes in, so the caller gets a value that is present but cannot be used as
    // a title.
    Value transform(const Value& /*value*/) const override { return Value(std::int64_t{7}); }
};

class StatusMenuModel : public testing::ShellFacadeFixture {
protected:
    void SetUp() override
    {
        ShellFacadeFixture::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so without this check
        // the steps below would run on a half-built fixture.
        if (HasFatalFailure()) {
            return;
        }
        // The figure that the sign-in test expects to find in the menu's quota.
        server.setQuota(userId, 5000);
        storeTokens();
        connectFacade();
        userController = makeUserController();
        // Works on the program's facade itself, so quotas come from the emulator, whereas the sync
        // controller below gets the facade whose engine is the error list.
        quotaController =
            QuotaController::make({std::make_shared<KvFacadeUserProvider>(facade), facade->connectivity(), clock});

        SyncController::Dependencies sync;
        sync.facade = std::make_shared<FacadeWithEngineErrors>(facade, engine);
        sync.userController = userController;
        sync.reachabilityController = ReachabilityController::make(facade->connectivity());
        sync.notificationController = UserNotificationController::make(center, clock);
        sync.pathResolver =
            std::make_shared<KvPathResolver>(facade, SyncFolderPaths(facade->settings()).syncFolderPathProvider());
        sync.alerts = alerts;
        syncController = SyncController::make(std::move(sync));
    }

    void TearDown() override
    {
        // Released while the base fixture is still whole, because it holds the facade. TearDown
        // also runs after a failed SetUp, when the pointer is null and the reset does nothing.
        syncController.reset();
        ShellFacadeFixture::TearDown();
    }

    // Both arguments may be left out; the menu then has no transformers and no backups. Each call
    // makes a separate menu over the same user, quota and sync controllers, so two menus can be
    // compared side by side.
    std::shared_ptr<KvMenuBarExtrasController> loadedMenu(std::shared_ptr<const ValueTransformerRegistry> registry = {},
                                                          std::shared_ptr<BackupController> backup = {})
    {
        KvMenuBarExtrasController::Dependencies dependencies;
        dependencies.alerts = alerts;
        dependencies.quotaController = quotaController;
        dependencies.connectivity = facade->connectivity();
        dependencies.settings = facade->settings();
        dependencies.transformers = std::move(registry);
        dependencies.responder = responder;
        auto menu = KvMenuBarExtrasController::make(std::move(dependencies));
        menu->setBackupController(std::move(backup));
        // The controllers are handed over before loadView, so the view loads with them in place.
        menu->setUserController(userController);
        menu->setSyncController(syncController);
        menu->loadView();
        return menu;
    }

    /// The identifiers of the lines a menu shows.
    static std::vector<std::string> visibleLines(const StatusMenu& menu)
    {
        std::vector<std::string> lines;
        for (const auto& item : menu.items) {
            // Hidden items are left out, so a test compares what the user would see rather than
            // how the menu is built.
            if (!item.isHidden && item.kind != StatusMenuItem::Kind::separator) {
                lines.push_back(item.identifier);
            }
        }
        return lines;
    }

    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    std::shared_ptr<testing::RecordingNotificationCenter> center =
        std::make_shared<testing::RecordingNotificationCenter>();
    std::shared_ptr<testing::ScriptedAlerts> alerts = std::make_shared<testing::ScriptedAlerts>();
    std::shared_ptr<RecordingResponder> responder = std::make_shared<RecordingResponder>();
    std::shared_ptr<EngineErrorList> engine = std::make_shared<EngineErrorList>();
    std::shared_ptr<UserController> userController;
    std::shared_ptr<QuotaController> quotaController;
    std::shared_ptr<SyncController> syncController;
    LocalizationController texts;
};

TEST_F(StatusMenuModel, AtLaunchOnlyTheOfflineMenuAndTheImageAreSet)
{
    const auto menu = loadedMenu();
    EXPECT_EQ(menu->statusMenu.get(), StatusMenuKind::offline);
    EXPECT_TRUE(menu->isButtonEnabled.get());
    EXPECT_EQ(menu->statusImage.get(), "StatusBarDefault");
    EXPECT_EQ(menu->toolTip.get(), std::nullopt);
    for (const auto* title : {&menu->signedOutMenuItemTitle, &menu->backupStatusFirstTitle,
                              &menu->backupStatusSecondTitle, &menu->syncErrorInfoTitle}) {
        EXPECT_EQ(title->get(), "");
    }
    EXPECT_EQ(menu->quota.get(), nullptr);
    // Loading the view alone must not request the quota; GET meta is the request that the
    // unauthorised-quota test makes fail.
    EXPECT_EQ(server.callCount("GET", "meta"), 0U);
    EXPECT_EQ(visibleLines(menu->menu(StatusMenuKind::offline)), std::vector<std::string>{"quit"});

    // The image is bound to the sync controller's.
    syncController->syncStatusImage.set("StatusBarPaused");
    EXPECT_EQ(menu->statusImage.get(), "StatusBarPaused");
    // A menu the application has no window for is not offered.
    const auto signedIn = menu->menu(StatusMenuKind::signedIn);
    // loadedMenu leaves the dependencies for these windows unset, so the items are absent
    // altogether, not merely hidden.
    for (const auto* absent : {"preferences", "showSharedItems", "showBackups", "connectionDoctor"}) {
        EXPECT_EQ(signedIn.item(absent), nullptr) << absent;
    }
    // The line signedOutMenuItem is not among them while its title is empty; in the sign-in test
    // it shows up once the user has signed out.
    EXPECT_EQ(visibleLines(menu->menu(StatusMenuKind::signedOut)),
              (std::vector<std::string>{"signIn", "quit"}));
}

TEST_F(StatusMenuModel, TheSignInStateChoosesMenuTooltipAndImage)
{
    const auto menu = loadedMenu();
    // Kept so that the test can see the revision grow when the sign-in state changes, which tells
    // an observer that the menu's content is new.
    const auto revision = menu->menuRevision.get();

    // Signed in but not yet available: the menu stays, the line and the
    // tooltip say so.
    userController->isLoggedIn.set(true);
    EXPECT_EQ(menu->statusMenu.get(), StatusMenuKind::offline);
    EXPECT_EQ(menu->signedOutMenuItemTitle.get(), texts.mbMenuItemSignedIn());
    EXPECT_EQ(menu->toolTip.get(), texts.mbMenuItemSignedIn());
    EXPECT_EQ(syncController->syncStatusImage.get(), "StatusBarDefault");
    EXPECT_GT(menu->menuRevision.get(), revision);

    // This is the change that leads from the offline menu to the signed-out one; being offline at
    // launch did not count as signed out.
    userController->isLoggedIn.set(false);
    EXPECT_EQ(menu->statusMenu.get(), StatusMenuKind::signedOut);
    EXPECT_EQ(menu->toolTip.get(), texts.mbMenuItemSignedOut());
    EXPECT_EQ(menu->statusImage.get(), "StatusBarOffline");
    EXPECT_EQ(visibleLines(menu->menu(StatusMenuKind::signedOut)),
              (std::vector<std::string>{"signedOutMenuItem", "signIn", "quit"}));

    // Available after the first onboarding: the signed-in menu and the quota.
    facade->settings()->setIsAlreadyLaunched(true);
    // Disabled on purpose, so that the check below proves that becoming available enables the
    // button again.
    menu->setEnabled(false);
    // Availability alone brings up the signed-in menu, although isLoggedIn is still false at this
    // point.
    userController->isAvailable.set(true);
    EXPECT_TRUE(menu->isButtonEnabled.get());
    EXPECT_EQ(menu->statusMenu.get(), StatusMenuKind::signedIn);
    userController->isLoggedIn.set(true);
    // The quota comes from the emulator, so the main loop has to run until the answer has arrived.
    ASSERT_TRUE(runUntil([&] { return menu->quota.get() != nullptr; }));
    EXPECT_EQ(menu->quota.get()->overall, 5000);
    const auto shown = menu->menu(StatusMenuKind::signedIn);
    const auto* quotaLine = shown.item("quota");
    ASSERT_NE(quotaLine, nullptr);
    EXPECT_FALSE(quotaLine->isHidden);
}

TEST_F(StatusMenuModel, OpeningTheSignedInMenuCountsTheSyncErrors)
{
    const auto menu = loadedMenu();
    struct Case {
        std::size_t errors;
        bool hasErrors;
        std::string title;
    };
    // Written out instead of taken from the localised texts, so the number's place in the sentence
    // is checked too.
    const std::string five = "5 items could not be synced";
    // The order matters: the last case can only show that the title is kept because the case with
    // 5 errors has set it just before.
    for (const auto& c : std::vector<Case>{{1, true, texts.mbMenuItemOneItemNotSynchronized()},
                                           {5, true, five},
                                           // None: the line keeps its last title.
                                           {0, false, five}}) {
        engine->setCount(c.errors);
        const auto before = menu->hasSyncErrors.get();
        // Opening the menu starts the count, and the result arrives through the main loop. Both
        // the flag and the title are awaited, as either could still hold the value of the previous
        // case.
        menu->menuWillOpen(StatusMenuKind::signedIn);
        ASSERT_TRUE(runUntil([&] {
            return menu->hasSyncErrors.get() == c.hasErrors && menu->syncErrorInfoTitle.get() == c.title;
        })) << c.errors << " errors, had errors before: " << before;
        const auto shown = menu->menu(StatusMenuKind::signedIn);
        const auto* line = shown.item("syncErrorInfo");
        ASSERT_NE(line, nullptr);
        // With no errors the line is hidden, so the old title that it keeps is not seen.
        EXPECT_EQ(line->isHidden, !c.hasErrors) << c.errors;
    }
    // Another menu opening asks for nothing.
    const auto fetches = server.callCount("GET", "meta");
    menu->menuWillOpen(StatusMenuKind::signedOut);
    EXPECT_EQ(server.callCount("GET", "meta"), fetches);
}

TEST_F(StatusMenuModel, TheTooltipHasThreeLinesOnlyWhileSyncing)
{
    const auto menu = loadedMenu();
    auto downloads = std::make_shared<platform::Progress>(10);
    // Done first, then total: 3 of 10 becomes "Downloading 3 of 10", and the uploads below become
    // "Uploading 1 of 4". In the tooltip the uploads come first.
    downloads->update(3, 10);
    auto uploads = std::make_shared<platform::Progress>(4);
    uploads->update(1, 4);
    syncController->queueCount.download.set(downloads);
    syncController->queueCount.upload.set(uploads);
    syncController->syncStatusDescription.set(texts.mbMenuItemSyncStatusSyncingGeneral());
    EXPECT_EQ(menu->toolTip.get(), texts.mbMenuItemSyncStatusSyncingGeneral() + "\nUploading 1 of 4\nDownloading 3 of 10");

    // Both queue counts are still set, so it is the description that takes the two extra lines
    // away.
    syncController->syncStatusDescription.set(texts.mbMenuItemSyncStatusUpToDate());
    EXPECT_EQ(menu->toolTip.get(), texts.mbMenuItemSyncStatusUpToDate());
    EXPECT_EQ(menu->menu(StatusMenuKind::signedIn).item("syncStatus")->title, texts.mbMenuItemSyncStatusUpToDate());
}

TEST_F(StatusMenuModel, ATooltipAskedForOffTheMainThreadIsPostedNotWaitedFor)
{
    const auto menu = loadedMenu();
    syncController->syncStatusDescription.set(texts.mbMenuItemSyncStatusPaused());
    // Clears what the new description has put there, so a tooltip seen later must come from the
    // worker's call.
    menu->toolTip.set(std::nullopt);

    std::promise<void> returned;
    auto done = returned.get_future();
    // The main thread does not run its queue while it waits for the worker,
    // as a main thread that joins a worker does not: a call that waited for
    // the main queue would not return.
    std::thread worker([&] {
        menu->updateStatusToolTip();
        returned.set_value();
    });
    // Waits on the future without running the main loop. A call that depended on that loop would
    // leave this false after 10 seconds.
    const bool returnedAlone = done.wait_for(10s) == std::future_status::ready;
    // The main queue runs the posted update (and frees a waiting worker).
    ASSERT_TRUE(runUntil([&] { return menu->toolTip.get().has_value(); }));
    worker.join();
    // Checked only after the join, so that a failure is reported once the worker has ended.
    EXPECT_TRUE(returnedAlone);
    EXPECT_EQ(menu->toolTip.get(), texts.mbMenuItemSyncStatusPaused());
}

TEST_F(StatusMenuModel, AnUnauthorisedQuotaAlertsOnceThenShowsTheSignedOutMenu)
{
    // Set before the user becomes available, so that this leads to the signed-in menu and not to a
    // first onboarding.
    facade->settings()->setIsAlreadyLaunched(true);
    const auto menu = loadedMenu();
    userController->isAvailable.set(true);
    ASSERT_EQ(menu->statusMenu.get(), StatusMenuKind::signedIn);

    emulator::FaultRule fault;
    fault.method = "GET";
    fault.pathPattern = "meta";
    fault.status = 401;
    // From here on the emulator answers GET meta with 401; the menu has been loaded and has
    // reached the signed-in state before that.
    server.injectFault(fault);
    // The scripted answer stands for a click on the alert's first button, which leads to the
    // resetUserSession command checked below.
    alerts->answers = {alertFirstButtonReturn};
    // Disabled so that the later check shows that handling the refusal enables the button again.
    menu->setEnabled(false);
    menu->menuWillOpen(StatusMenuKind::signedIn);
    ASSERT_TRUE(runUntil([&] { return menu->statusMenu.get() == StatusMenuKind::signedOut; }));
    // The alert stands alone and is not attached to a window as a sheet.
    ASSERT_EQ(alerts->shown.size(), 1U);
    EXPECT_FALSE(alerts->shown[0].asSheet);
    EXPECT_EQ(alerts->shown[0].alert.messageText, texts.syAlertUnauthorizedMessage());
    EXPECT_EQ(alerts->shown[0].alert.informativeText, texts.syAlertUnauthorizedInformative());
    // Comparing the whole list also proves that the command was sent once and no other with it.
    EXPECT_EQ(responder->commands, std::vector<MenuCommand>{MenuCommand::resetUserSession});
    EXPECT_TRUE(menu->isButtonEnabled.get());
    EXPECT_EQ(menu->toolTip.get(), texts.mbMenuItemSignedOut());
    // The queue has nothing more for the menu: still one alert.
    platform::RunLoop::main().runFor(50ms);
    EXPECT_EQ(alerts->shown.size(), 1U);
}

TEST_F(StatusMenuModel, TheNetworkSetsTheImageOnlyOutsideNormalSignedInOperation)
{
    const auto menu = loadedMenu();
    struct Case {
        bool signedIn;
        bool onboarding;
        bool connected;
        std::string image;
    };
    // Signed out, the image is the offline one whether or not there is a network. Signed in during
    // onboarding, the network decides between default and offline. Signed in with onboarding over,
    // the image set beforehand survives both network states.
    for (const auto& c : std::vector<Case>{{false, false, true, "StatusBarOffline"},
                                           {false, false, false, "StatusBarOffline"},
                                           {true, true, true, "StatusBarDefault"},
                                           {true, true, false, "StatusBarOffline"},
                                           // Normal operation: the sync controller's image stays.
                                           {true, false, false, "StatusBarSyncing"},
                                           {true, false, true, "StatusBarSyncing"}}) {
        userController->isOnboarding.set(c.onboarding);
        userController->isLoggedIn.set(c.signedIn);
        // Set after the two user properties, because a change of the sign-in state sets the image
        // too. What differs after the next call is then the work of reachabilityDidChange.
        syncController->syncStatusImage.set("StatusBarSyncing");
        menu->reachabilityDidChange(c.connected);
        EXPECT_EQ(syncController->syncStatusImage.get(), c.image)
            << c.signedIn << c.onboarding << c.connected;
    }
    // The real network state reaches the rule: losing it while signed out.
    userController->isLoggedIn.set(false);
    // Signing out has just set the offline image. Putting the default back makes sure that the
    // wait ends because of the network report and not at once.
    syncController->syncStatusImage.set("StatusBarDefault");
    reachability->report(platform::NetworkReachability::Status::notReachable);
    ASSERT_TRUE(runUntil([&] { return syncController->syncStatusImage.get() == "StatusBarOffline"; }));
}

TEST_F(StatusMenuModel, BackupLinesStayWhenATransformerGivesNoText)
{
    auto backups = std::make_shared<ObservedBackups>();
    // Set before the menus are made, so both start from the same failed backup.
    backups->latestBackupStatus.set(std::make_shared<ObjCBackupStatus>(BackupStatus::failed()));
    const auto full = std::make_shared<ValueTransformerRegistry>(ValueTransformerRegistry::registerValueTransformers());
    auto broken = std::make_shared<ValueTransformerRegistry>();
    for (const auto& entry : full->entries()) {
        // Copies each entry under its own name and swaps a single one, so the two menus differ in
        // the next-backup text alone.
        broken->add(entry.name, entry.name == "BackupNextTransformer" ? std::make_shared<NoTextTransformer>()
                                                                       : entry.transformer);
    }

    const auto working = loadedMenu(full, backups);
    const auto failing = loadedMenu(broken, backups);
    for (const auto& menu : {working, failing}) {
        // Opening the signed-in menu is what makes the two menus fill in their backup titles.
        menu->menuWillOpen(StatusMenuKind::signedIn);
    }
    EXPECT_NE(working->backupStatusFirstTitle.get(), "");
    EXPECT_NE(working->backupStatusSecondTitle.get(), "");
    // The latest-backup text could be made, the next-backup text not: both
    // lines keep what they showed.
    EXPECT_EQ(failing->backupStatusFirstTitle.get(), "");
    EXPECT_EQ(failing->backupStatusSecondTitle.get(), "");

    // A running backup shows its line with the transformer's text.
    backups->isBackingUp.set(true);
    auto progress = std::make_shared<ObjCBackupProgress>();
    progress->size.set(2048);
    // 1024 of 2048 bytes, so the transformer has a backup that is half done to describe.
    progress->processedSize.set(1024);
    backups->progress.set(Value(std::shared_ptr<const ObjCBackupProgress>(progress)));
    const auto shown = working->menu(StatusMenuKind::signedIn);
    const auto* running = shown.item("backupStatusRunning");
    ASSERT_NE(running, nullptr);
    EXPECT_FALSE(running->isHidden);
    EXPECT_NE(running->title, "");
    // The transformer for this line is the same in both registries, so the menu with the broken
    // one still gets the full text: one bad transformer affects just the lines that depend on it.
    EXPECT_EQ(running->title, failing->backupStatusRunningTitle.get());
}

} // namespace
} // namespace korvana::app
