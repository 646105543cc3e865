// The listener's request queue on the real main loop with a manual clock:
// flush delays and the immediate flush, order, de-duplication, the in-flight
// limit, due dates and validators, switching off, and the purge.

#include "support/ListenerFakes.h"

#include <KorvanaSync/core/SyncDependencies.h>
#include <KorvanaSync/local/LocalChangesListenerAPICommunicator.h>
#include <KorvanaSync/local/LocalChangesListenerRequestQueue.h>

#include <KorvanaPlatform/DispatchQueue.h>

#include <gtest/gtest.h>

#include <chrono>

namespace korvana::sync {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// The identifier also serves as the second argument, and parent and date are fixed. Two calls with
// the same arguments therefore describe the same item, and tests vary only identifier, type and
// level.
LocalItem item(const std::string& identifier, ItemType type, std::int64_t treeLevel)
{
    return LocalItem(ItemIdentifier(identifier), identifier, ItemIdentifier("parent"), "", std::nullopt, type,
                     common::Date(std::chrono::seconds(1'600'000'000)), std::nullopt, treeLevel, false);
}

// Builds a new container on each call. Tests can still pass a fresh request to hasRequest to find
// a queued one, because requests compare by their item and not by the container's address.
LocalItemAPIRequest upload(const std::string& identifier, std::int64_t treeLevel = 1)
{
    return LocalItemAPIRequest::uploadFile(
        std::make_shared<LocalFileContainer>(item(identifier, ItemType::file, treeLevel), nullptr, nullptr),
        UploadPriority::high);
}

// Directory requests end up at the fake engine communicator while uploads end up at the fake
// uploader, so the two kinds can be counted apart. They also differ in the queue: only the
// directories take an in-flight slot.
LocalItemAPIRequest createDirectory(const std::string& identifier, std::int64_t treeLevel = 1)
{
    return LocalItemAPIRequest::createDirectory(std::make_shared<LocalDirectoryContainer>(
        item(identifier, ItemType::directory, treeLevel), nullptr, nullptr));
}

// Queues made by one test share the communicator and its fakes, so call counts add up across them.
// The fakes hold each request open until the test completes it, which is what makes the in-flight
// state observable.
class RequestQueueTest : public ::testing::Test {
protected:
    RequestQueueTest()
    {
        SyncDependencies dependencies;
        dependencies.syncAPICommunicator = engine;
        dependencies.uploader = uploader;
        dependencies.downloader = std::make_shared<FakeDownloader>();
        communicator = std::make_shared<LocalChangesListenerAPICommunicator>(dependencies, hashes, "/sync");
    }

    // The defaults are the limits the tests count against: the 300th waiting request flushes at
    // once, and five non-upload requests in flight stop further sending.
    std::shared_ptr<LocalChangesListenerRequestQueue> makeQueue(std::int64_t maxWaiting = 300,
                                                                std::int64_t maxOnGoing = 5)
    {
        return LocalChangesListenerRequestQueue::create(100ms, communicator, maxWaiting, maxOnGoing, clock);
    }

    /// Runs the main queue until nothing more happens on its own.
    static void drain()
    {
        // Each nested block queues behind what is already there. Work that was queued before the
        // call may thus post a block which posts another, and both still run before done is set.
        // Longer chains need a second drain. The manual clock does not move, so timers stay where
        // they are.
        bool done = false;
        platform::DispatchQueue::main()->async([&] {
            platform::DispatchQueue::main()->async([&] { platform::DispatchQueue::main()->async([&] { done = true; }); });
        });
        ASSERT_TRUE(pumpUntil([&] { return done; }));
    }

    std::shared_ptr<FakeEngineCommunicator> engine = std::make_shared<FakeEngineCommunicator>();
    std::shared_ptr<FakeUploader> uploader = std::make_shared<FakeUploader>();
    std::shared_ptr<RecordingHashScheduling> hashes = std::make_shared<RecordingHashScheduling>();
    std::shared_ptr<LocalChangesListenerAPICommunicator> communicator;
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
};

TEST_F(RequestQueueTest, FlushesRequestDelayAfterTheLastAddOrAtOnceAtTheWaitingLimit)
{
    auto queue = makeQueue();
    // One short of the limit of 300, so only the delay can cause the flush.
    for (int index = 0; index < 299; ++index) {
        queue->add({upload("f" + std::to_string(index)), nullptr, std::nullopt, nullptr});
    }
    drain();
    // With the 1 ms further down this makes exactly the 100 ms delay, which pins the flush to its
    // boundary. The drain before it gives blocks already on the main queue their turn before time
    // moves.
    clock->advance(99ms);
    drain();
    EXPECT_EQ(uploader->uploadCount(), 0U);
    EXPECT_EQ(queue->waitingRequestCount(), 299U);
    clock->advance(1ms);
    // All 299 go out although the in-flight limit is five, since uploads do not count towards it.
    ASSERT_TRUE(pumpUntil([&] { return uploader->uploadCount() == 299; }));

    // The 300th waiting request flushes without waiting for the clock.
    auto second = makeQueue();
    for (int index = 0; index < 300; ++index) {
        second->add({upload("g" + std::to_string(index)), nullptr, std::nullopt, nullptr});
    }
    // Checked before the main loop runs again, so the last add itself must have emptied the
    // waiting list and left no timer behind. The uploads may follow later: 299 from the first
    // queue and 300 from this one make 599.
    EXPECT_EQ(second->waitingRequestCount(), 0U);
    EXPECT_FALSE(second->isFlushPending());
    ASSERT_TRUE(pumpUntil([&] { return uploader->uploadCount() == 599; }));
}

TEST_F(RequestQueueTest, SendsShallowItemsFirstAndDirectoriesBeforeFilesAndDropsDuplicates)
{
    auto queue = makeQueue();
    std::vector<std::string> completed;
    // Added in nearly the reverse of the expected order, so sending in order of arrival would fail
    // the checks below.
    queue->add({upload("deep-file", 2), nullptr, std::nullopt, nullptr});
    queue->add({upload("file", 1), [&](const ResolverResult&) { completed.push_back("first"); }, std::nullopt, nullptr});
    queue->add({upload("file", 1), [&](const ResolverResult&) { completed.push_back("second"); }, std::nullopt, nullptr});
    queue->add({createDirectory("dir", 1), nullptr, std::nullopt, nullptr});
    clock->advance(100ms);
    // Four adds lead to three requests: the second "file" upload is dropped as equal to the first.
    ASSERT_TRUE(pumpUntil([&] { return uploader->uploadCount() == 2 && engine->callCount() == 1; }));
    drain();
    // The directory went out first, then the level-1 file, then the deep one.
    ASSERT_EQ(uploader->uploadCount(), 2U);
    EXPECT_EQ(uploader->uploads()[0].container->item().identifier().string(), "file");
    EXPECT_EQ(uploader->uploads()[1].container->item().identifier().string(), "deep-file");
    EXPECT_EQ(engine->calls()[0].localIdentifier, "dir");
    // Of the two equal uploads only the first one's handler ever runs.
    auto uploads = uploader->uploads();
    // A failure ends a request just as a success does: its handler runs and it leaves the
    // in-flight set, so hasRequest no longer finds it. The deep file has had no answer and is
    // still found.
    uploads[0].completion(std::unexpected(SyncResolverError::offline()));
    ASSERT_TRUE(pumpUntil([&] { return completed.size() == 1; }));
    drain();
    EXPECT_EQ(completed, std::vector<std::string>{"first"});
    EXPECT_FALSE(queue->hasRequest({upload("file"), nullptr, std::nullopt, nullptr}));
    // The request asked for has level 1 while the queued one has level 2. They still match,
    // because the level takes no part in equality.
    EXPECT_TRUE(queue->hasRequest({upload("deep-file"), nullptr, std::nullopt, nullptr}));
}

TEST_F(RequestQueueTest, FiveNonUploadRequestsInFlightHoldEverythingBackEvenAfterSwitchingOffAndOn)
{
    auto queue = makeQueue();
    for (int index = 0; index < 7; ++index) {
        queue->add({createDirectory("d" + std::to_string(index)), nullptr, std::nullopt, nullptr});
    }
    // At level 3 it sorts behind the seven directories. It takes no slot itself, yet it is held
    // back with the two remaining directories while all five slots are taken.
    queue->add({upload("file", 3), nullptr, std::nullopt, nullptr});
    clock->advance(100ms);
    ASSERT_TRUE(pumpUntil([&] { return engine->callCount() == 5; }));
    drain();
    EXPECT_EQ(engine->callCount(), 5U);
    EXPECT_EQ(uploader->uploadCount(), 0U);
    EXPECT_EQ(queue->onGoingRequestCount(), 5);

    // Switching off drops what is ready; switching on again does not forget
    // the five still in flight.
    queue->enableQueue(false);
    queue->enableQueue(true);
    // The two unsent directories and the upload are gone, so only requests added from here on can
    // follow when a slot frees.
    EXPECT_EQ(queue->readyToSendRequestCount(), 0U);
    queue->add({createDirectory("late"), nullptr, std::nullopt, nullptr});
    queue->add({upload("file", 3), nullptr, std::nullopt, nullptr});
    clock->advance(100ms);
    drain();
    EXPECT_EQ(engine->callCount(), 5U);
    EXPECT_EQ(uploader->uploadCount(), 0U);
    EXPECT_TRUE(queue->hasRequest({createDirectory("d0"), nullptr, std::nullopt, nullptr}));

    // Frees one slot, which "late" takes at once because level 1 goes before the upload's level 3.
    // The count is back at five and the upload keeps waiting.
    engine->complete(0, {});
    ASSERT_TRUE(pumpUntil([&] { return engine->callCount() == 6; }));
    drain();
    EXPECT_EQ(queue->onGoingRequestCount(), 5);
    EXPECT_EQ(uploader->uploadCount(), 0U);
    // Uploads take no slot: once a slot frees the upload goes out, and the
    // count stays that of the non-upload requests.
    engine->complete(1, {});
    ASSERT_TRUE(pumpUntil([&] { return uploader->uploadCount() == 1; }));
    drain();
    EXPECT_EQ(queue->onGoingRequestCount(), 4);
    // Four directories plus the upload: this size includes uploads, while onGoingRequestCount
    // leaves them out.
    EXPECT_EQ(queue->onGoingRequestsSize(), 5U);
}

TEST_F(RequestQueueTest, ANotYetDueRequestWaitsOnOneTimerWhileLaterRequestsGoFirst)
{
    auto queue = makeQueue();
    int validatorCalls = 0;
    // At level 1 it sorts ahead of the level-2 upload added next, so the upload can only go out if
    // a request that is not yet due is passed over and does not block those behind it.
    queue->add({createDirectory("later"), nullptr, clock->now() + 2s, [&] {
                    ++validatorCalls;
                    return true;
                }});
    queue->add({upload("now", 2), nullptr, std::nullopt, nullptr});
    clock->advance(100ms);
    ASSERT_TRUE(pumpUntil([&] { return uploader->uploadCount() == 1; }));
    drain();
    drain();
    // Not due: no validator asked, no spinning on the main queue, one timer.
    EXPECT_EQ(engine->callCount(), 0U);
    EXPECT_EQ(validatorCalls, 0);
    EXPECT_EQ(clock->pendingCount(), 1U);
    // 100 ms have passed already, so this reaches 1999 ms of the 2 s, and the next step of 1 ms
    // reaches the due date exactly.
    clock->advance(1899ms);
    drain();
    EXPECT_EQ(engine->callCount(), 0U);
    clock->advance(1ms);
    ASSERT_TRUE(pumpUntil([&] { return engine->callCount() == 1; }));
    // The validator is asked once, and only after the due date has come.
    EXPECT_EQ(validatorCalls, 1);
}

TEST_F(RequestQueueTest, ARequestWhoseValidatorSaysNoStaysReadyAndIsAskedAgainLater)
{
    auto queue = makeQueue();
    std::atomic<bool> copied{false};
    int validatorCalls = 0;
    queue->add({createDirectory("copying"), nullptr, std::nullopt, [&] {
                    ++validatorCalls;
                    return copied.load();
                }});
    clock->advance(100ms);
    drain();
    drain();
    // Two drains without a clock step bring no second question: a refused request is not tried
    // again in a loop on the main queue.
    EXPECT_EQ(validatorCalls, 1);
    EXPECT_EQ(queue->readyToSendRequestCount(), 1U);
    copied = true;
    // Long enough for the retry to come round. The total of two calls shows that the validator was
    // asked just once more before the request went out.
    clock->advance(500ms);
    ASSERT_TRUE(pumpUntil([&] { return engine->callCount() == 1; }));
    EXPECT_EQ(validatorCalls, 2);
}

TEST_F(RequestQueueTest, AnUploadStartedWhileTheCommunicatorIsOffCompletesAndLeavesTheInFlightSet)
{
    auto queue = makeQueue();
    // The queue itself stays on and sends as usual. The communicator refuses the call, so the
    // request ends with apiNotReady and the uploader is never reached.
    communicator->setCanCallAPI(false);
    std::optional<ResolverResult> result;
    queue->add({upload("file"), [&](ResolverResult r) { result = std::move(r); }, std::nullopt, nullptr});
    clock->advance(100ms);
    ASSERT_TRUE(pumpUntil([&] { return result.has_value(); }));
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error().kind(), SyncResolverError::Kind::apiNotReady);
    EXPECT_EQ(uploader->uploadCount(), 0U);
    // The handler may run before the queue has finished its own bookkeeping, so pending blocks get
    // their turn before the in-flight set is checked.
    drain();
    EXPECT_EQ(queue->onGoingRequestsSize(), 0U);
    EXPECT_FALSE(queue->hasRequest({upload("file"), nullptr, std::nullopt, nullptr}));
}

TEST_F(RequestQueueTest, SwitchedOffTheQueueDropsNewAndWaitingRequestsButKeepsThoseInFlight)
{
    auto queue = makeQueue();
    queue->add({createDirectory("sent"), nullptr, std::nullopt, nullptr});
    clock->advance(100ms);
    ASSERT_TRUE(pumpUntil([&] { return engine->callCount() == 1; }));
    // Shared by the handlers of both the dropped and the refused request. Neither is called, so
    // whoever adds a request cannot count on an answer once the queue is switched off.
    bool droppedCalled = false;
    queue->add({createDirectory("waiting"), [&](const ResolverResult&) { droppedCalled = true; }, std::nullopt,
                nullptr});
    queue->enableQueue(false);
    queue->add({createDirectory("refused"), [&](const ResolverResult&) { droppedCalled = true; }, std::nullopt,
                nullptr});
    clock->advance(100ms);
    drain();
    EXPECT_EQ(queue->waitingRequestCount(), 0U);
    EXPECT_EQ(engine->callCount(), 1U);
    EXPECT_TRUE(queue->hasRequest({createDirectory("sent"), nullptr, std::nullopt, nullptr}));
    // The answer to a request sent earlier is still handled while the queue is off, and it removes
    // the request from the in-flight set.
    engine->complete(0, {});
    ASSERT_TRUE(pumpUntil([&] { return queue->onGoingRequestsSize() == 0; }));
    EXPECT_FALSE(droppedCalled);
}

TEST_F(RequestQueueTest, MoreThan2000ReadyRequestsLoseTheDeepestThousand)
{
    // A waiting limit of 5000 keeps the 2001 adds from flushing on their own, and an in-flight
    // limit of 0 holds even uploads back, so what survives the trimming stays ready and can be
    // counted.
    auto queue = makeQueue(5000, 0);
    for (int index = 0; index < 2001; ++index) {
        // Indexes 0 to 1000 give 1001 requests at level 1, and 1001 to 2000 give 1000 at level 2.
        // Dropping the deepest thousand therefore removes exactly level 2.
        queue->add({upload("f" + std::to_string(index), index < 1001 ? 1 : 2), nullptr, std::nullopt, nullptr});
    }
    queue->sortAndSendRequests();
    EXPECT_EQ(queue->readyToSendRequestCount(), 1001U);
    // The last index kept and the first one dropped. The second request is built at level 1 here,
    // which does not matter to the lookup.
    EXPECT_TRUE(queue->hasRequest({upload("f1000"), nullptr, std::nullopt, nullptr}));
    EXPECT_FALSE(queue->hasRequest({upload("f1001"), nullptr, std::nullopt, nullptr}));
}

TEST(LocalItemAPIRequestTest, EqualityIsCaseAndItemAndOrderIsLevelThenKind)
{
    const auto normal = LocalItemAPIRequest::uploadFile(
        std::make_shared<LocalFileContainer>(item("a", ItemType::file, 1), nullptr, nullptr), UploadPriority::normal);
    // Normal and high priority compare equal, so the same upload asked for with another priority
    // counts as a duplicate.
    EXPECT_EQ(normal, upload("a"));
    EXPECT_NE(LocalItemAPIRequest::deleteRemoteItemWithLocalItem(item("a", ItemType::file, 1)), upload("a"));
    // Equal requests must have equal hashes, or a hashed container could hold both.
    EXPECT_EQ(std::hash<LocalItemAPIRequest>{}(normal), std::hash<LocalItemAPIRequest>{}(upload("a")));

    struct Case {
        LocalItemAPIRequest lhs;
        LocalItemAPIRequest rhs;
        // Weak, because two requests can rank the same without being equal, as the uploads of "f"
        // and "g" do below. Sorting must not be used to find duplicates.
        std::weak_ordering expected;
    };
    // The level decides first: a level-1 file goes before a level-2 directory. Within a level
    // directories come before files, and an item of unknown type comes after a file.
    const Case cases[] = {
        {createDirectory("d", 1), upload("f", 1), std::weak_ordering::less},
        {upload("f", 1), createDirectory("d", 2), std::weak_ordering::less},
        {upload("f", 1), upload("g", 1), std::weak_ordering::equivalent},
        {upload("f", 2), createDirectory("d", 1), std::weak_ordering::greater},
        {LocalItemAPIRequest::deleteRemoteItemWithLocalItem(item("u", ItemType::unknown, 1)), upload("f", 1),
         std::weak_ordering::greater},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LocalItemAPIRequest::compare(c.lhs, c.rhs), c.expected)
            << c.lhs.description() << " vs " << c.rhs.description();
    }
}

} // namespace
} // namespace korvana::sync
