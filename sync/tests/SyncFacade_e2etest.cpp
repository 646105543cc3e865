// The engine facade built the way the application builds it, against the
// service emulator: construction, set-up, the start of a subscription set and
// the other operations of the contract.

#include "host/TwoDeviceWorld.h"

#include <KorvanaSync/core/ConflictSuffix.h>
#include <KorvanaSync/core/MaintenanceTasksContainer.h>
#include <KorvanaSync/core/SyncLog.h>
#include <KorvanaSync/local/LocalChangesListenerImplementation.h>
#include <KorvanaSync/persistence/PersistenceManager.h>
#include <KorvanaSync/remote/RemoteChangeListenerManager.h>
#include <KorvanaSync/remote/RemoteChangesListenerError.h>
#include <KorvanaSync/remote/RemoteActivityObservable.h>
#include <KorvanaSync/remote/WebSocketManager.h>
#include <KorvanaSync/selective/SelectiveSyncHandler.h>
#include <KorvanaSync/status/SyncTaskStatus.h>

#include <KorvanaSync/core/KorvanaSync.h>

#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/LogLevel.h>
#include <KorvanaPlatform/Logger.h>
#include <KorvanaPlatform/RunLoop.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvana::sync {
namespace {

using namespace std::chrono_literals;
using testing::Device;
using testing::TwoDeviceWorld;

// Runs the main run loop until the predicate holds or the timeout passes, and returns the loop's
// verdict. Waiting this way, rather than sleeping, lets work queued for the main thread proceed
// while the test waits.
bool facadePumpUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout = 30s)
{
    return platform::RunLoop::main().runUntil(predicate, timeout);
}

/// The engine observes exactly `directories`, and its channel is connected
/// with the root subscribed. The channel always subscribes the whole root;
/// which folders the loop syncs, and how deep, is the observed list's business.
bool listensFor(SyncFacadeImplementation& engine, const SubscribableItemSet& directories)
{
    const auto folders = engine.webSocketManager()->subscribedFolders();
    // The vectors compare element by element, so the engine's list must have the order in which
    // the set iterates; the sets used in these tests hold one item each. The size check stands
    // before folders[0] so that an empty list yields false instead of an invalid access.
    return engine.remoteChangeListenerManager()->observedDirectories() ==
               std::vector<SubscribableItem>(directories.begin(), directories.end()) &&
           engine.webSocketManager()->connectionState() == WebSocketManager::ConnectionState::connected &&
           folders.size() == 1 && folders[0].recursive;
}

/// The messages logged on one of the engine's channels while it exists.
class ChannelMessages {
public:
    // Members are initialised in the order of their declaration, so the channel's verbosity is
    // stored before the constructor body changes it.
    explicit ChannelMessages(SyncLogChannel channel)
        : name_(SyncLog::name(channel))
        , channel_(SyncLog::channel(channel))
        , verbosity_(channel_->verbosity())
        , handle_(platform::Logger::addSink([this](const platform::LogRecord& record, std::string_view) {
            // The sink sees records of other channels too, so they are filtered by name before the
            // lock is taken.
            if (record.channel != name_) {
                return;
            }
            std::lock_guard lock(mutex_);
            // Builds an own std::string, so that the text outlives the log record.
            messages_.emplace_back(record.message);
        }))
    {
        // Lowers the threshold to debug, so that messages of that level are not held back by the
        // channel's normal setting.
        channel_->setVerbosity(platform::LogVerbosity::debug);
    }
    // Puts back the verbosity found at construction, since the channel is shared with the rest of
    // the process and later tests would otherwise inherit the debug setting.
    ~ChannelMessages() { channel_->setVerbosity(verbosity_); }
    // The sink captures this, so the object must stay at its address. Deleting the copy operations
    // also suppresses the implicit moves.
    ChannelMessages(const ChannelMessages&) = delete;
    ChannelMessages& operator=(const ChannelMessages&) = delete;

    std::size_t count(const std::string& message) const
    {
        // The same mutex guards the sink's insertions, so a count can be taken while other threads
        // log. Entries must match the whole message exactly; one with extra text is not counted.
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count(messages_.begin(), messages_.end(), message));
    }

private:
    const std::string name_;
    const SyncLog::Channel channel_;
    const std::uint8_t verbosity_;
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
    // Declared last on purpose: the sink is added after the mutex and the vector it uses exist,
    // and the handle is destroyed before them.
    platform::Logger::SinkHandle handle_;
};

