// The sync loop: triggers through each subscription's own debouncer on a
// manual clock, the run's checks and steps (scripted), cancel and low space,
// the process activity, local-hash and remote-noise triggers, and the final
// hash check against the server's hashes of the service emulator.

#include "support/LoopWorld.h"

#include <KorvanaEmulator/HeldAnswer.h>
#include <KorvanaSync/core/InternalSyncStatus.h>
#include <KorvanaSync/core/SyncEvent.h>
#include <KorvanaSync/remote/APIItemWithHash.h>
#include <KorvanaSync/status/ItemSyncStatusObserverable.h>
#include <KorvanaSync/transfers/UnfinishedUpload.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace korvana::sync {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using namespace std::chrono_literals;

// The directory is taken by value and moved in, so literals and identifiers from the emulator both
// work. Passing false for recursive makes a one-level subscription, whose server hash is computed
// from the direct file children instead of the whole tree.
WebSocketSubscription subscription(std::int64_t number, std::string directory, bool recursive = true)
{
    return WebSocketSubscription{number, std::move(directory), recursive};
}

// Drives one SyncTask by hand. A doorbell opens a scripted first step, which stays open until the
// test calls finish with an outcome; success leads on to the second step and the final hash check,
// an error ends the run at once. Tests that look at triggers or decisions therefore finish with an
// unknown error and call processHashes themselves, passing the hashes the check would have
// gathered.
class SyncLoopTest : public LoopWorldFixture {
protected:
    void SetUp() override
    {
        LoopWorldFixture::SetUp();
        task = makeTask();
    }
    void TearDown() override
    {
        // Cancel comes first so that work still queued finds a cancelled task, settle drains that
        // work while the task still exists, and the task goes before the base fixture takes down
        // what it works with.
        task->cancel();
        settle();
        task.reset();
        LoopWorldFixture::TearDown();
    }

    /// Both subscriptions known and their runs ended; then a first check of
    /// `other` (a second channel of the device, not the root) that recorded
    /// the pair and re-armed its loop, whose run ended too.
    void recordPairOfOther(const ItemHash& local, const ItemHash& remote)
    {
        // The order of the two doorbells matters: the first subscription heard becomes the root,
        // so ringing root first keeps `other` an ordinary channel. Both runs are ended, since an
        // open run would turn later requests into a flag instead of a new run.
        ring(root);
        ASSERT_TRUE(first->finish(root, std::unexpected(SyncResolverError::unknown())));
        ring(other);
        ASSERT_TRUE(first->finish(other, std::unexpected(SyncResolverError::unknown())));
        advance(5s);
        // The server's answer f/f matches neither hash passed by the callers, so the check cannot
        // find everything equal. It remembers the pair (local, remote) and asks for a new run,
        // which a later check with the same pair can recognise as no progress.
        task->processHashes(other, local, remote, ItemHash{"f", "f"}, {});
        // Five seconds is the debouncer's delay. Moving the clock that far brings the re-armed run
        // whether it was held back or not, and finish then needs it to be open.
        advance(5s);
        ASSERT_TRUE(first->finish(other, std::unexpected(SyncResolverError::unknown())));
        advance(5s);
    }
    // The default hashes are the same on each call, so ringing one subscription twice without
    // arguments counts as a repeated doorbell and makes a listing of every directory due. Tests
    // for which that matters pass different hashes.
    void ring(const WebSocketSubscription& to, const std::string& content = "c", const std::string& meta = "m")
    {
        task->perform(to, content, meta);
        settle();
    }
    /// Lets the requests already posted reach their debouncers, then moves
    /// the clock.
    void advance(std::chrono::milliseconds by)
    {
        // A request may hop through the main queue twice before it reaches
        // its debouncer (a posted trigger, then the debouncer's own post).
        settle();
        settle();
        settle();
        // The clock moves after the queue is drained, because a request that has not reached its
        // debouncer yet would start its delay from the later time and miss this step. The last
        // settle then carries out what came due.
        clock->advance(by);
        settle();
    }
    std::optional<InternalSyncStatus> internalStatusAfterRun()
    {
        settle();
        return status->internalSyncStatus();
    }

    // Several outcomes can be told apart just by what is logged, so parts of the log messages are
    // fixed by these tests. Matches are against the whole record since the last clear, which is
    // why tests clear it right before a step whose message may already have been logged.
    SyncLogRecorder log;
    std::shared_ptr<SyncTask> task;
    // Nothing marks this subscription as the root except being rung first; a test that rings
    // another one first has that one as its root.
    const WebSocketSubscription root = subscription(1, "root-directory");
    const WebSocketSubscription other = subscription(2, "other-directory");
};

// A restart runs the root subscription, and there is no root until a doorbell has named one. The
// error is returned before a process activity begins, so no activity is left open that no loop end
// would close.
TEST_F(SyncLoopTest, RestartWithoutAnyDoorbellFailsWithSetupFailureAndBeginsNoActivity)
{
    const auto restarted = task->restart();
    ASSERT_FALSE(restarted.has_value());
    EXPECT_EQ(restarted.error().kind(), SyncError::Kind::setupFailure);
    EXPECT_EQ(activity->begins(), 0U);
    EXPECT_FALSE(task->rootSubscription());
}

TEST_F(SyncLoopTest, ADoorbellMakesItsSubscriptionTheRootAndRunsAtOnceThenRestartIsHeldBack)
{
    ring(root, "C1", "M1");
    ASSERT_EQ(task->rootSubscription(), root);
    EXPECT_EQ(task->lastReceivedHashes(root), (ItemHash{"C1", "M1"}));
    // The run started without moving the clock: a quiet debouncer lets the first request through
    // at once and holds back those that follow within five seconds.
    ASSERT_EQ(first->calls().size(), 1U);
    EXPECT_EQ(first->calls()[0].context, SyncContext::firstSync);
    EXPECT_EQ(activity->reasons(), std::vector<std::string>{"Sync started"});
    EXPECT_EQ(status->internalSyncStatus(), InternalSyncStatus::running());

    // A second subscription does not take the root's place.
    ring(other);
    EXPECT_EQ(task->rootSubscription(), root);

    // The open run has to end before the restart. With a step still running the restart would
    // leave a flag for later, and the test would not be measuring the debouncer's delay.
    ASSERT_TRUE(first->finish(root, std::unexpected(SyncResolverError::unknown())));
    ASSERT_TRUE(task->restart().has_value());
    // The restart comes within five seconds of the doorbell's run, so root's count stays 1 here
    // and becomes 2 once the clock has moved.
    settle();
    EXPECT_EQ(first->callCount(root), 1U) << "the restart waits for the debouncer's delay";
    advance(5s);
    EXPECT_EQ(first->callCount(root), 2U);
    EXPECT_EQ(activity->begins(), 1U) << "one activity however many triggers";
}

TEST_F(SyncLoopTest, ARunHeldBackBeforeCancelOnlyLogsAndAfterEnableTheNextDoorbellRuns)
{
    ring(root);
    ASSERT_TRUE(first->finish(root, std::unexpected(SyncResolverError::unknown())));
    ring(root); // held back 5 s
    // Cancel does not take the held-back run out of the debouncer. The run still comes due after
    // five seconds, finds the task cancelled and ends in a log line instead of a first step.
    task->cancel();
    EXPECT_FALSE(activity->isActive());
    EXPECT_FALSE(task->rootSubscription()) << "cancel forgets the received hashes";
    advance(5s);
    EXPECT_EQ(first->callCount(root), 1U);
    EXPECT_TRUE(log.contains("Sync Task canceled. Doing nothing for subscription: root-directory"));

    // The delay has passed by now, so after enabling the doorbell's run starts at once and the
    // count goes from 1 to 2 without moving the clock.
    task->enableTask(true);
    ring(root);
    EXPECT_EQ(first->callCount(root), 2U);
}

