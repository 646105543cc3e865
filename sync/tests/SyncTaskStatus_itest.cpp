/*
 * Feeds set-up, pause, connection, loop and transfer changes into a task status and checks the one
 * overall status it derives from them. A write is stored, may recompute the progress, and is then
 * reported to the host's delegate on the main thread; a report that turns to synced also begins a
 * numbered quiet period. Most cases are table rows that rebuild the status, the delegate and the
 * error gatherer, so that nothing carries over from the row before. Set-up has to be marked done
 * before a loop result can show, which is why rows open the gates first. Two further fixtures
 * build on the same database: one for the memory release tied to quiet periods, one for the
 * removal of outdated errors.
 */
#include "support/StoredItems.h"
#include "support/TempFolder.h"

#include <KorvanaSync/core/QuietMemoryRelease.h>
#include <KorvanaSync/core/SyncStatusDelegate.h>
#include <KorvanaSync/local/LocalItem.h>
#include <KorvanaSync/persistence/PersistenceManager.h>
#include <KorvanaSync/persistence/RemoteDirectoryContainer.h>
#include <KorvanaSync/persistence/RemoteFileContainer.h>
#include <KorvanaSync/status/SyncErrorGatherer.h>
#include <KorvanaSync/status/SyncTaskStatus.h>

#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/FreeSpace.h>
#include <KorvanaPlatform/MainThread.h>
#include <KorvanaPlatform/RunLoop.h>
#include <KorvanaPlatform/sqlite/DatabasePool.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace korvana::sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempFolder;
using StatusKind = SyncStatus::Kind;
using Stage = SyncTaskDelegate::TaskStage;
using Source = TransferStatus::Source;

/// The host side: records every overall status it is told about, and whether
/// it was told on the main thread.
class RecordingStatusDelegate final : public SyncStatusDelegate {
public:
    void itemStatusChanged(const URL&, KvItemSyncStatus) override {}
    void syncStatusChanged(const SyncStatus& syncStatus) override
    {
        statuses.push_back(syncStatus);
        // Once false it stays false, so one check at the end of a test covers each report that
        // came before.
        allOnMain = allOnMain && platform::isMainThread();
    }
    // Neutral answers: nothing is ignored and remote paths are accepted, so the host side does not
    // influence the statuses under test.
    bool shouldIgnoreItem(const URL&) override { return false; }
    bool isRegularRemoteDirectory(const std::string&, const std::string&) override { return true; }
    bool isRemotePathInUserArea(const std::string&, const std::string&) override { return true; }
    void syncEventOccurred(const SyncEvent&) override {}

    // Keeps the order of arrival and the repeats, so a test can compare a whole sequence of
    // reports at once.
    std::vector<std::string_view> kinds() const
    {
        std::vector<std::string_view> result;
        for (const auto& status : statuses) {
            result.push_back(toString(status.kind()));
        }
        return result;
    }

    // Main thread only (checked by `allOnMain`).
    std::vector<SyncStatus> statuses;
    bool allOnMain = true;
};

/// Runs every main-queue block posted so far.
void settle()
{
    // The main queue runs its blocks in order, so once this marker has run, the blocks posted
    // before it have run too. A block that one of those posts in turn lands behind the marker and
    // is not waited for.
    bool reached = false;
    platform::DispatchQueue::main()->async([&] { reached = true; });
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return reached; }, 10s));
}

// Loop results are kept per subscription. Most cases use the first one; the second shows what
// happens when the two disagree.
const WebSocketSubscription subscriptionA{1, "d-a", true};
const WebSocketSubscription subscriptionB{2, "d-b", true};

/// A sync root with a real sync database and error gatherer, and the task
/// status as the engine wires it (the machine's free-space reading).
class SyncTaskStatusTest : public ::testing::Test {
public: // the cases' tables act on the fixture
    SyncTaskStatusTest()
        : root(temp.path() / "Korvana")
        , databaseURL(temp.path() / "sync.sqlite")
    {
        // OutdatedErrorsTest puts its files into this folder, and its constructor runs after this
        // one.
        fs::create_directories(root / "Docs");
        persistence = testing::openSyncDatabase(databaseURL);
        // Comes after the database is open, because the error gatherer is built over it.
        rebuild();
    }
    // Takes things down against the order in which they were built. Posted reports are delivered
    // first, then the status, the gatherer and the database manager are let go, and the database
    // is closed last.
    ~SyncTaskStatusTest() override
    {
        settle();
        status.reset();
        gatherer.reset();
        persistence.reset();
        PersistenceManager::closeDatabase(databaseURL);
    }

    /// A fresh task status (and error set) with a fresh host delegate.
    void rebuild()
    {
        // Delivers what the previous status still had posted before the delegate is replaced, so a
        // late report cannot mix with the next row.
        settle();
        delegate = std::make_shared<RecordingStatusDelegate>();
        gatherer = std::make_shared<SyncErrorGatherer>(persistence, root);
        // The 0 is the least free space to leave over. The space left must be more than that, so
        // here a single free byte is enough.
        status = std::make_shared<SyncTaskStatus>(0, root, delegate, gatherer);
    }
    /// Set-up done, nothing paused, online: the loop's result decides.
    void openGates() { status->setSetupStatus(SetupStatus::done); }
    /// Runs a stage sequence of one transfer direction.
    void stages(Source source, std::initializer_list<Stage> list)
    {
        for (const auto stage : list) {
            status->updateTaskProgress(source, stage);
        }
    }
    // Reports the start of a loop pass. A start also clears activity that was not marked to be
    // kept, and the tables use this to get from a busy status to a resting one.
    void pass(const WebSocketSubscription& subscription = subscriptionA)
    {
        status->updateInternalStatus(InternalSyncStatus::running(), subscription);
    }

    // Declared first and therefore destroyed last, so the folder outlasts the members that work on
    // files in it; `root` and `databaseURL` are also derived from it during construction.
    TempFolder temp;
    fs::path root;
    fs::path databaseURL;
    std::shared_ptr<PersistenceManager> persistence;
    std::shared_ptr<SyncErrorGatherer> gatherer;
    std::shared_ptr<RecordingStatusDelegate> delegate;
    std::shared_ptr<SyncTaskStatus> status;
};

// The kind is compared in each case, the two optional fields only when a row sets them.
struct ExpectedStatus {
    StatusKind kind;
    /// `comparing`'s `hasActiveAPIRequests` or `syncing`'s `hasLocalActivity`.
    std::optional<bool> flag = std::nullopt;
    std::optional<SyncError::Kind> error = std::nullopt;
};