TEST(SyncFacadeWebSocketRequest, TakesTheHostAndPortOfTheBaseURLAndTheChannelPath)
{
    struct Case {
        std::string base;
        std::string url;
    };
    // The scheme becomes wss even for http, and whatever path the base has is replaced by
    // /2.1/subscribe: "/some/deep/path/" leaves no trace. User information, port and query are
    // kept, the fragment is dropped, and an IPv6 host keeps its brackets.
    const std::vector<Case> cases{
        {"https://api.example.com/2.1", "wss://api.example.com/2.1/subscribe"},
        {"https://api.example.com:8443/some/deep/path/", "wss://api.example.com:8443/2.1/subscribe"},
        {"https://127.0.0.1:4431", "wss://127.0.0.1:4431/2.1/subscribe"},
        {"http://user@host.example/x?tenant=7#part", "wss://user@host.example/2.1/subscribe?tenant=7"},
        {"https://[::1]:9000/api", "wss://[::1]:9000/2.1/subscribe"},
    };
    for (const auto& [base, url] : cases) {
        const auto request = SyncFacadeImplementation::webSocketURLRequest(base);
        // Has to stop the test on failure, because the lines below dereference the result.
        ASSERT_TRUE(request) << base << ": " << request.error().description();
        EXPECT_EQ(request->url, url) << base;
        // 13 is the protocol version that RFC 6455 fixes for WebSocket handshakes.
        EXPECT_EQ(request->value("Sec-WebSocket-Version"), "13") << base;
        EXPECT_EQ(request->timeout, 60s) << base;
        EXPECT_EQ(request->subProtocols.size(), 1U) << base;
    }

    // Each entry lacks a usable scheme or host: no scheme, an empty one, one with a space, no
    // host, an empty host before a path, a host with a space, and last a user and a port with
    // nothing between them.
    const std::vector<std::string> unusable{"", "api.example.com/2.1", "://host/x", "ht tp://host", "https://",
                                            "https:///path", "https://host name/x", "https://user@:80/x"};
    for (const auto& base : unusable) {
        const auto request = SyncFacadeImplementation::webSocketURLRequest(base);
        ASSERT_FALSE(request) << base << " gave " << request->url;
        EXPECT_EQ(request.error().kind(), RemoteChangesListenerError::Kind::invalidBaseURL) << base;
    }
}

// Offers two ways to an engine. Tests that call device().start() work with the world's own engine
// through engine(); tests that need an engine that has not been set up build one into engine_.
// Both use the host objects of device a, and TearDown() cleans up engine_ alone.
class SyncFacadeTest : public ::testing::Test {
protected:
    Device& device() { return world.a(); }
    SyncFacadeImplementation& engine() { return world.a().engine(); }

    /// Builds the engine without starting anything.
    void make()
    {
        // Passes the same host objects that the tests later inspect, such as the status delegate
        // and the activity object, so effects of engine_ can be observed through device().host().
        auto& host = device().host();
        auto made = SyncFacadeImplementation::make(host.dependencies(), host.status, host.communicator, host.allower,
                                                   world.userId(), host.activity);
        ASSERT_TRUE(made) << made.error().description();
        engine_ = std::move(*made);
    }

    void TearDown() override
    {
        // engine_ is null in tests that use the world's engine or keep their engines in local
        // variables.
        if (engine_) {
            engine_->tearDown();
            // Work queued before the tear-down may still be waiting, so the queues are drained
            // while the engine is alive and the last reference is dropped afterwards.
            testing::drainEngineQueues();
            engine_.reset();
        }
    }

    // Declared before engine_, so the world and its host objects are destroyed after the engine
    // that was built on them.
    TwoDeviceWorld world;
    std::shared_ptr<SyncFacadeImplementation> engine_;
};

