// The sync resolver built as the engine builds it (real task status, hash
// scheduler, noise and activity observers, selective-sync handler and the
// engine's communicator on the service emulator; scripted loop steps): the
// user's switch, connection changes, doorbells, access events and restart
// requests of the team-folder task.

#include "support/LoopWorld.h"

#include <KorvanaSync/core/KorvanaSync.h>
#include <KorvanaSync/core/SyncEvent.h>
#include <KorvanaSync/core/SyncResolver.h>
#include <KorvanaSync/local/KvLocalItemIgnoreDecider.h>
#include <KorvanaSync/remote/KvRemoteNoiseObserver.h>
#include <KorvanaSync/remote/ReconnectionTask.h>
#include <KorvanaSync/remote/RemoteActivityObserver.h>
#include <KorvanaSync/remote/RemoteChangeListenerManager.h>
#include <KorvanaSync/remote/WebSocketManager.h>
#include <KorvanaSync/selective/SelectiveSyncHandler.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace korvana::sync {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Builds the resolver on top of the world the base fixture provides: the database, clock, server
// and status come from there, as do the two scripted steps. The steps note their calls and end
// only when a test calls finish, so a test decides how long a run lasts.
class SyncResolverTest : public LoopWorldFixture {
protected:
    void SetUp() override
    {
        // The base goes first, because the lines below already read the world, the status
        // delegate, the dependencies and the clock.
        LoopWorldFixture::SetUp();
        auto ignoreDecider = std::make_shared<KvLocalItemIgnoreDecider>(statusDelegate, world->root, world->persistence);
        selective = std::make_shared<SelectiveSyncHandler>(world->root, ignoreDecider);
        selective->refreshSubscriptions({SubscribableItem("/", true)});
        // The quiet period is 10 s on the hand-moved clock, so advancing by 10 s ends one that has
        // just begun.
        noise = std::make_shared<KvRemoteNoiseObserver>(10s, clock);
        resolver = SyncResolver::make(world->root, dependencies, status, statusDelegate, selective, hashes, nullptr,
                                      noise, remoteActivity, first, second, activity, clock);
    }
    // Work is stopped before what it uses goes away: cancel, run the main queue, wait for the
    // team-folder checks, drop the resolver, and only then the base. The first line uses the
    // resolver unchecked, so each test must leave one in place.
    void TearDown() override
    {
        resolver->cancel();
        settle();
        // The task has no operation queue until an access check needed one, so without a queue
        // there is nothing to wait for.
        if (const auto checks = resolver->teamfolderTask()->operationQueue()) {
            EXPECT_TRUE(pumpUntil([&] { return resolver->teamfolderTask()->pendingChecks() == 0; }));
        }
        resolver.reset();
        LoopWorldFixture::TearDown();
    }

    // Counts the reports of one kind from index `before` on. Callers pass the list's size taken
    // before their action: with 4 reports before and two paused ones after, indexes 4 and 5 give
    // 2.
    std::size_t reportsSince(std::size_t before, SyncStatus::Kind kind) const
    {
        const auto reports = statusDelegate->syncStatuses();
        std::size_t count = 0;
        for (std::size_t i = before; i < reports.size(); ++i) {
            count += reports[i].kind() == kind ? 1 : 0;
        }
        return count;
    }

    SyncLogRecorder log;
    std::shared_ptr<SelectiveSyncHandler> selective;
    std::shared_ptr<KvRemoteNoiseObserver> noise;
    std::shared_ptr<RemoteActivityObserver> remoteActivity = std::make_shared<RemoteActivityObserver>();
    std::shared_ptr<SyncResolver> resolver;
    const WebSocketSubscription home{1, "home", true};
};