// A flag is looked at only for comparing and syncing; given with another kind it has no effect.
void expectStatus(const SyncStatus& actual, const ExpectedStatus& expected)
{
    EXPECT_EQ(toString(actual.kind()), toString(expected.kind));
    if (expected.flag && actual.kind() == StatusKind::comparing) {
        EXPECT_EQ(actual.hasActiveAPIRequests(), *expected.flag);
    }
    if (expected.flag && actual.kind() == StatusKind::syncing) {
        EXPECT_EQ(actual.hasLocalActivity(), *expected.flag);
    }
    if (expected.error) {
        // Stops this helper before the error is dereferenced. The calling test goes on, since a
        // fatal assertion returns only from the function it stands in.
        ASSERT_TRUE(actual.syncError());
        EXPECT_EQ(actual.syncError()->kind(), *expected.error);
    }
}

// Rows set up several conditions at once, so the result shows their rank: paused beats set-up,
// set-up beats offline, and offline stands in front of what the loop found. Whoever reorders the
// rules should expect the rows with combined conditions to fail first.
TEST_F(SyncTaskStatusTest, DeterminationFollowsTheFirstRuleThatApplies)
{
    using Arrange = std::function<void(SyncTaskStatusTest&)>;
    // Leaves one download counted, 1 of 1 complete, with the activity flag still set. Rows that
    // check whether the counts are reset need this transfer, since without it the counts would be
    // zero either way.
    const auto withFinishedDownload = [](SyncTaskStatusTest& t) {
        t.openGates();
        t.pass();
        t.stages(Source::download, {Stage::scheduled, Stage::started, Stage::succeeded});
    };
    struct Row {
        std::string name;
        Arrange arrange;
        ExpectedStatus expected;
        // False in the rows that expect paused, offline or preparing. An error or synced leaves
        // the loop free to run again.
        bool canRun;
        /// Whether determining set the transfer counts back to zero, seen
        /// through the next loop pass (`finishing` needs a counted transfer).
        std::optional<bool> countsReset = std::nullopt;
    };
    const std::vector<Row> rows{
        {"a new status is preparing (set-up runs)", [](auto&) {}, {StatusKind::preparing}, false},
        {"paused wins over set-up, offline and a loop error",
         [](SyncTaskStatusTest& t) {
             // The gates stay closed here, so set-up in progress, a loop error, offline and the
             // pause all hold together and only the rank decides.
             t.status->updateInternalStatus(InternalSyncStatus::error(SyncError::Kind::rootDirectoryNotFound),
                                            subscriptionA);
             t.status->setConnectionSyncStatus(ConnectionSyncStatus::offline);
             t.status->setUserInitiatedSyncStatus(UserInitiatedSyncStatus::paused);
         },
         {StatusKind::paused},
         false},
        {"set-up in progress wins over offline",
         [](SyncTaskStatusTest& t) { t.status->setConnectionSyncStatus(ConnectionSyncStatus::offline); },
         {StatusKind::preparing},
         false},
        {"offline",
         [](SyncTaskStatusTest& t) {
             t.openGates();
             t.status->setConnectionSyncStatus(ConnectionSyncStatus::offline);
         },
         {StatusKind::offline},
         false},
        {"connecting does not stop the loop",
         [](SyncTaskStatusTest& t) {
             t.openGates();
             t.status->setConnectionSyncStatus(ConnectionSyncStatus::connecting);
             // Activity outlives one pass start at most, so after two of them the flag is false
             // whatever the connection change had marked.
             t.pass();
             t.pass();
         },
         {StatusKind::comparing, false},
         true},
        {"preparation tasks running",
         [](SyncTaskStatusTest& t) {
             t.openGates();
             t.pass();
             t.status->setPreparingSyncStatus(PreparingSyncStatus::inProgress);
         },
         {StatusKind::preparing},
         false},
        {"a transfer in flight shows syncing",
         [](SyncTaskStatusTest& t) {
             t.openGates();
             t.pass();
             t.stages(Source::upload, {Stage::scheduled, Stage::started});
         },
         {StatusKind::syncing, true},
         true},
        {"activity without counted transfers shows comparing with requests",
         [](SyncTaskStatusTest& t) {
             t.openGates();
             // No pass has started and no transfer is counted, so the reported API requests are
             // all there is to show.
             t.status->ongoingAPIRequestsReported();
         },
         {StatusKind::comparing, true},
         true},
        {"a loop error resets the counts",
         [&](SyncTaskStatusTest& t) {
             withFinishedDownload(t);
             // The error comes from the other subscription than the one whose pass ran, and it
             // still decides the overall status.
             t.status->updateInternalStatus(InternalSyncStatus::error(SyncError::Kind::rootDirectoryNotFound),
                                            subscriptionB);
         },
         {StatusKind::error, std::nullopt, SyncError::Kind::rootDirectoryNotFound},
         true,
         true},
        {"running with API requests under way (progress not yet recomputed)",
         [](SyncTaskStatusTest& t) {
             t.openGates();
             t.pass();
             // Sets the activity without recomputing the progress. The stored progress still says
             // idle, yet the status must already show requests.
             t.status->setAPIStatusIsActive();
         },
         {StatusKind::comparing, true},
         true},
        {"running, every counted transfer finished, no activity: finishing",
         [&](SyncTaskStatusTest& t) {
             withFinishedDownload(t);
             // The second start clears the activity that the download left behind. What remains is
             // 1 of 1 complete and nothing active, which is finishing.
             t.pass();
         },
         {StatusKind::finishing},
         true,
         false},
        {"running and nothing counted", [](SyncTaskStatusTest& t) {
             t.openGates();
             t.pass();
         },
         {StatusKind::comparing, false},
         true},
        {"the loop stopped without a result",
         [](SyncTaskStatusTest& t) {
             t.openGates();
             t.status->updateInternalStatus(InternalSyncStatus::stopped(), subscriptionA);
             // Stopping marks activity as well, so it is cleared here. The next call recomputes
             // the progress without marking anything, and the stopped result alone is left to
             // decide.
             t.status->setAPIStatus(false, false);
             t.status->hashCalculationStateChanged();
         },
         {StatusKind::preparing},
         false},
        {"synced without gathered errors resets the counts",
         [&](SyncTaskStatusTest& t) {
             withFinishedDownload(t);
             t.status->updateInternalStatus(InternalSyncStatus::synced(), subscriptionA);
         },
         {StatusKind::synced},
         true,
         true},
        {"synced with a gathered error shows that error",
         [&](SyncTaskStatusTest& t) {
             withFinishedDownload(t);
             // The error belongs to no item. The loop itself reports synced, and the gathered
             // error takes the place of that result.
             t.gatherer->addError(SyncError::Kind::insufficientRemoteStorage, std::nullopt,
                                  SyncErrorCategory::upload);
             t.status->updateInternalStatus(InternalSyncStatus::synced(), subscriptionA);
         },
         {StatusKind::error, std::nullopt, SyncError::Kind::insufficientRemoteStorage},
         true,
         true},
        {"an error of one subscription wins over another that synced",
         [](SyncTaskStatusTest& t) {
             t.openGates();
             t.status->updateInternalStatus(InternalSyncStatus::synced(), subscriptionA);
             t.status->updateInternalStatus(InternalSyncStatus::error(SyncError::Kind::rootDirectoryNotFound),
                                            subscriptionB);
             // The first subscription syncs once more after the second one's error. If the latest
             // result won, this row would show synced.
             t.status->updateInternalStatus(InternalSyncStatus::synced(), subscriptionA);
         },
         {StatusKind::error, std::nullopt, SyncError::Kind::rootDirectoryNotFound},
         true},
    };

    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        rebuild();
        row.arrange(*this);
        // Determining is the act under test and not a mere read: in the synced and error rows it
        // also sets the counts back, so it has to come before the check further down.
        expectStatus(status->determineSyncStatus(), row.expected);
        EXPECT_EQ(status->canSyncTaskRun(), row.canRun);
        if (row.countsReset) {
            // Both subscriptions running (no reset on that path); two pass
            // starts clear the activity.
            pass(subscriptionB);
            pass();
            pass();
            // A download still counted as 1 of 1 gives finishing, while counts set back to zero
            // leave nothing to finish and give comparing.
            EXPECT_EQ(status->determineSyncStatus().kind(), *row.countsReset ? StatusKind::comparing : StatusKind::finishing);
        }
    }
}