TEST_F(SyncFacadeTest, ConstructionWiresEverythingAndStartsNothing)
{
    // A marker value: the later check for "-konflikt" can succeed only if making the engine
    // replaced it.
    conflict_suffix::set("-before");
    make();
    EXPECT_EQ(engine_->syncStatusTask()->setupStatus(), SetupStatus::inProgress);
    EXPECT_EQ(engine_->webSocketManager()->connectionState(), WebSocketManager::ConnectionState::disconnected);
    EXPECT_TRUE(engine_->remoteChangeListenerManager()->observedDirectories().empty());
    // Asks the server's side as well, so a connection that the engine opened without reporting it
    // would be noticed.
    EXPECT_EQ(world.server().channelConnectionCount(), 0U);
    EXPECT_EQ(conflict_suffix::current(), "-konflikt");

    // One file per account, named after its identifier.
    const auto path = PersistenceManager::databasePath(device().host().databaseDirectory, world.userId());
    ASSERT_TRUE(path);
    EXPECT_TRUE(std::filesystem::exists(*path));
    // A second engine for the same account, made while the first still lives, must succeed and
    // share the existing database file.
    auto again = SyncFacadeImplementation::make(device().host().dependencies(), device().host().status,
                                                device().host().communicator, device().host().allower, world.userId());
    ASSERT_TRUE(again);
    auto other = SyncFacadeImplementation::make(device().host().dependencies(), device().host().status,
                                                device().host().communicator, device().host().allower, "someone-else");
    ASSERT_TRUE(other);
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(device().host().databaseDirectory)) {
        // Three engines for two accounts have been made by now, so two files are expected. The
        // extension has to match exactly, which leaves out directories such as "downloads" and
        // names ending in ".sqlite-wal".
        files += entry.path().extension() == ".sqlite" ? 1 : 0;
    }
    EXPECT_EQ(files, 2U);
    (*again)->tearDown();
    (*other)->tearDown();
    // Both engines are torn down before one common drain, and the references go after it, in the
    // same order as in TearDown().
    testing::drainEngineQueues();
    again->reset();
    other->reset();
    // Closes the database of the second account alone, as engine_ still exists for the first one
    // and the next engine is made for that account too.
    PersistenceManager::closeDatabase(*PersistenceManager::databasePath(device().host().databaseDirectory, "someone-else"));

    // The last engine made decides the process-wide conflict suffix.
    auto dependencies = device().host().dependencies();
    dependencies.conflictSuffix = "-Konflikt-2";
    auto third = SyncFacadeImplementation::make(dependencies, device().host().status, device().host().communicator,
                                                device().host().allower, world.userId());
    ASSERT_TRUE(third);
    EXPECT_EQ(conflict_suffix::current(), "-Konflikt-2");
    (*third)->tearDown();
    testing::drainEngineQueues();
}

TEST_F(SyncFacadeTest, EnginesOfTwoAccountsOnOneDatabaseDirectoryLeaveEachOthersDownloadTemporaries)
{
    namespace fs = std::filesystem;
    make();
    const auto downloads = device().host().databaseDirectory / "downloads";
    // The first engine's folder of temporaries: the folder it made there, or
    // the shared folder itself where engines share one.
    fs::path mine = downloads;
    for (const auto& entry : fs::directory_iterator(downloads)) {
        if (entry.is_directory()) {
            mine = entry.path();
        }
    }
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before the next line looks for it.
    std::ofstream(mine / "download-running") << "half of a file";
    ASSERT_TRUE(fs::exists(mine / "download-running"));

    auto& host = device().host();
    auto other = SyncFacadeImplementation::make(host.dependencies(), host.status, host.communicator, host.allower,
                                                "someone-else");
    ASSERT_TRUE(other) << other.error().description();
    // Checked right after construction and before the second engine's tear-down, so a missing file
    // points to the making of that engine.
    EXPECT_TRUE(fs::exists(mine / "download-running")) << "the second account's engine emptied " << mine;
    (*other)->tearDown();
    testing::drainEngineQueues();
    other->reset();
    PersistenceManager::closeDatabase(*PersistenceManager::databasePath(host.databaseDirectory, "someone-else"));
}

TEST_F(SyncFacadeTest, AnUnusableBaseURLFailsBeforeTheDatabaseIsTouched)
{
    auto dependencies = device().host().dependencies();
    dependencies.websocketBaseURL = "not a url";
    // A directory that does not exist yet: had the database been prepared before the URL was
    // checked, the folder would be there at the end.
    dependencies.databaseDirectoryURL = world.folder() / "never-made";
    const auto made = SyncFacadeImplementation::make(dependencies, device().host().status, device().host().communicator,
                                                     device().host().allower, world.userId());
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().kind(), SyncResolverError::Kind::remoteChanges);
    EXPECT_FALSE(std::filesystem::exists(world.folder() / "never-made"));
}