TEST_F(SyncResolverTest, TheUserSwitchPausesCancelsAndResumesWithoutStartingARun)
{
    // The context starts as regularSync because a fall back to firstSync would not show otherwise.
    status->setSyncContext(SyncContext::regularSync, home);
    settle();
    auto before = statusDelegate->syncStatuses().size();
    resolver->enableSyncTask(false);
    settle();
    EXPECT_EQ(status->userInitiatedSyncStatus(), UserInitiatedSyncStatus::paused);
    EXPECT_EQ(status->syncContext(home), SyncContext::firstSync);
    EXPECT_GE(reportsSince(before, SyncStatus::Kind::paused), 2U) << "the progress recompute and the status itself";
    EXPECT_TRUE(resolver->syncTask()->isCanceled());
    EXPECT_GE(first->cancels, 1);
    EXPECT_GE(second->cancels, 1);

    // The pause threw the context back, so it is set again; that it survives the next call shows
    // that enabling does not reset it.
    status->setSyncContext(SyncContext::regularSync, home);
    before = statusDelegate->syncStatuses().size();
    resolver->enableSyncTask(true);
    settle();
    EXPECT_EQ(status->userInitiatedSyncStatus(), UserInitiatedSyncStatus::enabled);
    EXPECT_EQ(status->syncContext(home), SyncContext::regularSync);
    EXPECT_GE(statusDelegate->syncStatuses().size(), before + 1);
    EXPECT_FALSE(resolver->syncTask()->isCanceled());
    settle();
    // Moves past the noise observer's 10 s as well, so a run that waited for such a timer would
    // show up here.
    clock->advance(10s);
    settle();
    EXPECT_TRUE(first->calls().empty()) << "nothing starts by itself";
}

// The call only posts the change, and the status takes it when the main queue runs. Connecting
// keeps the sync context, while offline sends it back to firstSync.
TEST_F(SyncResolverTest, ConnectionChangesAreAppliedOnTheMainQueueAndOfflineStartsOver)
{
    status->setSyncContext(SyncContext::regularSync, home);
    resolver->webSocketDidChangeConnectionStatus(ConnectionSyncStatus::connecting);
    EXPECT_EQ(status->connectionSyncStatus(), ConnectionSyncStatus::online) << "not before the main queue runs";
    settle();
    EXPECT_EQ(status->connectionSyncStatus(), ConnectionSyncStatus::connecting);
    EXPECT_EQ(status->syncContext(home), SyncContext::regularSync);

    resolver->webSocketDidChangeConnectionStatus(ConnectionSyncStatus::offline);
    settle();
    EXPECT_EQ(status->connectionSyncStatus(), ConnectionSyncStatus::offline);
    EXPECT_EQ(status->syncContext(home), SyncContext::firstSync);
    EXPECT_EQ(statusDelegate->syncStatuses().back().kind(), SyncStatus::Kind::offline);

    // A change arriving after the resolver went is dropped.
    resolver->webSocketDidChangeConnectionStatus(ConnectionSyncStatus::online);
    // The order matters: the change is already posted when the resolver goes, and only settle runs
    // it. If the posted block kept the resolver alive, the status would turn online.
    resolver->cancel();
    resolver.reset();
    settle();
    EXPECT_EQ(status->connectionSyncStatus(), ConnectionSyncStatus::offline);
    // TearDown calls into the resolver, so a new one takes the place of the one dropped above.
    resolver = SyncResolver::make(world->root, dependencies, status, statusDelegate, selective, hashes, nullptr, noise,
                                  remoteActivity, first, second, activity, clock);
}

TEST_F(SyncResolverTest, ADoorbellReportsActivityRegistersNoiseAndRunsTheLoop)
{
    ASSERT_FALSE(remoteActivity->lastActivityTimestamp());
    // Other timers may be pending already, so the test looks for one more than before and not for
    // a fixed number.
    const auto timersBefore = clock->pendingCount();
    resolver->webSocketDidReceiveDoorbell(home, "C", "M");
    settle();
    EXPECT_TRUE(remoteActivity->lastActivityTimestamp());
    EXPECT_EQ(clock->pendingCount(), timersBefore + 1) << "the noise observer's quiet period";
    EXPECT_EQ(resolver->syncTask()->lastReceivedHashes(home), (ItemHash{"C", "M"}));
    ASSERT_EQ(first->calls().size(), 1U);
    EXPECT_TRUE(activity->isActive());
    EXPECT_EQ(noise->delegate().lock(), resolver->syncTask()) << "the noise observer reaches the loop";
}