TEST_F(SyncLoopTest, RequestsWhileTheFirstStepRunsLeaveOneFlagAndAFailureRearmsExactlyOnce)
{
    ring(root);
    // Traced through: the first doorbell opens run 1, this one comes due at 5 s and the next at 10
    // s. Both find the first step open, so they leave one shared flag instead of two queued runs.
    ring(root); // held back
    advance(5s);
    ring(root);
    advance(5s);
    EXPECT_EQ(first->callCount(root), 1U);
    EXPECT_TRUE(task->hasCallWhileRunning(root));

    // The flag belongs to the step still open, which a cancel does not end. If cancel cleared it,
    // the requests made meanwhile would be lost when that step finishes after the task is enabled
    // again.
    task->cancel();
    task->enableTask(true);
    EXPECT_TRUE(task->hasCallWhileRunning(root)) << "cancel keeps the requests made while a step ran";

    // The failure takes the flag, stops the internal status and re-arms the loop through the
    // debouncer. Two requests were flagged but one run follows, as the later ten seconds without a
    // third call show.
    ASSERT_TRUE(first->finish(root, std::unexpected(SyncResolverError::notFoundOnAPI())));
    settle();
    EXPECT_FALSE(task->hasCallWhileRunning(root));
    EXPECT_EQ(status->internalSyncStatus(), InternalSyncStatus::stopped());
    EXPECT_EQ(first->callCount(root), 1U) << "the re-armed run waits for the debouncer";
    advance(5s);
    EXPECT_EQ(first->callCount(root), 2U);
    advance(10s);
    EXPECT_EQ(first->callCount(root), 2U) << "exactly one new run";
}

TEST_F(SyncLoopTest, ARunRequestedAsTheFirstStepTurnsReadyWaitsForTheRunInsteadOfStartingAnother)
{
    ring(root);
    ASSERT_EQ(first->callCount(root), 1U);
    // The callback runs inside finish, in the gap where the step no longer reports running but the
    // loop has not yet moved on. A loop that asked just whether the first step is running would
    // start a second one here; it has to regard the whole run as busy until the second step takes
    // over.
    ASSERT_TRUE(first->finish(root, {}, [&] {
        // The step reports ready; its completion has not reached the loop yet.
        ring(root, "C2", "M2");
        advance(5s);
    }));
    settle();
    EXPECT_EQ(first->callCount(root), 1U) << "no second first step for the subscription";
    EXPECT_TRUE(second->isOpen()) << "the run went on to its second step";
    EXPECT_TRUE(task->hasCallWhileRunning(root)) << "the request waits for the run";
}

TEST_F(SyncLoopTest, AFirstStepRefusedAsAlreadyRunningLeavesTheInternalStatus)
{
    ring(root);
    ASSERT_EQ(status->internalSyncStatus(), InternalSyncStatus::running());
    // Being refused as already running means that another first step is at work, so the running
    // status is still right. Other errors differ: a run ended by notFoundOnAPI turns the status to
    // stopped.
    ASSERT_TRUE(first->finish(root, std::unexpected(SyncResolverError::alreadyRunning())));
    settle();
    EXPECT_EQ(status->internalSyncStatus(), InternalSyncStatus::running());
    EXPECT_TRUE(log.contains("First sync task failed for"));
}

TEST_F(SyncLoopTest, AFailedSecondStepStillCleansErrorsAndStartsTheFinalHashCheck)
{
    // One ongoing request has two identifiers, local and remote. Both must reach the second step
    // as items to skip, or the step could act on an item whose own request is still changing it.
    world->registry->registerOngoingRequest(ItemIdentifier("local-in-flight"), ItemIdentifier("remote-in-flight"));
    ring(root);
    ASSERT_TRUE(first->finish(root));
    settle();
    ASSERT_EQ(second->runCount(), 1U);
    EXPECT_EQ(second->skips()[0], (std::set<ItemIdentifier>{ItemIdentifier("local-in-flight"),
                                                             ItemIdentifier("remote-in-flight")}));
    // The failure must not end the loop early: the final check still has to compare hashes, since
    // it decides whether another run is needed.
    ASSERT_TRUE(second->finish(std::unexpected(SyncResolverError::unknown())));
    // The check asks the server emulator, whose answer does not depend on the manual clock, so the
    // test pumps until the log line shows up instead of advancing the time.
    ASSERT_TRUE(pumpUntil([&] { return log.contains("Caught error while checking hashes"); }));
    EXPECT_TRUE(log.contains("Starting hash check for subscribtion"));
    EXPECT_TRUE(log.contains("Got error while trying to get hashes at the end of sync loop: "));
}

TEST_F(SyncLoopTest, RemoteNoiseOverRestartsOnlyWhenSyncMayRunAndARequestWaitedForSilence)
{
    struct Case {
        std::string name;
        std::function<void(SyncTaskStatus&)> arrange;
        bool waitingRequest;
        bool runs;
    };
    // Each of the first three cases blocks the run through one status while a request waits; the
    // fourth leaves the statuses open but has no waiting request. The last meets both conditions
    // and is the one that runs.
    const std::vector<Case> cases{
        {"paused", [](auto& s) { s.setUserInitiatedSyncStatus(UserInitiatedSyncStatus::paused); }, true, false},
        {"offline", [](auto& s) { s.setConnectionSyncStatus(ConnectionSyncStatus::offline); }, true, false},
        {"preparing", [](auto& s) { s.setPreparingSyncStatus(PreparingSyncStatus::inProgress); }, true, false},
        {"no waiting request", [](auto&) {}, false, false},
        {"comparing with a waiting request", [](auto&) {}, true, true},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // The status object is shared by the cases, so all three parts are set back before each
        // one. Otherwise the pause of the first case would also explain why the second does not
        // run.
        status->setUserInitiatedSyncStatus(UserInitiatedSyncStatus::enabled);
        status->setConnectionSyncStatus(ConnectionSyncStatus::online);
        status->setPreparingSyncStatus(PreparingSyncStatus::stopped);
        // A new task brings a debouncer that has not fired yet, so the doorbell below starts its
        // run at once in each case.
        task = makeTask();
        ring(root);
        ASSERT_TRUE(first->finish(root, std::unexpected(SyncResolverError::unknown())));
        settle();
        if (testCase.waitingRequest) {
            world->registry->updateOngoingRequestToWaitingForRemoteSilence(ItemIdentifier("l"), std::nullopt);
        }
        testCase.arrange(*status);
        const auto before = first->callCount(root);
        task->remoteNoiseIsOver();
        advance(5s);
        EXPECT_EQ(first->callCount(root), before + (testCase.runs ? 1U : 0U));
        // The waiting request is removed when its run starts and kept when the run is refused, so
        // that the next end of noise can try again. For "paused" that gives true && !false, still
        // registered; for the last case true && !true, gone.
        EXPECT_EQ(world->registry->hasOngoingRequest(ItemIdentifier("l")), testCase.waitingRequest && !testCase.runs);
        world->registry->removeOngoingRequest(ItemIdentifier("l"), std::nullopt);
        // The result is not asserted because a run is open just in the case that started one. The
        // request is removed for the same reason: neither may reach the next case.
        first->finish(root, std::unexpected(SyncResolverError::unknown()));
        task->cancel();
        settle();
    }
}