TEST_F(SyncFacadeTest, ASetUpWithoutStatusDelegateOnlyLogsAndListeningStaysParked)
{
    ChannelMessages log(SyncLogChannel::sync);
    auto& host = device().host();
    // A delegate of its own instead of host.status, so that the test can let go of it without
    // disturbing the host.
    auto released = std::make_shared<testing::RecordingSyncStatusDelegate>();
    auto made = SyncFacadeImplementation::make(host.dependencies(), released, host.communicator, host.allower,
                                               world.userId());
    ASSERT_TRUE(made);
    engine_ = *made;
    // Drops the test's reference before set-up. The engine is expected to find no delegate then,
    // which shows that it does not keep one alive itself.
    released.reset();
    engine_->setup();
    // Read without pumping the run loop, so the message must be logged before setup() returns.
    EXPECT_EQ(log.count("Cannot proceed with setup without a retained `SyncStatusDelegate`. Aborting..."), 1U);
    engine_->listenForRemoteChanges({SubscribableItem("/", true)});
    EXPECT_EQ(log.count("Setup not finished. Syncronisation will start once it will be done"), 1U);
    // The set is parked, not taken over: it appears among the directories to observe after set-up,
    // while the last received set stays empty and the status remains inProgress.
    ASSERT_TRUE(engine_->directoriesToObserveAfterSetup());
    EXPECT_TRUE(engine_->lastReceivedDirectoriesToObserve().empty());
    EXPECT_EQ(engine_->syncStatusTask()->setupStatus(), SetupStatus::inProgress);
}

TEST_F(SyncFacadeTest, ASetParkedBeforeSetUpEndsIsTheLatestAndStartsWhenSetUpEnds)
{
    ChannelMessages log(SyncLogChannel::sync);
    make();
    engine_->setSyncSubscriptionUpdaterDelegate(device().host().subscriptions);
    engine_->internetConnectionAvailabilityDidChange(true);
    engine_->setup();
    // The sets differ in the recursive flag alone, which is enough to tell which of them was kept.
    const SubscribableItemSet first{SubscribableItem("/", true)};
    const SubscribableItemSet second{SubscribableItem("/", false)};
    engine_->listenForRemoteChanges({first.begin(), first.end()});
    engine_->listenForRemoteChanges({second.begin(), second.end()});
    // Both calls are parked and each logs its message, but the second set replaces the first
    // instead of being merged with it.
    EXPECT_EQ(log.count("Setup not finished. Syncronisation will start once it will be done"), 2U);
    ASSERT_TRUE(engine_->directoriesToObserveAfterSetup());
    EXPECT_EQ(*engine_->directoriesToObserveAfterSetup(), second);

    // At the end of set-up the parked set starts (with the clean-up), the
    // channel connects and subscribes it, and the first loop runs from the
    // doorbell the new subscription gets.
    ASSERT_TRUE(facadePumpUntil([&] { return engine_->syncStatusTask()->setupStatus() == SetupStatus::done; }));
    // Waited for step by step, because the end of set-up, the takeover of the parked set and the
    // connected channel need not coincide. A timeout then names the step that did not happen.
    ASSERT_TRUE(facadePumpUntil([&] { return engine_->lastReceivedDirectoriesToObserve() == second; }));
    ASSERT_TRUE(facadePumpUntil([&] { return listensFor(*engine_, second); }));
    // The parked set must be cleared once started, or it would look as if it were still waiting.
    EXPECT_FALSE(engine_->directoriesToObserveAfterSetup());
    ASSERT_TRUE(facadePumpUntil([&] { return engine_->syncStatus().kind() == SyncStatus::Kind::synced; }));

    // The same items again, in any order: nothing happens.
    engine_->listenForRemoteChanges({second.begin(), second.end()});
    // One message for one repeat: the two earlier calls came during set-up and logged the parking
    // message instead.
    EXPECT_EQ(log.count("listenForRemoteChanges() was called but the SubscribableItems did not change. Doing nothing."),
              1U);
}

