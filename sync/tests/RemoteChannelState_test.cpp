/*
 * Covers the state kept on the client side of the change channel: whether a subscribed folder
 * includes an item, which requests are still under way, and when a burst of doorbells has died
 * down. The folder rules are checked first on bare paths and then on real files, where the item's
 * type has to be read from disk. The observers post their callbacks to the main queue, so a test
 * has to pump the main run loop before it reads a counter. Quiet periods run on a manual clock and
 * therefore pass only when a test advances it.
 */
#include <KorvanaSync/core/SyncResolverError.h>
#include <KorvanaSync/remote/KvRemoteNoiseObserver.h>
#include <KorvanaSync/remote/OngoingRequestManager.h>
#include <KorvanaSync/remote/RemoteActivityObserver.h>
#include <KorvanaSync/remote/SubscribableItem.h>

#include "support/TempFolder.h"

#include <KorvanaPlatform/Clock.h>
#include <KorvanaPlatform/MainThread.h>
#include <KorvanaPlatform/RunLoop.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

namespace korvana::sync {
namespace {

using namespace std::chrono_literals;
using URL = SubscribableItem::URL;

TEST(SubscribableItem, CompareTable)
{
    // Without recursion a file is included if its parent is the subscribed folder, while a
    // directory is included only if it is that folder itself: "/r/Docs/a.txt" is in and
    // "/r/Docs/Sub/" is out. With recursion everything below counts, but whole path components
    // must match.
    struct Case {
        const char* subscription;
        bool recursive;
        const char* url;
        ItemType type;
        bool included;
    };
    // The subscription URL is built as `includesItemAtURL` does: the directory
    // form exactly when the item is a directory.
    const Case cases[] = {
        {"/r", true, "/r/a.txt", ItemType::file, true},
        {"/r/", true, "/r/Sub/", ItemType::directory, true},
        {"/r/Docs", false, "/r/Docs/a.txt", ItemType::file, true},
        {"/r/Docs/", false, "/r/Docs/", ItemType::directory, true},
        {"/r/Docs/", false, "/r/Docs/Sub/", ItemType::directory, false},
        {"/r/Docs", false, "/r/Docs/Sub/b.txt", ItemType::file, false},
        {"/r/Docs", false, "/r/Docs/x", ItemType::unknown, false},
        {"/r/Docs", true, "/r/Docs/Sub/b.txt", ItemType::file, true},
        {"/r/Docs/", true, "/r/Docs/Sub/", ItemType::directory, true},
        {"/r/Docs/", true, "/r/Docs/", ItemType::directory, true},
        {"/r/Docs/", true, "/r/Docs", ItemType::directory, false},
        {"/r/./Docs/../Docs", true, "/r/Docs/a", ItemType::file, true},
        // A name that merely begins with the subscribed directory's name is
        // not inside it.
        {"/r/Docs", true, "/r/Docs2/a.txt", ItemType::file, false},
        {"/r/Docs/", true, "/r/Docs2/Sub/", ItemType::directory, false},
        {"/r/Docs", true, "/r/Docs", ItemType::file, true},
        // Canonically equivalent names (precomposed and decomposed é) match.
        {"/r/Caf\xc3\xa9", false, "/r/Cafe\xcc\x81/a.txt", ItemType::file, true},
        // Spellings that are not in their standard form, and names that
        // only start alike, whatever their Unicode spelling.
        {"/r/a", true, "/r/ab", ItemType::file, false},
        {"/r/a", true, "/r/ab/", ItemType::directory, false},
        {"/r/a/", true, "/r//a/x", ItemType::file, true},
        {"/r/a", true, "/r/a/./x/../y", ItemType::file, true},
        {"/r/a", false, "/r/a//x", ItemType::file, true},
        {"/r/a", false, "/r/ab/x", ItemType::file, false},
        {"/r/Caf\xc3\xa9", true, "/r/Cafe\xcc\x81/x", ItemType::file, true},
        {"/r/Caf\xc3\xa9", true, "/r/Cafe\xcc\x81", ItemType::directory, true},
        {"/r/Caf\xc3\xa9", true, "/r/Cafe\xcc\x81x/y", ItemType::file, false},
        {"/r/Caf\xc3\xa9", false, "/r/Cafe\xcc\x81/", ItemType::directory, true},
        {"/r/Cafe", false, "/r/Caf\xc3\xa9/x", ItemType::file, false},
    };
    for (const auto& c : cases) {
        // The item's own path plays no part here, as compare receives both URLs; the item
        // contributes its recursive flag.
        SubscribableItem item("/unused/", c.recursive);
        EXPECT_EQ(item.compare(URL(c.url), URL(c.subscription), c.type), c.included)
            << c.subscription << (c.recursive ? " (recursive) " : " ") << c.url;
    }
}

TEST(SubscribableItem, IncludesItemsOnDiskAndRefusesLinks)
{
    testing::TempFolder root;
    std::filesystem::create_directories(root.path() / "Docs" / "Sub");
    std::filesystem::create_directories(root.path() / "Docs2");
    std::ofstream(root.path() / "Docs" / "a.txt") << "a";
    std::ofstream(root.path() / "Docs2" / "b.txt") << "b";
    // The link leads to a real directory, so following it would yield a valid item type. The check
    // below expects an exception, which shows that the link itself is examined.
    std::filesystem::create_symlink(root.path() / "Docs", root.path() / "link");

    SubscribableItem rootItem("/", true);
    SubscribableItem docs("/Docs/", true);
    SubscribableItem docsOnly("/Docs/", false);
    EXPECT_TRUE(rootItem.includesItemAtURL(root.path(), root.path() / "Docs" / "a.txt"));
    // Appending an empty component leaves a trailing slash, giving the directory form "Docs/Sub/".
    EXPECT_TRUE(rootItem.includesItemAtURL(root.path(), root.path() / "Docs" / "Sub" / ""));
    EXPECT_TRUE(docs.includesItemAtURL(root.path(), root.path() / "Docs" / "Sub" / ""));
    EXPECT_FALSE(docs.includesItemAtURL(root.path(), root.path() / "Docs2" / "b.txt"));
    EXPECT_TRUE(docsOnly.includesItemAtURL(root.path(), root.path() / "Docs" / "a.txt"));
    EXPECT_FALSE(docsOnly.includesItemAtURL(root.path(), root.path() / "Docs" / "Sub" / ""));

    try {
        (void)docs.includesItemAtURL(root.path(), root.path() / "link");
        // Reached only if the call did not throw. The hand-written try block is there because the
        // kind of the error is checked as well as its type.
        ADD_FAILURE() << "a symbolic link has no item type";
    } catch (const SyncResolverError& error) {
        EXPECT_EQ(error.kind(), SyncResolverError::Kind::unexpectedSituation);
    }
    // A path that does not exist surfaces as the file system's own exception, so callers have to
    // expect two exception types.
    EXPECT_THROW((void)docs.includesItemAtURL(root.path(), root.path() / "missing"), std::filesystem::filesystem_error);
}

TEST(SubscribableItem, EqualityAndHashCoverTheRemoteIdentifier)
{
    SubscribableItem absent("/Docs/", true);
    SubscribableItem present("/Docs/", true, "pid");
    EXPECT_NE(absent, present);
    EXPECT_EQ(present, SubscribableItem("/Docs/", true, "pid"));
    // Equal items must have equal hashes, or lookups in unordered containers would miss them.
    EXPECT_EQ(std::hash<SubscribableItem>{}(present), std::hash<SubscribableItem>{}(SubscribableItem("/Docs/", true, "pid")));
    EXPECT_NE(absent, SubscribableItem("/Docs/", false));
}

TEST(OngoingRequestManager, EntriesByEitherIdentifierAndTheSilenceSweep)
{
    OngoingRequestManager manager;
    ItemIdentifier local("100");
    ItemIdentifier remote("srv-1");
    ItemIdentifier other("200");

    EXPECT_FALSE(manager.areRequestsActive());
    EXPECT_FALSE(manager.removeOngoingRequestWaitingForRemoteSilence());

    manager.registerOngoingRequest(local, std::nullopt);
    // Registering the same local identifier again is harmless, and this call adds the remote one
    // as a further key. The three calls therefore leave three identifiers, not four.
    manager.registerOngoingRequest(local, remote);
    manager.registerOngoingRequest(other, std::nullopt);
    EXPECT_EQ(manager.ongoingRequestIdentifiers(), (std::unordered_set<ItemIdentifier>{local, remote, other}));
    // One known identifier is enough: the local one is unknown here, and the remote one still
    // finds the request.
    EXPECT_TRUE(manager.isThereOngoingRequest(ItemIdentifier("nope"), remote));
    EXPECT_FALSE(manager.isThereOngoingRequest(ItemIdentifier("nope"), std::nullopt));

    // Waiting for silence still counts as ongoing. The difference shows in the sweep, which
    // removes both waiting keys, leaves the running entry "200" alone and returns whether it
    // removed anything.
    manager.updateOngoingRequestToWaitingForRemoteSilence(local, remote);
    EXPECT_TRUE(manager.hasOngoingRequest(remote));
    EXPECT_TRUE(manager.isThereOngoingRequest(local, std::nullopt));
    EXPECT_TRUE(manager.removeOngoingRequestWaitingForRemoteSilence());
    EXPECT_EQ(manager.ongoingRequestIdentifiers(), (std::unordered_set<ItemIdentifier>{other}));
    EXPECT_FALSE(manager.removeOngoingRequestWaitingForRemoteSilence()); // running entries stay

    manager.removeOngoingRequest(other, remote); // absent keys are ignored
    EXPECT_FALSE(manager.areRequestsActive());
}

class CountingNoiseDelegate final : public RemoteNoiseObserverDelegate {
public:
    void remoteNoiseIsOver() override
    {
        ++calls;
        // Once a call has arrived on another thread the flag stays false, so a single check at the
        // end covers every call.
        onMainThread = onMainThread && platform::isMainThread();
    }
    int calls = 0;
    bool onMainThread = true;
};

/// Runs what is due on the main queue now.
void drainMain()
{
    std::atomic<bool> done{false};
    // The marker is queued behind the blocks that are already there. Since the main queue runs its
    // blocks in order, they have all finished once the marker has run.
    platform::DispatchQueue::main()->async([&done] { done = true; });
    platform::RunLoop::main().runUntil([&done] { return done.load(); }, 10s);
}

TEST(KvRemoteNoiseObserver, DoorbellsAtZeroFourAndEightEndOnceAtEighteen)
{
    auto clock = std::make_shared<platform::ManualClock>();
    auto observer = std::make_shared<KvRemoteNoiseObserver>(10s, clock);
    auto delegate = std::make_shared<CountingNoiseDelegate>();
    observer->setDelegate(delegate);

    // Each doorbell restarts the 10 s quiet period: the end moves from 10 s to 14 s and then to 18
    // s. At 8 + 9.9 = 17.9 s nothing may have been reported yet.
    observer->registerNoise();
    clock->advance(4s);
    observer->registerNoise();
    clock->advance(4s);
    observer->registerNoise();
    clock->advance(9900ms); // 17.9 s after the first doorbell
    drainMain();
    EXPECT_EQ(delegate->calls, 0);
    clock->advance(100ms); // 18 s
    drainMain();
    EXPECT_EQ(delegate->calls, 1);
    EXPECT_TRUE(delegate->onMainThread);
    // The report is made once per burst, so another minute of silence adds nothing.
    clock->advance(60s);
    drainMain();
    EXPECT_EQ(delegate->calls, 1);

    // A single doorbell: once, after the quiet period.
    observer->registerNoise();
    clock->advance(10s);
    drainMain();
    EXPECT_EQ(delegate->calls, 2);

    // Without a delegate the end of a quiet period does nothing.
    observer->registerNoise();
    delegate.reset();
    clock->advance(10s);
    drainMain();
    // With the delegate gone there is no counter to read, so the check is that the timer has fired
    // and no other was set.
    EXPECT_EQ(clock->pendingCount(), 0U);
}

TEST(RemoteActivityObserver, StampsEveryDoorbellAndRunsTheHandlerOnMain)
{
    RemoteActivityObserver observer;
    observer.handleActivity(); // no handler: only the time
    ASSERT_TRUE(observer.lastActivityTimestamp().has_value());

    int calls = 0;
    bool onMain = true;
    observer.setRemoteActivityTriggeredHandler([&] {
        ++calls;
        onMain = onMain && platform::isMainThread();
    });
    // The first call comes from a worker thread and the next from the main thread; the handler has
    // to run on the main thread for both. The join makes sure that the worker has finished with
    // the observer.
    std::thread([&observer] { observer.handleActivity(); }).join();
    observer.handleActivity();
    // The test occupies the main thread and has not pumped its loop yet, so neither handler call
    // can have run.
    EXPECT_EQ(calls, 0); // asynchronous
    platform::RunLoop::main().runUntil([&] { return calls == 2; }, 10s);
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(onMain);

    observer.setLastActivityTimestamp(std::nullopt);
    EXPECT_FALSE(observer.lastActivityTimestamp().has_value());
}

} // namespace
} // namespace korvana::sync