TEST_F(SyncLoopTest, LowLocalSpaceCancelsReportsTheEventAndLaterDoorbellsOnlyLogUntilEnabled)
{
    // With no capacity the space check fails before the first step is called, so the run ends in a
    // cancel with no step to finish.
    freeSpace->setCapacity(0);
    ring(root);
    EXPECT_TRUE(first->calls().empty());
    EXPECT_TRUE(task->isCanceled());
    EXPECT_EQ(status->internalSyncStatus(),
              InternalSyncStatus::error(SyncError(SyncError::Kind::insufficientLocalStorage)));
    const auto events = statusDelegate->events();
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].kind(), SyncEvent::Kind::minimumFreeSpaceReached);
    EXPECT_FALSE(activity->isActive());

    // Getting space back does not undo the cancel. The shift is done on a 64-bit value because
    // shifting a 32-bit int by 40 is undefined.
    freeSpace->setCapacity(std::int64_t{1} << 40);
    ring(root, "C2", "M2");
    EXPECT_EQ(task->lastReceivedHashes(root), (ItemHash{"C2", "M2"}));
    // A cancelled task still records the doorbell's hashes and begins an activity; the cancel is
    // noticed later, when the run comes due. The new activity is thus no sign that a step will
    // start.
    EXPECT_TRUE(activity->isActive());
    advance(5s);
    EXPECT_TRUE(first->calls().empty());
    EXPECT_TRUE(log.contains("Sync Task canceled. Doing nothing for subscription: root-directory"));

    task->enableTask(true);
    ring(root);
    advance(5s);
    EXPECT_EQ(first->callCount(root), 1U);
}

TEST_F(SyncLoopTest, TheActivityOutlivesALoopEndWhileATransferRunsUnlessCancelled)
{
    // Passing this one value as local, remote and server hash makes each check below end in sync,
    // which is where the loop tries to end the activity. The transfer flags are then the one thing
    // that differs between the checks.
    const ItemHash same{"1111111111111111111111111111111111111111", "2222222222222222222222222222222222222222"};
    uploader->uploading = true;
    ring(root);
    task->processHashes(root, same, same, same, {});
    EXPECT_TRUE(activity->isActive()) << "an upload still runs";
    uploader->uploading = false;
    downloader->downloading = true;
    task->processHashes(root, same, same, same, {});
    EXPECT_TRUE(activity->isActive()) << "a download still runs";
    // Cancel does not ask the uploader or downloader, so it ends the activity even with the
    // download flag still set. A loop end has to ask, because the process must stay active until
    // the transfer is done.
    task->cancel();
    EXPECT_FALSE(activity->isActive()) << "cancel ends it whatever runs";
    EXPECT_EQ(activity->begins(), 1U);
    EXPECT_EQ(activity->ends(), 1U);

    task->enableTask(true);
    downloader->downloading = false;
    // The run opened at the start of the test was not finished, so this doorbell starts no step.
    // It still begins the second activity, since an activity begins with the trigger and not with
    // the step.
    ring(root);
    task->processHashes(root, same, same, same, {});
    EXPECT_FALSE(activity->isActive()) << "in sync with nothing transferring";
    EXPECT_EQ(activity->begins(), 2U);
}

TEST_F(SyncLoopTest, LocalHashCalculationStartsARunOnlyWhenTheDirectoryHashesChanged)
{
    const auto directory = serverDirectory("Docs");
    ASSERT_TRUE(directory);
    // The subscription uses the identifier the emulator gave the folder, so that the directory
    // hashes stored later for Docs are found as this subscription's own.
    const WebSocketSubscription home = subscription(4, directory->remoteIdentifier());
    ring(home);
    ASSERT_TRUE(first->finish(home, std::unexpected(SyncResolverError::unknown())));
    advance(5s);

    // A live local file without a content hash: nothing starts.
    {
        std::ofstream(world->root / "pending.txt") << "x";
        world->storeLocal(world->root / "pending.txt");
    }
    // One live file without a hash means that the directory's hashes are not final. Starting now
    // would act on an incomplete sum, so the count stays 1 even after the delay.
    task->hashUpdaterDidFinishAllHashCalculation();
    advance(5s);
    EXPECT_EQ(first->callCount(home), 1U);
    // The record is deleted so that it no longer blocks the next call. What remains is the other
    // special case, a folder with no stored directory hashes.
    ASSERT_TRUE(world->persistence->deleteLocalItem(world->id(world->root / "pending.txt"), false));

    // The folder has no stored hashes yet: a run starts, the doorbell's hashes stay.
    task->hashUpdaterDidFinishAllHashCalculation();
    advance(5s);
    EXPECT_EQ(first->callCount(home), 2U);
    // With nothing stored there is nothing to take over, so the hashes of the doorbell stay as the
    // last received ones.
    EXPECT_EQ(task->lastReceivedHashes(home), (ItemHash{"c", "m"}));
    ASSERT_TRUE(first->finish(home, std::unexpected(SyncResolverError::unknown())));
    advance(5s);

    // With stored hashes: one run, then "did not change".
    const ItemHash stored{"2222222222222222222222222222222222222222", "3333333333333333333333333333333333333333"};
    storeDirectoryHashes(world->root / "Docs", *directory, stored, stored);
    task->hashUpdaterDidFinishAllHashCalculation();
    // Moving the clock by zero just drains the queue. The debouncer is quiet after the earlier
    // advance, so the run must start without any delay.
    advance(0s);
    EXPECT_EQ(first->callCount(home), 3U);
    EXPECT_EQ(task->lastReceivedHashes(home), stored);
    // The stored local and remote hashes are kept as a pair. The next call finds the same pair and
    // starts nothing, which keeps a run whose hash work changes nothing from triggering itself
    // without end.
    EXPECT_EQ(task->lastReceivedHashesLocally(), (ItemHashPair{stored, stored}));
    ASSERT_TRUE(first->finish(home, std::unexpected(SyncResolverError::unknown())));
    advance(5s);
    task->hashUpdaterDidFinishAllHashCalculation();
    advance(5s);
    EXPECT_EQ(first->callCount(home), 3U);
    EXPECT_TRUE(log.contains("Not triggering loop from local action: hashes did not change"));
}

TEST_F(SyncLoopTest, ADoorbellRepeatingTheLastOneListsEveryDirectoryUntilSuchARunSucceeds)
{
    // Collects the scope of each first step so far, in call order, so that back() is the scope of
    // the latest run.
    const auto scopes = [&] {
        std::vector<BrowseScope> seen;
        for (const auto& call : first->calls()) {
            seen.push_back(call.scope);
        }
        return seen;
    };
    using enum BrowseScope;
    // C1/M1 followed by C2/M1 differs in one half, which is enough to count as a new doorbell:
    // both runs list just the changed directories.
    ring(root, "C1", "M1");
    ASSERT_TRUE(first->finish(root, std::unexpected(SyncResolverError::unknown())));
    ring(root, "C2", "M1");
    advance(5s);
    ASSERT_TRUE(first->finish(root, std::unexpected(SyncResolverError::unknown())));
    EXPECT_EQ(scopes(), (std::vector{changedDirectories, changedDirectories}));

    // The same hashes again: a change they cannot show. Hashes recorded after
    // a local hash calculation are not a doorbell's and do not count.
    ring(root, "C2", "M1");
    advance(5s);
    EXPECT_EQ(scopes().size(), 3U);
    EXPECT_EQ(scopes().back(), everyDirectory);
    EXPECT_FALSE(task->listsEveryDirectoryNext(other));
    // A run of that scope that fails leaves the request for the next run.
    ASSERT_TRUE(first->finish(root, std::unexpected(SyncResolverError::offline())));
    settle();
    EXPECT_TRUE(task->listsEveryDirectoryNext(root));
    // These hashes are new, so the doorbell alone would ask for changed directories. The run still
    // lists every directory because the earlier listing failed and is still due.
    ring(root, "C3", "M1");
    advance(5s);
    EXPECT_EQ(scopes().back(), everyDirectory);
    // The success of the first step already clears the request, before the second step or the
    // final check has ended, since the listing itself is complete by then.
    ASSERT_TRUE(first->finish(root));
    settle();
    EXPECT_FALSE(task->listsEveryDirectoryNext(root)) << "done once it succeeded";
    ASSERT_TRUE(second->finish());
    settle();

    // Cancel forgets the doorbells heard: the first one after it is new.
    task->cancel();
    task->enableTask(true);
    ring(root, "C3", "M1");
    // C3/M1 was also the last doorbell before the cancel. With that memory gone it counts as the
    // first one heard, so no full listing is due.
    EXPECT_FALSE(task->listsEveryDirectoryNext(root));
}