TEST_F(SyncFacadeTest, ASetChosenWhilePausedWaitsWithItsCleanUpUntilSyncIsEnabled)
{
    ASSERT_TRUE(device().start());
    ASSERT_TRUE(device().quiet()) << device().busyReason();
    ChannelMessages cleanupLog(SyncLogChannel::cleanupSelectiveSync);

    engine().enableSync(false);
    EXPECT_EQ(engine().syncStatus().kind(), SyncStatus::Kind::paused);
    const SubscribableItemSet chosen{SubscribableItem("/", false)};
    engine().listenForRemoteChanges({chosen.begin(), chosen.end()});
    // The choice is recorded at once, in the engine and in the selective sync handler, although
    // the channel stays unconnected. What waits for the end of the pause is the clean-up, marked
    // by the flag.
    EXPECT_EQ(engine().lastReceivedDirectoriesToObserve(), chosen);
    EXPECT_TRUE(engine().shouldRunSelectiveSyncCleanupAfterPause());
    EXPECT_EQ(engine().selectiveSyncHandler()->activeSubscriptions(), chosen);
    EXPECT_NE(engine().webSocketManager()->connectionState(), WebSocketManager::ConnectionState::connected);
    // The same set again while paused: the owed clean-up still counts, and is noted once.
    engine().listenForRemoteChanges({chosen.begin(), chosen.end()});
    EXPECT_TRUE(engine().shouldRunSelectiveSyncCleanupAfterPause());

    // Enabling runs the owed clean-up, then listens again.
    engine().enableSync(true);
    // The flag going down is awaited before the channel is checked, following the order in which
    // the engine does the two.
    ASSERT_TRUE(facadePumpUntil([&] { return !engine().shouldRunSelectiveSyncCleanupAfterPause(); }));
    ASSERT_TRUE(facadePumpUntil([&] { return listensFor(engine(), chosen); }));
    EXPECT_TRUE(device().quiet()) << device().busyReason();
    // The host heard of the set when sync was enabled; by then the root
    // subscription may have learnt its server identifier.
    const auto heard = device().host().subscriptions->items();
    ASSERT_EQ(heard.size(), 1U);
    EXPECT_EQ(heard[0].relativeLocalURL(), chosen.begin()->relativeLocalURL());
    EXPECT_FALSE(heard[0].recursive());
}

TEST_F(SyncFacadeTest, TheObservedSetChosenAgainWhilePausedIsListenedToAgainAfterItsCleanUp)
{
    ASSERT_TRUE(device().start());
    ASSERT_TRUE(device().quiet()) << device().busyReason();
    const SubscribableItemSet observed{SubscribableItem("/", true)};
    const SubscribableItemSet other{SubscribableItem("/", false)};

    // Paused, the user picks another set and then the one observed before:
    // the clean-up is owed, and the channel's list does not change.
    engine().enableSync(false);
    // The detour over another set is what makes the clean-up owed. The final choice equals the
    // list from before the pause, so a comparison of old and new list alone would find nothing to
    // do.
    engine().listenForRemoteChanges({other.begin(), other.end()});
    engine().listenForRemoteChanges({observed.begin(), observed.end()});
    EXPECT_TRUE(engine().shouldRunSelectiveSyncCleanupAfterPause());

    // The clean-up closes the channel; it must open again for the same list.
    engine().enableSync(true);
    ASSERT_TRUE(facadePumpUntil([&] { return !engine().shouldRunSelectiveSyncCleanupAfterPause(); }));
    ASSERT_TRUE(facadePumpUntil([&] { return listensFor(engine(), observed); })) << "the channel stayed closed";
    // Being connected is not enough; a new file has to be synced through the reopened channel.
    world.a().writeFile("after.txt", "after the pause");
    EXPECT_TRUE(world.settle()) << world.differences();
}