// Three flag pairs are told apart: (false, true) starts nothing, (false, false) brings a run, and
// (true, true) starts a quiet period whose end frees the waiting request and brings a run. The
// call count goes 1, 1, 2, 3 along the way.
TEST_F(SyncResolverTest, TheEndOfLocalRequestsRearmsTheLoopOrTimesTheSilenceItWaitsFor)
{
    resolver->webSocketDidReceiveDoorbell(home, "C", "M");
    settle();
    // The scripted step stays in flight until it is finished; ending it, even with an error, lets
    // a later run call it again.
    ASSERT_TRUE(first->finish(home, std::unexpected(SyncResolverError::unknown())));
    clock->advance(1h); // the doorbell's quiet period and the debouncer's delay are over
    settle();
    ASSERT_EQ(first->callCount(home), 1U);

    // Others still in flight: their end comes later.
    resolver->localRequestEnded(false, true);
    settle();
    EXPECT_EQ(first->callCount(home), 1U);
    // The last one: a run, although no doorbell follows.
    resolver->localRequestEnded(false, false);
    settle();
    settle();
    // 5 s is less than the 10 s quiet period, so the run counted next cannot come from a quiet
    // period that this request's end began.
    clock->advance(5s);
    settle();
    ASSERT_EQ(first->callCount(home), 2U);
    ASSERT_TRUE(first->finish(home, std::unexpected(SyncResolverError::unknown())));
    clock->advance(1h);
    settle();

    // One left waiting for the server's silence, and no doorbell ever comes:
    // the quiet period starts now and its end releases the request.
    world->registry->updateOngoingRequestToWaitingForRemoteSilence(ItemIdentifier("waiting"), std::nullopt);
    const auto timersBefore = clock->pendingCount();
    // The timer is there as soon as the call returns, with no settle in between.
    resolver->localRequestEnded(true, true);
    EXPECT_EQ(clock->pendingCount(), timersBefore + 1);
    clock->advance(10s);
    settle();
    settle();
    EXPECT_FALSE(world->registry->hasOngoingRequest(ItemIdentifier("waiting")));
    EXPECT_EQ(first->callCount(home), 3U);
}

// taskRequiresSync hands nothing back here, so its failure is read from the log, while restart
// returns the same failure as a value. After a doorbell the same request leads to a second run.
TEST_F(SyncResolverTest, ARestartRequestBeforeAnyDoorbellIsOnlyLogged)
{
    resolver->taskRequiresSync();
    EXPECT_TRUE(log.contains("Sync triggered failed with setupFailure"));
    const auto restarted = resolver->restart();
    ASSERT_FALSE(restarted);
    EXPECT_EQ(restarted.error().kind(), SyncError::Kind::setupFailure);

    resolver->webSocketDidReceiveDoorbell(home, "C", "M");
    settle();
    ASSERT_TRUE(first->finish(home, std::unexpected(SyncResolverError::unknown())));
    resolver->taskRequiresSync();
    settle();
    clock->advance(5s);
    settle();
    EXPECT_EQ(first->callCount(home), 2U);
}

// An access event is dropped until a doorbell has made the root subscription known. The same event
// then queues a check, which finds the access gone and reports it to the host.
TEST_F(SyncResolverTest, AnAccessEventChecksTheRootSubscriptionsTeamFolders)
{
    server.setItemFlags(userId, "/Team", {true, false, true});
    serverDirectory("Team");

    resolver->webSocketDidReceiveEvent(WebSocketSubscriptionEvent::userACLChanged);
    EXPECT_FALSE(resolver->teamfolderTask()->operationQueue()) << "no root subscription: dropped";

    // This doorbell carries the root identifier, unlike `home`, and that makes the next event
    // count.
    resolver->webSocketDidReceiveDoorbell(WebSocketSubscription{1, rootIdentifier, true}, "C", "M");
    resolver->webSocketDidReceiveEvent(WebSocketSubscriptionEvent::userACLChanged);
    ASSERT_TRUE(pumpUntil([&] { return resolver->teamfolderTask()->pendingChecks() == 0; }));
    settle();
    const auto events = statusDelegate->events();
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].kind(), SyncEvent::Kind::teamfolderAccessRemoved);
    EXPECT_EQ(events[0].name(), "Team");
}