// Each write stores, runs its effect and reports: the effects that recompute
// the progress report once more before the closing report. Writes that send
// the subscriptions back to a first sync do so before anything is reported.
TEST_F(SyncTaskStatusTest, EveryWriteRunsItsChangeEffectInOrder)
{
    struct Row {
        std::string name;
        std::function<void(SyncTaskStatus&)> write;
        std::vector<std::string_view> reports;
        // True where the loop has to start over: after a pause, going offline, the end of
        // preparation and a loop error. The start of preparation does not do it yet.
        bool backToFirstSync;
    };
    const std::vector<Row> rows{
        {"set-up done", [](auto& s) { s.setSetupStatus(SetupStatus::done); }, {"comparing"}, false},
        {"paused", [](auto& s) { s.setUserInitiatedSyncStatus(UserInitiatedSyncStatus::paused); },
         {"paused", "paused"}, true},
        {"enabled again, unchanged", [](auto& s) { s.setUserInitiatedSyncStatus(UserInitiatedSyncStatus::enabled); },
         {"comparing"}, false},
        {"offline", [](auto& s) { s.setConnectionSyncStatus(ConnectionSyncStatus::offline); },
         {"offline", "offline"}, true},
        {"connecting", [](auto& s) { s.setConnectionSyncStatus(ConnectionSyncStatus::connecting); },
         {"comparing"}, false},
        {"preparation starts", [](auto& s) { s.setPreparingSyncStatus(PreparingSyncStatus::inProgress); },
         {"preparing", "preparing"}, false},
        {"preparation ends", [](auto& s) { s.setPreparingSyncStatus(PreparingSyncStatus::stopped); },
         {"comparing", "comparing"}, true},
        {"a loop error",
         [](auto& s) {
             // The error is for the second subscription while the check looks at the first one's
             // context, which shows that the fall back is not limited to the subscription that
             // failed.
             s.updateInternalStatus(InternalSyncStatus::error(SyncError::Kind::rootDirectoryNotFound), subscriptionB);
         },
         {"error", "error"}, true},
        {"a pass starts", [](auto& s) { s.updateInternalStatus(InternalSyncStatus::running(), subscriptionB); },
         {"comparing", "comparing"}, false},
        {"synced", [](auto& s) { s.updateInternalStatus(InternalSyncStatus::synced(), subscriptionA); },
         {"synced", "synced"}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        rebuild();
        openGates();
        pass();
        // The starting point is one subscription in regularSync, since a write that sends it back
        // to firstSync would not be noticed otherwise.
        status->setSyncContext(SyncContext::regularSync, subscriptionA);
        settle();
        // Drops the reports of the preparation above, so that the list compared below holds only
        // what the row's write caused.
        delegate->statuses.clear();

        row.write(*status);
        // On the main thread the delegate hears at once, without the queue.
        EXPECT_EQ(delegate->kinds(), row.reports);
        EXPECT_EQ(status->syncContext(subscriptionA),
                  row.backToFirstSync ? SyncContext::firstSync : SyncContext::regularSync);
        EXPECT_EQ(status->syncContexts().size(), 1u) << "subscriptions are neither added nor removed";
    }
}

// Which events set or clear the two activity flags. `isActive` is seen in
// the recomputed progress; `keepActivityForNextLoop` in whether `isActive`
// survives the next pass start.
TEST_F(SyncTaskStatusTest, ActivityFlagsFollowTheirEvents)
{
    struct Row {
        std::string name;
        std::function<void(SyncTaskStatusTest&)> event;
        bool isActive;
        bool keep;
    };
    // Builds an event that reports a single stage, so a transfer can fail or succeed here without
    // having been scheduled. The flags depend on the stage alone.
    const auto stage = [](Source source, Stage taskStage) {
        return [source, taskStage](SyncTaskStatusTest& t) { t.status->updateTaskProgress(source, taskStage); };
    };
    // Marks activity first, which sets both flags. Otherwise a result that clears them would look
    // the same as one that never touched them.
    const auto clearedAfterActivity = [](InternalSyncStatus result) {
        return [result](SyncTaskStatusTest& t) {
            t.status->localActivityDetected();
            t.status->updateInternalStatus(result, subscriptionA);
        };
    };
    const std::vector<Row> rows{
        {"nothing", [](auto&) {}, false, false},
        {"download started", stage(Source::download, Stage::started), true, false},
        {"upload succeeded", stage(Source::upload, Stage::succeeded), true, false},
        {"upload failed", stage(Source::upload, Stage::failed), true, false},
        {"scheduled", stage(Source::download, Stage::scheduled), false, false},
        {"unscheduled", stage(Source::upload, Stage::unscheduled), false, false},
        {"API requests", [](auto& t) { t.status->ongoingAPIRequestsReported(); }, true, false},
        {"local activity", [](auto& t) { t.status->localActivityDetected(); }, true, true},
        {"hash state", [](auto& t) { t.status->hashCalculationStateChanged(); }, false, false},
        {"resets",
         [](auto& t) {
             t.status->resetUploads();
             t.status->resetDownloads();
         },
         false, false},
        {"preparation starts", [](auto& t) { t.status->setPreparingSyncStatus(PreparingSyncStatus::inProgress); },
         true, true},
        {"preparation ends", [](auto& t) { t.status->setPreparingSyncStatus(PreparingSyncStatus::stopped); }, true,
         true},
        {"paused", [](auto& t) { t.status->setUserInitiatedSyncStatus(UserInitiatedSyncStatus::paused); }, true,
         true},
        {"enabled", [](auto& t) { t.status->setUserInitiatedSyncStatus(UserInitiatedSyncStatus::enabled); }, false,
         false},
        {"offline", [](auto& t) { t.status->setConnectionSyncStatus(ConnectionSyncStatus::offline); }, true, true},
        {"online", [](auto& t) { t.status->setConnectionSyncStatus(ConnectionSyncStatus::online); }, false, false},
        {"loop stopped",
         [](auto& t) { t.status->updateInternalStatus(InternalSyncStatus::stopped(), subscriptionA); }, true, true},
        {"synced clears both", clearedAfterActivity(InternalSyncStatus::synced()), false, false},
        {"error clears both",
         clearedAfterActivity(InternalSyncStatus::error(SyncError::Kind::rootDirectoryNotFound)), false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The gates stay closed in this test, because it reads the progress itself and not the
        // overall status, which would say preparing.
        rebuild();
        pass(); // both flags clear
        row.event(*this);
        // This event marks nothing, as its own row shows, but it recomputes the progress. It makes
        // the flag visible after events that do not recompute by themselves.
        status->hashCalculationStateChanged();
        EXPECT_EQ(status->syncingProgressStatus().hasLocalActivity(), row.isActive);
        pass();
        // Local activity shows true, then true after one pass start, then false. A started
        // download shows true, then false, because it sets only the first flag.
        EXPECT_EQ(status->syncingProgressStatus().hasLocalActivity(), row.isActive && row.keep);
        pass();
        EXPECT_FALSE(status->syncingProgressStatus().hasLocalActivity()) << "activity outlives one pass start only";
    }
}

// A transfer's end is reported only after its record is written: a pass may
// have compared that record and ended before the report arrives. The status
// then goes back to what the pass found, not to syncing until some later
// change; a transfer starting after the pass still shows.
TEST_F(SyncTaskStatusTest, ATransferEndingAfterThePassEndedLeavesThePassResult)
{
    struct Row {
        std::string name;
        InternalSyncStatus result;
        Stage end;
        ExpectedStatus expected;
    };
    const std::vector<Row> rows{
        {"download succeeded after synced", InternalSyncStatus::synced(), Stage::succeeded, {StatusKind::synced}},
        {"download failed after synced", InternalSyncStatus::synced(), Stage::failed, {StatusKind::synced}},
        {"download succeeded after an error", InternalSyncStatus::error(SyncError::Kind::rootDirectoryNotFound),
         Stage::succeeded, {StatusKind::error, std::nullopt, SyncError::Kind::rootDirectoryNotFound}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        rebuild();
        openGates();
        pass();
        // The transfer has to start before the pass ends and end after it. This order leaves the
        // transfer counted as in flight at the moment the result arrives.
        stages(Source::download, {Stage::scheduled, Stage::started});
        status->updateInternalStatus(row.result, subscriptionA);
        status->updateTaskProgress(Source::download, row.end);
        // The late end must take the transfer out of the progress without marking activity; either
        // one left behind would hide the result of the pass.
        EXPECT_FALSE(status->syncingProgressStatus().isInProgress());
        expectStatus(status->determineSyncStatus(), row.expected);
    }
    rebuild();
    openGates();
    pass();
    status->updateInternalStatus(InternalSyncStatus::synced(), subscriptionA);
    // The counterpart: a transfer that starts after the pass is new work and has to show, although
    // the last result was synced.
    stages(Source::upload, {Stage::scheduled, Stage::started});
    expectStatus(status->determineSyncStatus(), {StatusKind::syncing, true});
}

// A change that gives the loop nothing to do (a file reported again as it is
// recorded) starts no pass. While a pass runs it shows as activity that the
// next pass start keeps; after the pass has ended it leaves that pass's
// result, or the status would show activity until some later change.
TEST_F(SyncTaskStatusTest, ActivityGivingTheLoopNothingToDoLeavesTheResultOfAnEndedPass)
{
    struct Row {
        std::string name;
        // Empty means that the pass is still running when the activity is marked.
        std::optional<InternalSyncStatus> ended;
        bool shows;
        ExpectedStatus expected;
    };
    const std::vector<Row> rows{
        {"after the pass synced", InternalSyncStatus::synced(), false, {StatusKind::synced}},
        {"after the pass ended in an error", InternalSyncStatus::error(SyncError::Kind::rootDirectoryNotFound), false,
         {StatusKind::error, std::nullopt, SyncError::Kind::rootDirectoryNotFound}},
        {"while the pass runs", std::nullopt, true, {StatusKind::comparing, true}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        rebuild();
        openGates();
        pass();
        if (row.ended) {
            status->updateInternalStatus(*row.ended, subscriptionA);
        }
        status->markActivityUnlessAtRest();
        // The mark and the recomputation are separate calls, and the progress read below is the
        // recomputed one.
        status->updateSyncingProgress();
        EXPECT_EQ(status->syncingProgressStatus().hasLocalActivity(), row.shows);
        expectStatus(status->determineSyncStatus(), row.expected);
        pass();
        // After an ended pass there is nothing to keep and the value stays false. For the running
        // pass the mark survives this start, so the next pass still shows it.
        EXPECT_EQ(status->syncingProgressStatus().hasLocalActivity(), row.shows) << "kept for the next pass start";
    }
}

// Stage sequences of the transfer managers and the status they give while a
// loop pass runs: counts are transfers, a transfer scheduled while none of
// its direction is in flight is held back until one starts.
TEST_F(SyncTaskStatusTest, TransferStagesGiveTheirProgress)
{
    using Op = std::pair<Source, Stage>;
    constexpr auto down = Source::download;
    constexpr auto up = Source::upload;
    // The expected counts come as total and completed for each direction, so {3, 0} means three
    // transfers of which none has ended.
    struct Row {
        std::string name;
        std::vector<Op> ops;
        bool passAfter; // a pass start after the stages (clears the activity)
        ExpectedStatus expected;
        Progress download; // total, completed (syncing and finishing only)
        Progress upload;
    };
    // A held-back transfer adds nothing to the total until one of its direction starts: three
    // scheduled downloads count 0, and the first start brings them in together as 3. A failure
    // takes its transfer out again, so a lone failed upload leaves only its activity, which shows
    // as comparing.
    const std::vector<Row> rows{
        {"scheduled while idle is held back", {{down, Stage::scheduled}}, false, {StatusKind::comparing, false}, {}, {}},
        {"it becomes visible when it starts",
         {{down, Stage::scheduled}, {down, Stage::started}}, false, {StatusKind::syncing, true}, {1, 0}, {}},
        {"held-back transfers join when one starts",
         {{down, Stage::scheduled}, {down, Stage::scheduled}, {down, Stage::scheduled}, {down, Stage::started}},
         false, {StatusKind::syncing, true}, {3, 0}, {}},
        {"succeeded: still syncing while active",
         {{down, Stage::scheduled}, {down, Stage::started}, {down, Stage::succeeded}},
         false, {StatusKind::syncing, true}, {1, 1}, {}},
        {"succeeded, then a pass starts: finishing",
         {{down, Stage::scheduled}, {down, Stage::started}, {down, Stage::succeeded}},
         true, {StatusKind::finishing}, {1, 1}, {}},
        {"one of two still running after a pass start: syncing without activity",
         {{up, Stage::scheduled}, {up, Stage::scheduled}, {up, Stage::started}, {up, Stage::started},
          {up, Stage::succeeded}},
         true, {StatusKind::syncing, false}, {}, {2, 1}},
        {"scheduled then unscheduled leaves nothing",
         {{down, Stage::scheduled}, {down, Stage::unscheduled}}, true, {StatusKind::comparing, false}, {}, {}},
        {"a failed transfer leaves the total", {{up, Stage::scheduled}, {up, Stage::started}, {up, Stage::failed}},
         false, {StatusKind::comparing, true}, {}, {}},
        {"both directions",
         {{up, Stage::scheduled}, {up, Stage::started}, {down, Stage::scheduled}, {down, Stage::started},
          {down, Stage::succeeded}},
         false, {StatusKind::syncing, true}, {1, 1}, {1, 0}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        rebuild();
        openGates();
        pass();
        for (const auto& [source, taskStage] : row.ops) {
            status->updateTaskProgress(source, taskStage);
        }
        if (row.passAfter) {
            // With two uploads started and one done this clears the activity but not the transfer
            // in flight: the status stays syncing with 1 of 2 and the flag turns false. With a
            // single finished download it turns into finishing.
            pass();
        }
        const auto determined = status->determineSyncStatus();
        expectStatus(determined, row.expected);
        // Other kinds are skipped here, since the table gives expected counts only for these two.
        if (determined.kind() == StatusKind::syncing || determined.kind() == StatusKind::finishing) {
            ASSERT_TRUE(determined.downloadProgress() && determined.uploadProgress());
            EXPECT_EQ(determined.downloadProgress()->totalUnitCount, row.download.totalUnitCount);
            EXPECT_EQ(determined.downloadProgress()->completedUnitCount, row.download.completedUnitCount);
            EXPECT_EQ(determined.uploadProgress()->totalUnitCount, row.upload.totalUnitCount);
            EXPECT_EQ(determined.uploadProgress()->completedUnitCount, row.upload.completedUnitCount);
        }
    }
}

// The overall status is built from the progress as last computed, not from the live counts. A
// reset therefore stays invisible until some event recomputes the progress.
TEST_F(SyncTaskStatusTest, AResetShowsOnlyWithTheNextReportAndSyncingValuesChangeWithEachRecomputation)
{
    openGates();
    pass();
    stages(Source::download, {Stage::scheduled, Stage::started});
    const auto before = status->determineSyncStatus();
    ASSERT_EQ(before.kind(), StatusKind::syncing);
    // Equality covers the progress objects too, so this would fail if determining the status made
    // new ones each time.
    EXPECT_EQ(status->determineSyncStatus(), before) << "no recomputation in between: the same progress objects";

    status->resetDownloads();
    EXPECT_EQ(status->determineSyncStatus(), before) << "a reset alone reports nothing";
    // Recomputes after the reset: the download is gone from the counts, while the activity its
    // start marked is still there, which leaves comparing with the flag set.
    status->hashCalculationStateChanged();
    expectStatus(status->determineSyncStatus(), {StatusKind::comparing, true});
}

// Writes from another thread determine their status at once but deliver it through the main queue.
// The order and the values therefore have to survive the wait.
TEST_F(SyncTaskStatusTest, ReportsFromOtherThreadsArriveOnTheMainThreadInOrderWithTheirValues)
{
    openGates();
    pass();
    settle();
    delegate->statuses.clear();
    // Joined right away: the reports have been posted by then, and the main thread, blocked in the
    // join, cannot have delivered one.
    std::thread([&] {
        stages(Source::download, {Stage::scheduled, Stage::started, Stage::succeeded});
        status->updateInternalStatus(InternalSyncStatus::synced(), subscriptionA);
    }).join();
    EXPECT_TRUE(delegate->statuses.empty()) << "nothing is delivered before the main queue runs";
    settle();
    EXPECT_TRUE(delegate->allOnMain);
    // Scheduled alone is held back and gives comparing, started gives syncing with 0 of 1, and
    // succeeded gives syncing with 1 of 1 because activity is still marked. The synced result
    // reports twice, once for the recomputed progress and once to close the write.
    ASSERT_EQ(delegate->kinds(),
              (std::vector<std::string_view>{"comparing", "syncing", "syncing", "synced", "synced"}));
    // Each value as determined when it was posted, not when it arrived.
    EXPECT_EQ(delegate->statuses[1].downloadProgress()->completedUnitCount, 0);
    EXPECT_EQ(delegate->statuses[2].downloadProgress()->completedUnitCount, 1);

    // Called on the main thread, so the final offline report is there without a settle.
    status->disconnectStatusDelegate();
    EXPECT_EQ(delegate->statuses.back().kind(), StatusKind::offline) << "the last status of an engine is offline";
    const auto count = delegate->statuses.size();
    // One write on the main thread and one from another thread, so both the direct and the posted
    // way of reporting are shown to be silent now.
    status->setSetupStatus(SetupStatus::done);
    std::thread([&] { status->localActivityDetected(); }).join();
    settle();
    EXPECT_EQ(delegate->statuses.size(), count) << "a disconnected delegate hears nothing more";
}

// A quiet period begins each time a reported status is `synced` where the
// one reported before was not; a repeated `synced` report belongs to the
// same period.
TEST_F(SyncTaskStatusTest, AQuietPeriodBeginsEachTimeTheReportedStatusBecomesSynced)
{
    // The steps run one after another on the same status, without a rebuild. Their order is part
    // of the test, and a step put in between shifts the period numbers after it.
    struct Step {
        std::string name;
        std::function<void(SyncTaskStatusTest&)> act;
        // Empty means that no quiet period is under way after the step.
        std::optional<std::uint64_t> period;
    };
    const auto synced = [](SyncTaskStatusTest& test) {
        test.status->updateInternalStatus(InternalSyncStatus::synced(), subscriptionA);
    };
    const std::vector<Step> steps{
        {"set-up done, no pass yet", [](SyncTaskStatusTest& test) { test.openGates(); }, std::nullopt},
        {"a pass runs", [](SyncTaskStatusTest& test) { test.pass(); }, std::nullopt},
        {"the pass synced", synced, 1},
        {"synced reported again", synced, 1},
        {"a transfer under way after the pass", [](SyncTaskStatusTest& test) {
             test.stages(Source::download, {Stage::scheduled, Stage::started});
         }, std::nullopt},
        // The status shows the transfer (syncing, then finishing) until the
        // next pass ends.
        {"the transfer ended", [](SyncTaskStatusTest& test) { test.stages(Source::download, {Stage::succeeded}); },
         std::nullopt},
        {"the next pass", [](SyncTaskStatusTest& test) { test.pass(); }, std::nullopt},
        {"the next pass synced", synced, 2},
        {"an error", [](SyncTaskStatusTest& test) {
             test.status->updateInternalStatus(InternalSyncStatus::error(SyncError::Kind::rootDirectoryNotFound),
                                               subscriptionA);
         }, std::nullopt},
        {"synced after the error", synced, 3},
        {"the host lets the engine go", [](SyncTaskStatusTest& test) { test.status->disconnectStatusDelegate(); },
         std::nullopt},
    };
    std::vector<std::uint64_t> observed;
    // The observer has to be called within the step itself, since the list is compared right
    // afterwards without running the main queue.
    status->setQuietObserver([&](std::uint64_t period) { observed.push_back(period); });
    std::vector<std::uint64_t> expectedObserved;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        // Read before the step to tell a period that begins from one that goes on. Going from none
        // to 1 expects a call; synced reported again stays at 1 and expects none.
        const auto before = status->quietPeriod();
        step.act(*this);
        EXPECT_EQ(status->quietPeriod(), step.period);
        if (step.period && step.period != before) {
            expectedObserved.push_back(*step.period);
        }
        // Compared after each step, so a surplus call is blamed on the step that caused it. Over
        // the whole run the list grows to 1, 2, 3, and a number is not used again after the period
        // has ended.
        EXPECT_EQ(observed, expectedObserved);
    }
}

/// A task status wired to a memory release over the fixture's database, and
/// a way to wait for the release of a period.
class QuietMemoryReleaseTest : public SyncTaskStatusTest {
public:
    // Each test picks its own delay, so this is not part of construction. The handler is in place
    // before the gates open, and no period can be released before it listens.
    void make(std::chrono::milliseconds delay)
    {
        release = QuietMemoryRelease::make(status, persistence->databasePool(), delay);
        release->setReleasedHandler([this](std::uint64_t period) {
            // The list is reached from the handler and from the test, so both sides take this
            // lock.
            std::lock_guard lock(mutex);
            released.push_back(period);
        });
        openGates();
    }
    // Stops the release while the mutex and the list still exist. Members go in reverse order, so
    // both would be destroyed before `release`, whose handler uses them.
    ~QuietMemoryReleaseTest() override
    {
        // Empty when a test has already let the release go, as the one about stopping does.
        if (release) {
            release->stop();
        }
    }
    // Ends the pass as synced. This begins a new period only if the status reported before was
    // something else, so tests call pass() in between to get the next number.
    void quiet() { status->updateInternalStatus(InternalSyncStatus::synced(), subscriptionA); }
    // Waits for exactly this period as the last one released. Asking for an earlier period than
    // the last would run into the 20 s limit and return false.
    bool waitForReleaseOf(std::uint64_t period)
    {
        return platform::RunLoop::main().runUntil([&] { return release->lastReleasedPeriod() == period; }, 20s);
    }
    std::vector<std::uint64_t> releasedPeriods()
    {
        std::lock_guard lock(mutex);
        return released;
    }
    /// What a read of the engine's database sees: its tables and indexes.
    std::vector<std::string> schemaNames()
    {
        // Goes through the same pool that the release works on, so it would show if the database
        // could no longer be read or had lost its content.
        auto read = persistence->databasePool()->read([](platform::Database& db) {
            std::vector<std::string> names;
            for (const auto& row : db.fetchAll("SELECT name FROM sqlite_master ORDER BY name")) {
                names.push_back(row.get<std::string>(0));
            }
            return names;
        });
        EXPECT_TRUE(read.has_value());
        return read.value_or(std::vector<std::string>{});
    }

    std::shared_ptr<QuietMemoryRelease> release;
    std::mutex mutex;
    std::vector<std::uint64_t> released;
};

TEST_F(QuietMemoryReleaseTest, EachQuietPeriodReleasesOnceAndTheDatabaseReadsTheSameAfterwards)
{
    make(0ms);
    // Taken before the first release as the state to compare with. It must not be empty, or two
    // failed reads would count as equal.
    const auto schema = schemaNames();
    ASSERT_FALSE(schema.empty());
    pass();
    quiet();
    ASSERT_TRUE(waitForReleaseOf(1));
    EXPECT_EQ(schemaNames(), schema);

    // A repeated report of the same period adds no release: the next
    // period's release, queued after anything the repeat could have queued,
    // is the second.
    quiet();
    // A pass takes the status away from synced, so the next result opens period 2 instead of
    // repeating period 1.
    pass();
    quiet();
    ASSERT_TRUE(waitForReleaseOf(2));
    // The list shows which periods were released, the count below shows that no release ran
    // without being listed.
    EXPECT_EQ(releasedPeriods(), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(release->releaseCount(), 2U);
    EXPECT_EQ(schemaNames(), schema);
}

TEST_F(QuietMemoryReleaseTest, APeriodThatEndsBeforeItsDelayReleasesNothing)
{
    // The three reports take microseconds, far less than the delay; the first
    // period's release, when its delay has passed, finds the second period
    // under way and leaves it to that period's own release.
    make(1000ms);
    pass();
    quiet();
    pass();
    quiet();
    ASSERT_TRUE(waitForReleaseOf(2));
    EXPECT_EQ(releasedPeriods(), (std::vector<std::uint64_t>{2}));
}

// Stopping cuts the release off from the status, which goes on counting: period 2 begins and
// nothing is released for it.
TEST_F(QuietMemoryReleaseTest, NoReleaseStartsOnceStopped)
{
    make(0ms);
    pass();
    quiet();
    // One release is let through first, so the missing second one is due to the stop and not to a
    // release that never worked.
    ASSERT_TRUE(waitForReleaseOf(1));
    release->stop();
    pass();
    quiet();
    // Stopping let go of the status's observer: the new period reaches no one.
    EXPECT_EQ(status->quietPeriod(), 2U);
    // Lets the object go before the list is read, so that a release caused by its destruction
    // would be seen as well.
    release.reset();
    EXPECT_EQ(releasedPeriods(), (std::vector<std::uint64_t>{1}));
}

// What is left after the download must be more than the minimum, equal is not enough: 1500 free
// less 500 leaves 1000 and fails, 1501 leaves 1001 and passes.
TEST_F(SyncTaskStatusTest, FreeSpaceMustLeaveMoreThanTheMinimum)
{
    constexpr std::int64_t minimum = 1000;
    const auto space = std::make_shared<platform::ManualFreeSpace>();
    // Takes its capacity from the hand-set source, so the rows do not depend on the machine's
    // disk.
    const SyncTaskStatus withSpace(minimum, root, delegate, gatherer, space);
    constexpr auto largest = std::numeric_limits<std::int64_t>::max();
    struct Row {
        std::optional<std::int64_t> capacity; // none: the read fails
        std::int64_t size;
        bool enough;
    };
    // The rows at the ends of the range guard the arithmetic. The largest value less its own
    // negative would overflow a signed 64-bit number, and the answer has to be no; a failed read
    // also counts as not enough.
    const std::vector<Row> rows{
        {minimum + 500, 500, false}, // exactly 0 left over
        {minimum + 501, 500, true},
        {minimum, 0, false},
        {minimum + 1, 0, true},
        {0, 0, false},
        {std::nullopt, 0, false},
        {largest, largest, false}, // no overflow into "enough"
        {largest, -largest, false},
        {largest, 1, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.capacity ? std::to_string(*row.capacity) + " - " + std::to_string(row.size) : "failing");
        if (row.capacity) {
            space->setCapacity(*row.capacity);
        } else {
            space->setFailing();
        }
        EXPECT_EQ(withSpace.hasEnoughLocalSpaceToDownloadFile(row.size), row.enough);
        // Asking for the loop is the same as asking for a file of 0 bytes, so such rows check both
        // methods against one expectation.
        if (row.size == 0) {
            EXPECT_EQ(withSpace.hasEnoughLocalSpaceForSyncLoop(), row.enough);
        }
    }

    // As wired by default: the volume of the sync root.
    EXPECT_TRUE(status->hasEnoughLocalSpaceForSyncLoop());
    // With the largest possible number as the minimum no volume can have more than that free, so
    // the answer is no on whatever machine runs the test.
    const SyncTaskStatus needingEverything(largest, root, delegate, gatherer);
    EXPECT_FALSE(needingEverything.hasEnoughLocalSpaceForSyncLoop());
}


/// The sync root holds Docs (linked to the server directory "r-docs", which
/// has a file "N.bin" waiting to be downloaded), Fresh (never uploaded),
/// Docs/a.txt and Docs/gone.txt (about to leave the database).
class OutdatedErrorsTest : public SyncTaskStatusTest {
protected:
    OutdatedErrorsTest()
    {
        fs::create_directories(root / "Fresh");
        // The files have to be on disk before the loop below stores them, as their identifiers are
        // taken from the items at these paths.
        testing::writeFile(root / "Docs" / "a.txt", "a");
        testing::writeFile(root / "Docs" / "gone.txt", "g");
        for (const char* path : {"Docs", "Fresh", "Docs/a.txt", "Docs/gone.txt"}) {
            store(root / path);
        }
        const auto when = common::Date(std::chrono::seconds(1'600'000'000));
        RemoteDirectoryContainer docs(RemoteItem(ItemIdentifier("r-docs"), std::nullopt, "Docs", std::nullopt,
                                                 ItemType::directory, std::nullopt, when, PendingTransfer::none, true),
                                      nullptr, nullptr);
        // Ties the server directory to the identifier of the local Docs folder. Fresh gets no such
        // tie, and one of the cases depends on it.
        EXPECT_TRUE(persistence->persist(docs, id("Docs")));
        // N.bin exists only as a server record below "r-docs" and not on disk, so an error about
        // it can be recorded only on its folder.
        EXPECT_TRUE(persistence->databasePool()->write([&](platform::Database& db) {
            RemoteFileContainer(RemoteItem(ItemIdentifier("r-n"), ItemIdentifier("r-docs"), "N.bin", std::nullopt,
                                           ItemType::file, 10, when, PendingTransfer::download, true),
                                nullptr, nullptr)
                .persist(db);
        }));
    }

    // A failed assertion leaves only this helper, and the constructor carries on with the next
    // path; the path is printed to tell them apart.
    void store(const fs::path& url) { ASSERT_TRUE(testing::storeLocalItem(*persistence, root, url)) << url; }
    // Needs an item on disk at the path, since the result is dereferenced unchecked.
    ItemIdentifier id(const char* path) { return *LocalItem::localIdentifier(root / path); }

    /// "<error kind> <category> <path>" of every gathered error, sorted.
    std::vector<std::string> gathered()
    {
        std::vector<std::string> lines;
        for (const auto& error : gatherer->allErrors()) {
            // The category is printed as its number, and the expected lines below read 0 for loop,
            // 1 for upload and 2 for download. A missing path shows as a dash, and an error that
            // belongs to no item says so at the end.
            lines.push_back(std::string(toString(error.syncError().kind())) + " " +
                            std::to_string(static_cast<int>(error.syncErrorCategory())) + " " +
                            error.rootRelativePath().value_or("-") +
                            (error.localIdentifierString() ? "" : " (no item)"));
        }
        // Sorted, so the comparison does not depend on the order in which the gatherer returns its
        // errors.
        std::ranges::sort(lines);
        return lines;
    }
};

// Seven errors are gathered, two of them for an item that then leaves the database. The first
// cleanup removes those two, the second only the error of the file that stopped waiting. What
// cannot be judged by a file stays.
TEST_F(OutdatedErrorsTest, RemovesErrorsOfVanishedItemsAndOfDownloadsNoLongerPending)
{
    using Category = SyncErrorCategory;
    // The error names the file by its path while it is recorded on the folder, so the path is the
    // only thing that leads a cleanup to the right file.
    const auto docsFile = [&](const char* name) {
        return SyncError(SyncError::Kind::insufficientLocalStorage, root / "Docs" / name);
    };
    gatherer->addError(SyncError::Kind::insufficientRemoteStorage, id("Docs/a.txt"), Category::upload);
    gatherer->addError(docsFile("N.bin"), id("Docs"), Category::download);
    gatherer->addError(SyncError::Kind::itemIsReadonlyOnRemote, id("Docs"), Category::download); // no URL
    gatherer->addError(SyncError(SyncError::Kind::insufficientLocalStorage, root / "Fresh" / "x.bin"), id("Fresh"),
                       Category::download); // a directory without server identifier
    gatherer->addError(SyncError::Kind::rootDirectoryNotFound, std::nullopt, Category::loop);
    gatherer->addError(SyncError::Kind::insufficientRemoteStorage, id("Docs/gone.txt"), Category::upload);
    gatherer->addError(SyncError::Kind::tooManyRepeatedUploads, id("Docs/gone.txt"), Category::loop);
    ASSERT_EQ(gatherer->allErrors().size(), 7u);
    // The same item has one error in the upload and one in the loop category, and both are found
    // by the one identifier.
    EXPECT_EQ(status->errorContainers(id("Docs/gone.txt")).size(), 2u);
    EXPECT_TRUE(status->hasError(id("Docs")));
    EXPECT_FALSE(status->hasError(ItemIdentifier("no-such-item")));
    EXPECT_TRUE(status->errorContainers(ItemIdentifier("no-such-item")).empty());

    // The item leaves the database only. The file is still on disk, which is why its identifier
    // can be asked for again after the cleanup.
    ASSERT_TRUE(persistence->deleteLocalItem(id("Docs/gone.txt"), false));
    status->cleanupOutdatedErrors(*persistence);
    const std::vector<std::string> remaining{
        "insufficientLocalStorage 2 /Docs/N.bin",
        "insufficientLocalStorage 2 /Fresh/x.bin",
        "insufficientRemoteStorage 1 /Docs/a.txt",
        "itemIsReadonlyOnRemote 2 /Docs",
        "rootDirectoryNotFound 0 / (no item)",
    };
    EXPECT_EQ(gathered(), remaining) << "the vanished item's errors go, in each of its categories";
    EXPECT_FALSE(status->hasError(id("Docs/gone.txt")));

    // The file is no longer waiting to be downloaded: its error on the
    // directory is outdated.
    ASSERT_TRUE(persistence->updatePendingTransfer(PendingTransfer::none, ItemIdentifier("r-n")));
    status->cleanupOutdatedErrors(*persistence);
    // Only the first line, N.bin, is gone. The error for Fresh stays although its category is also
    // download, because that folder has no server directory to look the file up in.
    EXPECT_EQ(gathered(), (std::vector<std::string>{remaining[1], remaining[2], remaining[3], remaining[4]}));
    // The one left on Docs is the error without a path: it names no file whose pending state could
    // settle it.
    EXPECT_EQ(status->errorContainers(id("Docs")).size(), 1u);
}

// A folder gathers one download error for each file that could not come
// down: every pass judges each of them by its own file, as the folder's
// files stand at that pass.
TEST_F(OutdatedErrorsTest, EachDownloadErrorOfAFolderIsJudgedByItsFileAtEveryPass)
{
    const auto when = common::Date(std::chrono::seconds(1'600'000'000));
    ASSERT_TRUE(persistence->databasePool()->write([&](platform::Database& db) {
        // Two more files in the same server directory, one waiting for its download and one not,
        // so a single cleanup has to decide differently within one folder.
        for (const auto& [remote, name, pending] : {std::tuple{"r-m", "M.bin", PendingTransfer::download},
                                                    std::tuple{"r-x", "X.bin", PendingTransfer::none}}) {
            RemoteFileContainer(RemoteItem(ItemIdentifier(remote), ItemIdentifier("r-docs"), name, std::nullopt,
                                           ItemType::file, 10, when, pending, true),
                                nullptr, nullptr)
                .persist(db);
        }
    }));
    // N.bin and M.bin wait to be downloaded; X.bin does not, Y.bin is not listed.
    for (const char* name : {"N.bin", "M.bin", "X.bin", "Y.bin"}) {
        // The four errors share folder, category and kind, and only the path tells them apart.
        // Judging the folder as a whole would keep or drop them together.
        gatherer->addError(SyncError(SyncError::Kind::insufficientLocalStorage, root / "Docs" / name), id("Docs"),
                           SyncErrorCategory::download);
    }
    // An item that leaves the database with two records of one category.
    gatherer->addError(SyncError::Kind::insufficientRemoteStorage, id("Docs/gone.txt"), SyncErrorCategory::upload);
    // The second record in the upload category; a cleanup that removed just one record per
    // category would leave it behind.
    gatherer->addError(SyncError::Kind::tooManyRepeatedUploads, id("Docs/gone.txt"), SyncErrorCategory::upload);
    gatherer->addError(SyncError::Kind::tooManyRepeatedUploads, id("Docs/gone.txt"), SyncErrorCategory::loop);
    ASSERT_TRUE(persistence->deleteLocalItem(id("Docs/gone.txt"), false));

    status->cleanupOutdatedErrors(*persistence);
    // X.bin goes because it is not waiting, Y.bin because the folder has no record of it. M.bin
    // and N.bin still wait and keep their errors.
    EXPECT_EQ(gathered(), (std::vector<std::string>{"insufficientLocalStorage 2 /Docs/M.bin",
                                                    "insufficientLocalStorage 2 /Docs/N.bin"}));
    EXPECT_FALSE(status->hasError(id("Docs/gone.txt")));

    // M.bin came down meanwhile: the next pass reads the folder again.
    ASSERT_TRUE(persistence->updatePendingTransfer(PendingTransfer::none, ItemIdentifier("r-m")));
    status->cleanupOutdatedErrors(*persistence);
    // An answer remembered from the first cleanup would still keep M.bin here.
    EXPECT_EQ(gathered(), std::vector<std::string>{"insufficientLocalStorage 2 /Docs/N.bin"});
    // One error is enough for the folder to count as having one, so the mark may go only with the
    // last of them.
    EXPECT_TRUE(status->hasError(id("Docs")));
    ASSERT_TRUE(persistence->updatePendingTransfer(PendingTransfer::none, ItemIdentifier("r-n")));
    status->cleanupOutdatedErrors(*persistence);
    EXPECT_TRUE(gathered().empty());
    EXPECT_FALSE(status->hasError(id("Docs")));
    // The mark kept in the database has to go along with the last error, and not only the gathered
    // list that the two checks above look at.
    EXPECT_FALSE(*persistence->isTherePropagatedError(id("Docs")));
}

} // namespace
} // namespace korvana::sync