TEST_F(SyncFacadeTest, TheSelectiveSyncCallbacksMoveToTheMainThread)
{
    ASSERT_TRUE(device().start());
    ASSERT_TRUE(device().quiet()) << device().busyReason();
    auto& keeper = *device().host().subscriptions;
    const SubscribableItemSet started{SubscribableItem("/", true)};
    const SubscribableItemSet learnt{SubscribableItem("/", true, std::string("root-id"))};
    const SubscribableItemSet flat{SubscribableItem("/", false)};

    // Storing a set only tells the host.
    auto updates = keeper.updateCount();
    // Called from a second thread on purpose. join() waits for the call to return, which also
    // keeps the captured references valid, and the effect is then awaited on the main run loop.
    std::thread([&] { engine().persistSelectiveSyncDirectories(learnt); }).join();
    // Counting from a value read beforehand separates this update from those sent during start.
    ASSERT_TRUE(facadePumpUntil([&] { return keeper.updateCount() == updates + 1; }));
    EXPECT_EQ(keeper.items(), (std::vector<SubscribableItem>{learnt.begin(), learnt.end()}));
    // The learnt identifier goes to the host, while the engine's own last received set is left as
    // it was at start.
    EXPECT_EQ(engine().lastReceivedDirectoriesToObserve(), started);

    // A refresh restarts listening for the set, without a clean-up, and tells the host.
    ChannelMessages cleanupLog(SyncLogChannel::cleanupSelectiveSync);
    updates = keeper.updateCount();
    std::thread([&] { engine().refreshListenToRemote(flat); }).join();
    ASSERT_TRUE(facadePumpUntil([&] { return keeper.updateCount() == updates + 1; }));
    // In contrast to storing a set, a refresh also replaces the engine's last received set.
    EXPECT_EQ(engine().lastReceivedDirectoriesToObserve(), flat);
    EXPECT_EQ(keeper.items(), (std::vector<SubscribableItem>{flat.begin(), flat.end()}));
    ASSERT_TRUE(facadePumpUntil([&] { return listensFor(engine(), flat); }));
    EXPECT_EQ(cleanupLog.count("Task callback called: true"), 1U);
    EXPECT_TRUE(device().quiet()) << device().busyReason();
}

TEST_F(SyncFacadeTest, OperationsOfAFreshEngine)
{
    make();
    engine_->setSyncSubscriptionUpdaterDelegate(device().host().subscriptions);

    // Nothing to restart before the channel delivered hashes.
    const auto restarted = engine_->restartSync();
    ASSERT_FALSE(restarted);
    EXPECT_EQ(restarted.error().kind(), SyncError::Kind::setupFailure);

    // Badges: an item not on disk is an error; a stored case decides otherwise.
    EXPECT_EQ(engine_->itemStatus(device().url("missing.txt")), KvItemSyncStatus::error);
    const auto remote = engine_->remoteIdentifier(device().root());
    ASSERT_TRUE(remote) << remote.error().description();
    // The result is nested: the lookup for the root succeeds but holds no identifier yet. For a
    // path outside the root, the lookup itself fails.
    EXPECT_FALSE(*remote);
    EXPECT_FALSE(engine_->remoteIdentifier(world.folder() / "outside"));

    // Without network, enabling leaves the engine offline with every part enabled.
    engine_->internetConnectionAvailabilityDidChange(false);
    engine_->enableSync(true);
    // Connection and user choice are tracked separately, so being offline does not undo the user's
    // enabling.
    EXPECT_EQ(engine_->syncStatusTask()->connectionSyncStatus(), ConnectionSyncStatus::offline);
    EXPECT_EQ(engine_->syncStatusTask()->userInitiatedSyncStatus(), UserInitiatedSyncStatus::enabled);

    // The listener's badge-relevant parts and the activity signal.
    EXPECT_EQ(engine_->localChangesListener(), engine_->localChangesListenerImplementation());
    EXPECT_FALSE(engine_->isUploading());
    EXPECT_FALSE(engine_->isDowloading());
    EXPECT_TRUE(engine_->allErrors().empty());
    engine_->resetRemoteActivityStatus();
    EXPECT_FALSE(engine_->remoteActivityObserver()->lastActivityTimestamp());
}

TEST_F(SyncFacadeTest, TearDownSendsOfflineOnceAndNothingAfterIt)
{
    ASSERT_TRUE(device().start());
    ASSERT_TRUE(device().quiet()) << device().busyReason();
    auto& status = *device().host().status;
    // Taken once the device is quiet, so that the one further status can be put down to the
    // tear-down.
    const auto before = status.statuses().size();
    engine().tearDown();
    const auto after = status.statuses();
    // Read right after tearDown() without pumping, so the offline status must have been sent by
    // the time it returns. The assertion also guarantees that back() has an element.
    ASSERT_EQ(after.size(), before + 1);
    EXPECT_EQ(after.back().kind(), SyncStatus::Kind::offline);
    EXPECT_NE(engine().webSocketManager()->connectionState(), WebSocketManager::ConnectionState::connected);

    // Changes after tear-down reach no one.
    device().writeFile("late.txt", "late");
    engine().enableSync(false);
    // Gives late work the chance to run before the last count; without the drain, a status still
    // queued would go unnoticed.
    testing::drainEngineQueues();
    EXPECT_EQ(status.statuses().size(), before + 1);
}

} // namespace
} // namespace korvana::sync