TEST_F(SyncResolverTest, TheChannelsAccessChangeEventReachesTheTeamFolderTask)
{
    platform::WebSocketRequest request;
    // Swaps the scheme by cutting as many characters as "https" has and putting "wss" in front, so
    // the server's base URL must begin with https.
    request.url = "wss" + server.baseURL().substr(std::string("https").size()) + "/subscribe";
    request.headers = KorvanaSync::RemoteChangeListener::WebSocket::customHeaders();
    request.subProtocols = KorvanaSync::RemoteChangeListener::WebSocket::urlProtocol();
    request.caFile = server.certificateFile();
    auto reconnection = std::make_shared<ReconnectionTask>(10s, clock);
    // The listener gets the resolver itself, so messages from the channel reach it without the
    // test calling the resolver's methods.
    auto listener = std::make_shared<RemoteChangeListenerManager>(resolver, host, reconnection, status);
    auto manager = WebSocketManager::create(platform::WebSocket::create(request), listener);
    // Starting from offline makes the wait for online prove that the channel connected.
    status->setConnectionSyncStatus(ConnectionSyncStatus::offline);
    listener->listenForRemoteChanges(manager, {SubscribableItem("/", true)});
    ASSERT_TRUE(pumpUntil([&] { return status->connectionSyncStatus() == ConnectionSyncStatus::online; }));

    // A change on the server rings the root subscription: the loop learns it.
    server.setItemFlags(userId, "/Team", {true, true, true});
    ASSERT_TRUE(serverDirectory("Team"));
    // The access change below would be dropped if it came before the loop knew the root
    // subscription, hence this wait.
    ASSERT_TRUE(pumpUntil([&] { return resolver->syncTask()->rootSubscription().has_value(); }));
    EXPECT_EQ(resolver->syncTask()->rootSubscription()->directoryPublicID, rootIdentifier);
    std::filesystem::create_directories(world->root / "Team");

    // Only the middle flag goes from true to false. That is the change the check answers by
    // reporting the access as removed, and the local folder made above is gone afterwards.
    server.setItemFlags(userId, "/Team", {true, false, true});
    server.notifyAccessChange(userId);
    ASSERT_TRUE(pumpUntil([&] { return !statusDelegate->events().empty(); }));
    ASSERT_TRUE(pumpUntil([&] { return resolver->teamfolderTask()->pendingChecks() == 0; }));
    EXPECT_EQ(statusDelegate->events()[0].kind(), SyncEvent::Kind::teamfolderAccessRemoved);
    EXPECT_FALSE(std::filesystem::exists(world->root / "Team"));

    status->setUserInitiatedSyncStatus(UserInitiatedSyncStatus::paused);
    manager->disconnect();
    // The reconnection task is given time to come to rest before the listener and the manager,
    // which are local to this test, are destroyed.
    pumpUntil([&] { return !reconnection->isRunning(); });
}

TEST_F(SyncResolverTest, WithoutAHostActivityTheLoopStillRuns)
{
    // Takes the place of the resolver from SetUp; the only difference is the null host activity.
    // The loop still counts itself as holding an activity.
    resolver = SyncResolver::make(world->root, dependencies, status, statusDelegate, selective, hashes, nullptr, noise,
                                  remoteActivity, first, second, nullptr, clock);
    resolver->webSocketDidReceiveDoorbell(home, "C", "M");
    settle();
    EXPECT_EQ(first->calls().size(), 1U);
    EXPECT_TRUE(resolver->syncTask()->holdsActivity());
}

} // namespace
} // namespace korvana::sync