TEST_F(SyncLoopTest, DoorbellsForTwoSubscriptionsWithinTheDelayBothRun)
{
    // Each subscription has its own debouncer. With a shared one, root's run would make it busy
    // and the doorbell for `other` would be held back or merged into root's.
    ring(root);
    ring(other);
    EXPECT_EQ(first->callCount(root), 1U);
    EXPECT_EQ(first->callCount(other), 1U) << "the second subscription's run is not swallowed by the first's";

    // Both held back now; the final check of one cancels only its own.
    ASSERT_TRUE(first->finish(root, std::unexpected(SyncResolverError::unknown())));
    ASSERT_TRUE(first->finish(other, std::unexpected(SyncResolverError::unknown())));
    // The hashes are changed on purpose. Repeating c/m would make a listing of every directory
    // due, and an in-sync check does not drop a run that is owed one.
    ring(root, "c2", "m2");
    ring(other, "c2", "m2");
    const ItemHash same{"4444444444444444444444444444444444444444", "5555555555555555555555555555555555555555"};
    task->processHashes(root, same, same, same, {});
    advance(5s);
    EXPECT_EQ(first->callCount(root), 1U) << "in sync: its held-back run was dropped";
    EXPECT_EQ(first->callCount(other), 2U) << "the other subscription's held-back run still came";
}

TEST_F(SyncLoopTest, AnInSyncCheckDropsNeitherALaterRequestNorAListingOfEveryDirectoryStillDue)
{
    const ItemHash same{"4444444444444444444444444444444444444444", "5555555555555555555555555555555555555555"};

    // The end of the local requests is heard just before the final check
    // finds everything equal: its run is still on its way to the debouncer.
    ring(root);
    ASSERT_TRUE(first->finish(root, std::unexpected(SyncResolverError::unknown())));
    settle();
    // No settle may come between this call and the check. The posted request has to be still on
    // its way to the debouncer, so that cancelling the held-back run at the end of the check
    // cannot reach it.
    task->localRequestsEnded();
    task->processHashes(root, same, same, same, {});
    EXPECT_EQ(status->internalSyncStatus(), InternalSyncStatus::synced());
    advance(5s);
    ASSERT_EQ(first->callCount(root), 2U) << "the run asked for after the check's facts still comes";
    EXPECT_EQ(status->internalSyncStatus(), InternalSyncStatus::running());
    ASSERT_TRUE(first->finish(root, std::unexpected(SyncResolverError::unknown())));
    settle();

    // A doorbell repeating its hashes while a run is held back: equal hashes
    // at the check cannot show the change it tells of.
    ring(root);
    // Root was rung with c/m at the start as well, so this repeat makes the full listing due while
    // its run is held back. The check below gets three equal hashes and still must not turn
    // synced.
    ASSERT_TRUE(task->listsEveryDirectoryNext(root));
    task->processHashes(root, same, same, same, {});
    EXPECT_NE(status->internalSyncStatus(), InternalSyncStatus::synced());
    EXPECT_TRUE(log.contains("hashes agree, but a listing of every directory is still due"));
    settle();
    settle();
    ASSERT_EQ(first->callCount(root), 3U) << "the listing due starts at once, without waiting out the delay";
    EXPECT_EQ(first->calls().back().scope, BrowseScope::everyDirectory);
    // The run started early took the place of the one held back. If it had been added instead, the
    // count would reach 4 once the delay is over.
    advance(5s);
    EXPECT_EQ(first->callCount(root), 3U) << "no second run for the same request";
}

TEST_F(SyncLoopTest, TheEndOfTheLocalRequestsRearmsTheRootLoopUnlessCancelled)
{
    task->localRequestsEnded();
    settle();
    EXPECT_EQ(activity->begins(), 0U) << "no subscription known yet: nothing to run";

    ring(root);
    ASSERT_TRUE(first->finish(root, std::unexpected(SyncResolverError::unknown())));
    task->localRequestsEnded();
    advance(5s);
    EXPECT_EQ(first->callCount(root), 2U);
    ASSERT_TRUE(first->finish(root, std::unexpected(SyncResolverError::unknown())));
    settle();

    task->cancel();
    // Cancel has already ended the activity, so the number of begins is read after it. An activity
    // begun for a cancelled loop would have no loop end to close it.
    const auto begins = activity->begins();
    task->localRequestsEnded();
    advance(5s);
    EXPECT_EQ(first->callCount(root), 2U);
    EXPECT_EQ(activity->begins(), begins) << "no activity begun for a loop that cannot run";
}

TEST_F(SyncLoopTest, AFinalCheckOfAnotherSubscriptionThatWaitedForTheLocalRequestsRunsAgainWhenTheyEnd)
{
    const ItemHash a{"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "1111111111111111111111111111111111111111"};
    const ItemHash b{"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", "1111111111111111111111111111111111111111"};
    const ItemHash c{"cccccccccccccccccccccccccccccccccccccccc", "1111111111111111111111111111111111111111"};
    // A failed ASSERT inside a helper returns just from the helper. The wrapper stops the test as
    // well, so that it does not go on with no pair recorded.
    ASSERT_NO_FATAL_FAILURE(recordPairOfOther(a, b));

    // The next check finds the same pair while requests were in flight: it
    // leaves the loop running and waits for their end.
    status->updateInternalStatus(InternalSyncStatus::running(), other);
    const auto rootRuns = first->callCount(root);
    const auto otherRuns = first->callCount(other);
    // The pair (a, b) is the one recorded before and c is the server's, so no progress was made.
    // The request in flight may still change that, so the check neither turns synced nor starts a
    // run but remembers the subscription as waiting.
    task->processHashes(other, a, b, c, {ItemIdentifier("in-flight")});
    advance(5s);
    EXPECT_EQ(first->callCount(other), otherRuns);

    // The end of the requests re-arms the root loop in any case and the waiting subscriptions as
    // well. Re-arming root alone would leave `other` showing running with no run to come.
    task->localRequestsEnded();
    advance(5s);
    EXPECT_EQ(first->callCount(root), rootRuns + 1);
    EXPECT_EQ(first->callCount(other), otherRuns + 1) << "the waiting loop of `other` runs again";
    first->finish(root, std::unexpected(SyncResolverError::unknown()));
    first->finish(other, std::unexpected(SyncResolverError::unknown()));
}

TEST_F(SyncLoopTest, AFinalCheckOfAnotherSubscriptionThatWaitedForHashesRunsAgainWhenTheyAreCalculated)
{
    const ItemHash a{"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "1111111111111111111111111111111111111111"};
    const ItemHash b{"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", "1111111111111111111111111111111111111111"};
    const ItemHash c{"cccccccccccccccccccccccccccccccccccccccc", "1111111111111111111111111111111111111111"};
    ASSERT_NO_FATAL_FAILURE(recordPairOfOther(a, b));

    // The next check finds the same pair while hashes are still being
    // calculated: it leaves the loop running and waits for the calculation.
    hashes->operationQueue()->setSuspended(true);
    hashes->operationQueue()->addOperation([] {});
    status->updateInternalStatus(InternalSyncStatus::running(), other);
    const auto otherRuns = first->callCount(other);
    // Recording the pair ran a check of its own; clearing here makes sure that the message
    // asserted below comes from the second check.
    log.clear();
    task->processHashes(other, a, b, c, {});
    advance(5s);
    ASSERT_TRUE(log.contains("Still calculating hashes"));
    EXPECT_EQ(first->callCount(other), otherRuns);
    EXPECT_NE(task->describeWaits().find("checks waiting for hashes: " + std::to_string(other.subscribtionID)),
              std::string::npos)
        << task->describeWaits();

    // Cancelling gets rid of the operation parked in the suspended queue. The end of the
    // calculation is then reported by hand, as nothing was really calculated.
    hashes->cancel();
    task->hashUpdaterDidFinishAllHashCalculation();
    advance(5s);
    EXPECT_EQ(first->callCount(other), otherRuns + 1) << "the waiting loop of `other` runs again";
    first->finish(root, std::unexpected(SyncResolverError::unknown()));
    first->finish(other, std::unexpected(SyncResolverError::unknown()));
}

TEST_F(SyncLoopTest, TheEndOfTheHashWorkACheckWaitedForStartsARunOnlyWhenItChangedTheStoredHashes)
{
    // A folder with an entry this device refuses: its hashes never agree
    // with the server's, and every run queues hash work of its own.
    const auto directory = serverDirectory("Docs");
    ASSERT_TRUE(directory);
    const WebSocketSubscription home = subscription(4, directory->remoteIdentifier());
    // The three values share the meta hash and differ in the content hash, so local, remote and
    // answer can never all be equal and the checks must decide by the pair.
    const ItemHash local{"2222222222222222222222222222222222222222", "3333333333333333333333333333333333333333"};
    const ItemHash remote{"4444444444444444444444444444444444444444", "3333333333333333333333333333333333333333"};
    const ItemHash answered{"5555555555555555555555555555555555555555", "3333333333333333333333333333333333333333"};
    storeDirectoryHashes(world->root / "Docs", *directory, local, remote);
    ring(home);
    ASSERT_TRUE(first->finish(home, std::unexpected(SyncResolverError::unknown())));
    advance(5s);

    // Checks until one finds the pair of the check before while hash work
    // is still queued: it waits for the work to end.
    const auto waitForHashWork = [&](const ItemHash& storedLocal) {
        task->processHashes(home, storedLocal, remote, answered, {});
        advance(5s);
        ASSERT_TRUE(first->finish(home, std::unexpected(SyncResolverError::unknown())));
        advance(5s);
        hashes->operationQueue()->setSuspended(true);
        hashes->operationQueue()->addOperation([] {});
        // The failed run has just set the status to stopped. The check leaves a waiting loop as it
        // finds it, so running is set by hand to stand for a loop still under way.
        status->updateInternalStatus(InternalSyncStatus::running(), home);
        log.clear();
        task->processHashes(home, storedLocal, remote, answered, {});
        advance(5s);
        ASSERT_TRUE(log.contains("Still calculating hashes"));
        hashes->cancel();
    };

    // The work changed nothing: no run; the subscription turns synced, as
    // the same check does when no work is queued.
    ASSERT_NO_FATAL_FAILURE(waitForHashWork(local));
    const auto runs = first->callCount(home);
    // The stored hashes are the same as at the check, so another run would find the same
    // difference and queue the same work again. Turning synced here is what breaks that circle.
    task->hashUpdaterDidFinishAllHashCalculation();
    advance(5s);
    EXPECT_EQ(first->callCount(home), runs);
    EXPECT_TRUE(log.contains("changed nothing since its hash check: turning synced"));
    EXPECT_EQ(status->internalSyncStatus(), InternalSyncStatus::synced());
    EXPECT_EQ(task->describeWaits().find("checks waiting for hashes"), std::string::npos) << task->describeWaits();

    // The work changed the folder's hashes: a run looks at what changed.
    const ItemHash changed{"6666666666666666666666666666666666666666", "3333333333333333333333333333333333333333"};
    ring(home);
    ASSERT_TRUE(first->finish(home, std::unexpected(SyncResolverError::unknown())));
    advance(5s);
    ASSERT_NO_FATAL_FAILURE(waitForHashWork(local));
    // The local hash is replaced between the check and the end of the work, as finished hashing
    // would do. That difference is what allows a run now.
    storeDirectoryHashes(world->root / "Docs", *directory, changed, remote);
    const auto runsBeforeChange = first->callCount(home);
    task->hashUpdaterDidFinishAllHashCalculation();
    advance(5s);
    EXPECT_EQ(first->callCount(home), runsBeforeChange + 1);
    ASSERT_TRUE(first->finish(home, std::unexpected(SyncResolverError::unknown())));
    advance(5s);

    // A run that starts while a check waits decides anew: the end of the
    // work then starts nothing on that check's behalf.
    ASSERT_NO_FATAL_FAILURE(waitForHashWork(changed));
    // The new run will end in a check of its own, so the older waiting entry is dropped when it
    // starts. Keeping it would bring an extra run for a question already asked again.
    ring(home);
    ASSERT_TRUE(first->finish(home, std::unexpected(SyncResolverError::unknown())));
    advance(5s);
    EXPECT_EQ(task->describeWaits().find("checks waiting for hashes"), std::string::npos) << task->describeWaits();
}

TEST_F(SyncLoopTest, ARequestThatFoundTheSharedSecondStepBusyRunsWhenItIsDone)
{
    // The second step is one object shared by the subscriptions, unlike the first step, which can
    // be open for root and `other` at the same time. With root inside it, a request for `other` is
    // flagged and not started.
    ring(root);
    ASSERT_TRUE(first->finish(root));
    settle();
    ASSERT_TRUE(second->isOpen());
    ring(other);
    EXPECT_EQ(first->callCount(other), 0U);
    EXPECT_TRUE(task->hasCallWhileRunning(other));

    // The end of the second step must look at the flags of all subscriptions. Looking just at the
    // one that ran would leave `other` waiting for its next doorbell.
    ASSERT_TRUE(second->finish());
    advance(5s);
    EXPECT_EQ(first->callCount(other), 1U);
    EXPECT_FALSE(task->hasCallWhileRunning(other));
}

// ------------------------------------------------------- the final check

/// The state before one decision of the final check.
struct DecisionCase {
    std::string name;
    ItemHash local;
    ItemHash remote;
    ItemHash api;
    // An earlier check has recorded exactly (local, remote), so the case stands for a loop that
    // made no progress.
    bool recordedSamePair = false;
    // An earlier check has recorded the same local hash with another remote hash, so the case
    // stands for a loop that did change something.
    bool recordedOtherPair = false;
    bool syncingItem = false;
    bool pendingHashWork = false;
    bool skipIdentifiers = false;
    // Needs recordedSamePair as well: the step left open for the extra request is the re-armed run
    // of that earlier check. Without a recorded pair that run does not exist and the setup's own
    // assertion fails.
    bool callWhileRunning = false;
    bool finishing = false;
    // Expected.
    std::string logLine;
    bool synced = false;
    // Not looked at when callWhileRunning is set, because the re-armed run then meets the step
    // still open and shows as a flag instead of a further call.
    bool newRun = false;
    // Empty means that the case makes no claim about the recorded pair.
    std::optional<bool> pairRecordedAfter;
};

TEST_F(SyncLoopTest, FinalCheckDecisions)
{
    // The three hashes share the meta hash, so each difference below comes from the content hash
    // alone. The cases give them in the order local, remote, server.
    const ItemHash a{"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "1111111111111111111111111111111111111111"};
    const ItemHash b{"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", "1111111111111111111111111111111111111111"};
    const ItemHash c{"cccccccccccccccccccccccccccccccccccccccc", "1111111111111111111111111111111111111111"};
    std::vector<DecisionCase> cases;
    {
        DecisionCase d{"all equal: in sync", a, a, a};
        d.logLine = ": In sync !";
        d.synced = true;
        d.pairRecordedAfter = false;
        cases.push_back(d);
    }
    {
        DecisionCase d{"all equal but an item syncing: a new loop", a, a, a};
        // Equal hashes are not enough while the store still holds an item marked as syncing;
        // turning synced would hide work that is not done.
        d.syncingItem = true;
        d.logLine = ": Starting a new loop";
        d.newRun = true;
        d.pairRecordedAfter = true;
        cases.push_back(d);
    }
    {
        DecisionCase d{"first difference: a new loop", a, a, b};
        d.logLine = ": Starting a new loop";
        d.newRun = true;
        d.pairRecordedAfter = true;
        cases.push_back(d);
    }
    {
        DecisionCase d{"same pair, hashes still being calculated", a, b, c};
        d.recordedSamePair = true;
        d.pendingHashWork = true;
        d.logLine = ": Still calculating hashes";
        d.pairRecordedAfter = false;
        cases.push_back(d);
    }
    {
        DecisionCase d{"same pair, nothing pending: synced", a, b, c};
        d.recordedSamePair = true;
        d.logLine = ": No progress was done but turning synced";
        d.synced = true;
        d.pairRecordedAfter = false;
        cases.push_back(d);
    }
    {
        DecisionCase d{"same pair, requests were in flight: nothing", a, b, c};
        d.recordedSamePair = true;
        d.skipIdentifiers = true;
        // An empty text asks for the opposite check: no message about a finished hash check may be
        // logged at all, since the decision was put off.
        d.logLine = "";
        d.pairRecordedAfter = false;
        cases.push_back(d);
    }
    {
        DecisionCase d{"same pair, a request came while running: a new run", a, b, c};
        d.recordedSamePair = true;
        d.callWhileRunning = true;
        d.newRun = true;
        d.pairRecordedAfter = false;
        cases.push_back(d);
    }
    {
        DecisionCase d{"other pair while finishing: synced although different", a, b, c};
        // The recorded pair is (a, c) and the check gets (a, b), so something moved since. That
        // alone would mean a new loop, but with every transfer done the status is finishing and
        // the loop settles.
        d.recordedOtherPair = true;
        d.finishing = true;
        d.logLine = ". Hashes don't match but sync is finished";
        d.synced = true;
        cases.push_back(d);
    }
    {
        DecisionCase d{"other pair while syncing items: a new loop", a, b, c};
        d.recordedOtherPair = true;
        d.finishing = true;
        // The same state as the case before with one item still syncing. The item outweighs the
        // finishing status, so the loop goes on and the new pair is recorded.
        d.syncingItem = true;
        d.logLine = ": Starting a new loop";
        d.newRun = true;
        d.pairRecordedAfter = true;
        cases.push_back(d);
    }

    std::ofstream(world->root / "syncing.txt") << "x";
    world->storeLocal(world->root / "syncing.txt");
    const ItemIdentifier syncingItem = world->id(world->root / "syncing.txt");

    const WebSocketSubscription s = subscription(7, "decision-directory");
    for (const auto& d : cases) {
        SCOPED_TRACE(d.name);
        log.clear();
        // The case with pending work leaves the queue suspended and cancelled. Going on before it
        // is empty would make the next case count as still calculating.
        ASSERT_TRUE(pumpUntil([&] { return hashes->operationQueue()->operationCount() == 0; }));
        // Uploads, API status and progress live in the shared status object, not in the task, so
        // they are set back by hand; the new task below starts without a recorded pair.
        status->resetUploads();
        status->setAPIStatus(true, true);
        status->updateSyncingProgress();
        task = makeTask();
        ring(s);
        ASSERT_TRUE(first->finish(s, std::unexpected(SyncResolverError::unknown())));
        advance(5s);

        if (d.recordedSamePair || d.recordedOtherPair) {
            // A first check that found a difference records its pair and
            // re-arms the loop (held back: the debouncer is not quiet).
            const ItemHash recordedRemote = d.recordedSamePair ? d.remote : c;
            task->processHashes(s, d.local, recordedRemote, ItemHash{"f", "f"}, {});
            advance(5s);
            ASSERT_TRUE(first->isRunning(s));
            // The re-armed run stays open for the case that needs a request to arrive while a step
            // runs. For the others it is ended and the delay passes, so that the debouncer is
            // quiet at the check.
            if (!d.callWhileRunning) {
                ASSERT_TRUE(first->finish(s, std::unexpected(SyncResolverError::unknown())));
                advance(5s);
            }
        }
        // Written for each case and not just the syncing ones, because the store outlives the task
        // and would otherwise keep the mark of the case before.
        ASSERT_TRUE(world->persistence->persist(ItemSyncStatus{
            syncingItem, d.syncingItem ? ItemSyncStatusCases::syncing : ItemSyncStatusCases::synced}));
        if (d.pendingHashWork) {
            hashes->operationQueue()->setSuspended(true);
            hashes->operationQueue()->addOperation([] {});
        }
        if (d.callWhileRunning) {
            ring(s); // finds the first step still running
            ASSERT_TRUE(task->hasCallWhileRunning(s));
        }
        if (d.finishing) {
            // Running with every transfer done: the overall status is finishing.
            status->updateTaskProgress(TransferStatus::Source::upload, SyncTaskDelegate::TaskStage::scheduled);
            status->updateTaskProgress(TransferStatus::Source::upload, SyncTaskDelegate::TaskStage::started);
            status->updateTaskProgress(TransferStatus::Source::upload, SyncTaskDelegate::TaskStage::succeeded);
            status->setAPIStatus(false, false);
        }
        // The setup runs ended with an error, which stops the status. The check is meant to find a
        // running loop, and the finishing status tested next also depends on it.
        status->updateInternalStatus(InternalSyncStatus::running(), s);
        if (d.finishing) {
            ASSERT_EQ(status->determineSyncStatus().kind(), SyncStatus::Kind::finishing);
        }
        const auto runsBefore = first->callCount(s);

        std::set<ItemIdentifier> skip;
        if (d.skipIdentifiers) {
            skip.insert(ItemIdentifier("in-flight"));
        }
        log.clear();
        task->processHashes(s, d.local, d.remote, d.api, skip);
        advance(5s);

        if (!d.logLine.empty()) {
            EXPECT_TRUE(log.contains(d.logLine)) << d.logLine;
        } else {
            EXPECT_FALSE(log.contains("Hash check finished for subscription"));
        }
        EXPECT_EQ(status->internalSyncStatus() == InternalSyncStatus::synced(), d.synced);
        if (d.callWhileRunning) {
            // The re-armed run found the step still running again.
            EXPECT_TRUE(task->hasCallWhileRunning(s));
        } else {
            // The counter is read after the setup, so the difference covers the check alone: 1 for
            // a new loop, 0 when the loop settles or waits.
            EXPECT_EQ(first->callCount(s) - runsBefore, d.newRun ? 1U : 0U);
        }
        if (d.pairRecordedAfter) {
            EXPECT_EQ(task->lastCalculatedHashPair(s).has_value(), *d.pairRecordedAfter);
        }
        // Two further cases turn synced with the server's hash still different. Those are left
        // out, as the move to regular sync is asserted just for a device that really agrees with
        // the server.
        if (d.synced && d.api == d.local) {
            EXPECT_EQ(status->syncContext(s), SyncContext::regularSync);
        }
        if (d.pendingHashWork) {
            EXPECT_FALSE(task->lastReceivedHashesLocally().has_value());
            hashes->cancel();
        }
        first->finish(s, std::unexpected(SyncResolverError::unknown()));
        task->cancel();
        settle();
    }
}

// A file another device has not finished uploading is listed with the mark
// time and left alone: the server's hashes count its new version, this
// device's do not, until that upload ends. The first check settles when the
// server still holds what the run listed and this device's records agree;
// anything else still starts a new loop.
TEST_F(SyncLoopTest, AFileAnotherDeviceHasNotFinishedUploadingLeavesTheFirstCheckSynced)
{
    const ItemHash own{"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "1111111111111111111111111111111111111111"};
    const ItemHash onServer{"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", "2222222222222222222222222222222222222222"};
    const ItemHash newer{"cccccccccccccccccccccccccccccccccccccccc", "2222222222222222222222222222222222222222"};
    // `remote` is this device's record of the server's hashes, `listed` what the last run stored
    // for the directory itself. `marked` gives the file the mark time, and `ownUpload` adds a
    // waiting upload of this device for the same file.
    struct Case {
        std::string name;
        ItemHash remote;
        ItemHash listed;
        bool marked;
        bool ownUpload;
        bool synced;
    };
    // The check gets `own` as local and `onServer` as the server's hash each time, so they never
    // agree. It settles when remote equals own, listed equals onServer, a file is marked and no
    // upload of this device waits for it; each later case breaks one of these four.
    const std::vector<Case> cases{
        {"another device's unfinished upload: synced at once", own, onServer, true, false, true},
        {"the server changed since the run listed it: a new loop", own, newer, true, false, false},
        {"this device's records differ from its files: a new loop", newer, onServer, true, false, false},
        {"no file listed unfinished: a new loop", own, onServer, false, false, false},
        {"this device's own unfinished upload: a new loop", own, onServer, true, true, false},
    };
    const WebSocketSubscription s = subscription(9, "listed-directory");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The listing is rebuilt for each case, because the run below is ended with an error and
        // stores none. The check reads these rows as what the run had listed.
        ASSERT_TRUE(world->persistence->deleteAllAPIItemsWithHash());
        ASSERT_TRUE(world->persistence->persist(APIItemWithHash("listed-directory", std::nullopt, "listed",
                                                                ItemType::directory, "listed", std::nullopt,
                                                                common::Date{}, "nh", c.listed.contentHash,
                                                                c.listed.metaHash, std::nullopt, true, true, false)));
        const APIItemWithHash file("unfinished-file", "listed-directory", "large.bin", ItemType::file,
                                   "listed/large.bin", 10,
                                   c.marked ? unfinished_upload::markTime()
                                            : common::Date(std::chrono::seconds(1'600'000'000)),
                                   "nh", "ch", "mh", std::nullopt, true, true, false);
        ASSERT_TRUE(world->persistence->persist(file));
        // Takes away the record an own upload would have left for this file, so that the result of
        // a case does not depend on the order of the table.
        ASSERT_TRUE(world->persistence->deleteRemoteItem(ItemIdentifier("unfinished-file"), false, true));
        // The mark time looks the same whichever device is uploading. A waiting upload on this
        // device is what tells the two apart, and it means that there is still work to do here.
        if (c.ownUpload) {
            auto waiting = toRemotePersistableContainer(file, PendingTransfer::upload);
            ASSERT_TRUE(waiting.has_value());
            ASSERT_TRUE(world->persistence->persist(nullptr, waiting->get(), true));
        }
        log.clear();
        task = makeTask();
        ring(s);
        ASSERT_TRUE(first->finish(s, std::unexpected(SyncResolverError::unknown())));
        advance(5s);
        status->updateInternalStatus(InternalSyncStatus::running(), s);
        const auto runsBefore = first->callCount(s);

        task->processHashes(s, own, c.remote, onServer, {});
        advance(5s);

        // Settling has to happen on the first check, with no recorded pair to lean on. The status,
        // the log line and the number of runs must all tell the same outcome.
        EXPECT_EQ(status->internalSyncStatus() == InternalSyncStatus::synced(), c.synced);
        EXPECT_EQ(log.contains(": Starting a new loop"), !c.synced);
        EXPECT_EQ(first->callCount(s) - runsBefore, c.synced ? 0U : 1U);
        first->finish(s, std::unexpected(SyncResolverError::unknown()));
        task->cancel();
        settle();
    }
}

TEST_F(SyncLoopTest, AOneLevelSubscriptionWithASubFolderTurnsSyncedOnTheSecondCheck)
{
    const auto docs = serverDirectory("Docs");
    ASSERT_TRUE(docs);
    // The sub-folder is created before the hashes are read, so the hashes stored below include it
    // while the one-level server hash leaves it out. That lasting difference is the point of the
    // test.
    ASSERT_TRUE(serverDirectory("Sub", docs->remoteIdentifier()));
    const auto withSub = metadata("/" + docs->path());
    ASSERT_TRUE(withSub.has_value());
    // The stored hashes sum the sub-folder too, as the engine's directory hash does.
    const ItemHash stored{(*withSub)->topLevelContentHash(), (*withSub)->metaHash()};
    storeDirectoryHashes(world->root / "Docs", **withSub, stored, stored);

    const WebSocketSubscription oneLevel = subscription(8, docs->remoteIdentifier(), false);
    const auto fromServer = awaitOutcome<ItemHash>([&](auto done) { task->apiHashes(oneLevel, std::move(done)); },
                                               SyncResolverError::unknown());
    ASSERT_TRUE(fromServer.has_value());
    // Docs holds no file directly, so there is nothing to sum and the server side yields the fixed
    // zero hash, which differs from the stored sum.
    EXPECT_EQ(fromServer->contentHash, std::string(SyncTask::zeroContentHash))
        << "a folder child does not count on the server side";
    EXPECT_NE(fromServer->contentHash, stored.contentHash);

    ring(oneLevel);
    // The first check sees zero against the stored hash, records the pair and starts a new loop;
    // the second finds the same pair with nothing pending and turns synced. Without the pair each
    // run would start the next one. The log is not cleared in between, so the expected count
    // equals the number of the check.
    for (int check = 1; check <= 2; ++check) {
        SCOPED_TRACE(check);
        ASSERT_TRUE(first->finish(oneLevel));
        settle();
        ASSERT_TRUE(second->finish());
        ASSERT_TRUE(pumpUntil([&] { return log.count("Hash check finished for subscription") == std::size_t(check); }));
        if (check == 1) {
            EXPECT_TRUE(log.contains(": Starting a new loop"));
            advance(5s);
        }
    }
    EXPECT_TRUE(log.contains(": No progress was done but turning synced"));
    EXPECT_EQ(status->internalSyncStatus(), InternalSyncStatus::synced());
    EXPECT_EQ(first->callCount(oneLevel), 2U) << "two runs per doorbell";
}

TEST_F(SyncLoopTest, ADoorbellHeardWhileTheFinalCheckWaitsForTheServerIsNotDroppedWhenItTellsOfANewerChange)
{
    const auto watchedDirectory = serverDirectory("Watched");
    ASSERT_TRUE(watchedDirectory);
    const auto read = metadata("/" + watchedDirectory->path());
    ASSERT_TRUE(read.has_value());
    const ItemHash answered{(*read)->topLevelContentHash(), (*read)->metaHash()};
    // Local, remote and server hashes all agree, so the final check is in sync in both cases. The
    // hashes the doorbell brings are what decides whether its held-back run may be dropped.
    storeDirectoryHashes(world->root / "Watched", **read, answered, answered);
    const WebSocketSubscription watched = subscription(10, watchedDirectory->remoteIdentifier());

    struct Case {
        const char* name;
        ItemHash doorbell;
        bool anotherRun;
    };
    const Case cases[] = {
        {"the doorbell of the change the server's answer already holds", answered, false},
        {"a doorbell of a change made after the server answered",
         ItemHash{"9999999999999999999999999999999999999999", "8888888888888888888888888888888888888888"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        // The task of the case before is cancelled and its queued work drained before it is
        // replaced, so that nothing of it reaches the new case's log or counts.
        task->cancel();
        settle();
        task = makeTask();
        // The server holds its answer to the final check until the doorbell
        // has been heard.
        const auto answer = std::make_shared<emulator::HeldAnswer>();
        // A guard and not an owner: its deleter releases the gate and frees nothing, as `answer`
        // keeps the object alive. It covers a failed ASSERT that leaves the loop early, which
        // would otherwise leave the emulator holding its answer. On the normal path the gate is
        // released twice.
        const std::unique_ptr<emulator::HeldAnswer, void (*)(emulator::HeldAnswer*)> releasedAtTheEnd(
            answer.get(), [](emulator::HeldAnswer* gate) { gate->release(); });
        // The fault applies once, so just the first matching request is held, which is the one
        // made by the final check.
        server.injectFault({.method = "GET", .pathPattern = "meta", .times = 1, .afterServing = [answer] {
                                answer->hold();
                            }});
        ring(watched);
        ASSERT_TRUE(first->finish(watched));
        settle();
        ASSERT_TRUE(second->finish());
        ASSERT_TRUE(pumpUntil([&] { return answer->arrived(); }));
        // Heard before the server's answer is taken in; the run it asks for
        // is held back by the debouncer (a run has just been).
        task->perform(watched, c.doorbell.contentHash, c.doorbell.metaHash);
        // The doorbell must have reached the debouncer before the answer is let go. Released
        // earlier, the check could finish first and the case would test an ordinary later
        // doorbell.
        ASSERT_TRUE(pumpUntil([&] { return log.contains("Schedule for callCount"); }));
        answer->release();
        ASSERT_TRUE(pumpUntil([&] { return log.contains("Hash check finished for subscription"); }));
        const auto runsBefore = first->callCount(watched);
        // The doorbell's run starts without waiting out the delay it was held
        // back for; the delay passing brings no other run.
        settle();
        settle();
        // A doorbell with the hashes the server has just answered tells nothing new, so its run is
        // dropped. With the hashes 9999…/8888… it tells of a later state, and dropping it would
        // miss that change until the next doorbell.
        EXPECT_EQ(first->callCount(watched) - runsBefore, c.anotherRun ? 1U : 0U) << "before the delay passed";
        advance(5s);
        EXPECT_EQ(status->internalSyncStatus() == InternalSyncStatus::synced(), !c.anotherRun);
        EXPECT_EQ(first->callCount(watched) - runsBefore, c.anotherRun ? 1U : 0U);
        first->finish(watched, std::unexpected(SyncResolverError::unknown()));
        settle();
    }
}

TEST_F(SyncLoopTest, AOneLevelServerHashCountsOnlyFilesInLowerCase)
{
    // Upper-case digits on purpose: the expected value is built from the same hashes in lower
    // case, and the hash sums the text, so an unconverted letter would give a different result.
    const std::string fileHash = "ABCDEFABCDEFABCDEFABCDEFABCDEFABCDEFABCD";
    const std::string metaHash = "0123456789ABCDEF0123456789ABCDEF01234567";
    const std::vector<std::shared_ptr<const SyncAPIItemWithHash>> children{
        std::make_shared<APIItemWithHash>("f", "d", "a.txt", ItemType::file, "/d/a.txt", 1, common::Date{}, "n",
                                          fileHash, metaHash, std::nullopt, true, true, false),
        std::make_shared<APIItemWithHash>("s", "d", "Sub", ItemType::directory, "/d/Sub", std::nullopt,
                                          common::Date{}, "n", "9999999999999999999999999999999999999999",
                                          "8888888888888888888888888888888888888888", std::nullopt, true, true,
                                          false),
    };
    // The folder child has hashes of its own, and counting them would change the sum. The expected
    // value is made from the file's content and meta hash alone.
    const auto computed = SyncTask::nonRecursiveContentHashFor(ItemIdentifier("d"), children);
    ASSERT_TRUE(computed.has_value());
    const auto expected = DirectoryContentHash::make(
        ItemIdentifier("d"), HashLocation::remote,
        {std::make_shared<APIHash>("abcdefabcdefabcdefabcdefabcdefabcdefabcd")},
        {std::make_shared<APIHash>("0123456789abcdef0123456789abcdef01234567")});
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ(computed->hashString(), expected->hashString());

    // With just a folder child the call succeeds and gives an empty hash string, not an error. For
    // such a directory apiHashes reports the zero hash instead.
    const auto none = SyncTask::nonRecursiveContentHashFor(ItemIdentifier("d"), {children[1]});
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->hashString().empty());
}

TEST_F(SyncLoopTest, AFailedServerCallOrMissingStoredHashesRestartTheLoop)
{
    const WebSocketSubscription unknown = subscription(9, "no-such-directory");
    ring(unknown);
    ASSERT_TRUE(first->finish(unknown, std::unexpected(SyncResolverError::unknown())));
    advance(5s);
    // Started directly and not through a successful run, so the outcome depends on the failed
    // server call alone. A failure says nothing about being in sync, so the loop is re-armed.
    task->triggerFinalHashCheck(unknown, {});
    ASSERT_TRUE(pumpUntil([&] { return log.contains("Caught error while checking hashes"); }));
    EXPECT_TRUE(log.contains("Got error while trying to get hashes at the end of sync loop: "));
    advance(5s);
    EXPECT_EQ(first->callCount(unknown), 2U) << "one debounced new run";

    ASSERT_TRUE(first->finish(unknown, std::unexpected(SyncResolverError::unknown())));
    advance(5s);
    // This directory exists on the emulator, so the server call succeeds, but no directory hashes
    // are stored for it. The check gets one step further and fails on the local side.
    const auto docs = serverDirectory("NoHashes");
    ASSERT_TRUE(docs);
    const WebSocketSubscription known = subscription(10, docs->remoteIdentifier());
    log.clear();
    task->triggerFinalHashCheck(known, {});
    ASSERT_TRUE(pumpUntil([&] { return log.contains("Caught error while checking hashes"); }));
    EXPECT_TRUE(log.contains("Cannot find topLevelHashes"));
    advance(5s);
    // This subscription was not rung, so its single call can come just from the failed check,
    // which re-arms the subscription it was made for.
    EXPECT_EQ(first->callCount(known), 1U);
}

} // namespace
} // namespace korvana::sync
