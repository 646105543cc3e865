/*
 * Exercises the shared business queues and the rule by which deliver runs a completion: inside the
 * call when the main thread names the main queue, posted in the other cases tried here. The tests
 * run on the program's main thread, so a closure posted to the main queue waits until the test
 * pumps platform::RunLoop::main(). What the closures record lives on the test's stack, guarded by
 * a mutex or held in atomics, and the tests wait for those closures before they read the result.
 */
#include <KorvanaBusiness/KorvanaDispatchQueue.h>

#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/MainThread.h>
#include <KorvanaPlatform/OperationQueue.h>
#include <KorvanaPlatform/RunLoop.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvana::business {
namespace {

using namespace std::chrono_literals;
using platform::DispatchQueue;

TEST(KorvanaDispatchQueue, SharedQueuesAreCreatedOnceWithTheirIdentities)
{
    // Bound by reference to what the getter returns; equal pointers from a second call show that
    // one queue is shared instead of one being made per call.
    const auto& processing = KorvanaDispatchQueue::businessProcessingQueue();
    EXPECT_EQ(processing, KorvanaDispatchQueue::businessProcessingQueue());
    EXPECT_EQ(processing->label(), "BusinessProcessing");
    EXPECT_TRUE(processing->isSerial());
    EXPECT_EQ(processing->qos(), platform::QualityOfService::userInitiated);
    EXPECT_EQ(processing->target(), nullptr);

    const auto& operations = KorvanaDispatchQueue::businessProcessingOperationQueue();
    EXPECT_EQ(operations, KorvanaDispatchQueue::businessProcessingOperationQueue());
    EXPECT_EQ(operations->name(), "BusinessProcessingOperation");
    EXPECT_EQ(operations->qualityOfService(), platform::QualityOfService::userInitiated);
    EXPECT_EQ(operations->maxConcurrentOperationCount(), platform::OperationQueue::defaultMaxConcurrentOperationCount);
}

// The test program's main thread runs the main queue through the run loop.
TEST(CompletionDelivery, MainToMainRunsBeforeTheCallReturns)
{
    ASSERT_TRUE(platform::isMainThread());
    std::vector<std::string> order;
    deliver(DispatchQueue::main(), std::function<void(int, std::string)>([&](int value, std::string text) {
                order.push_back(std::to_string(value) + text);
            }),
            1, std::string("a"));
    // Pushed by the same thread after deliver came back, with no run loop pumped in between, so
    // "1a" can stand before it only if the closure ran inside the call.
    order.push_back("returned");
    EXPECT_EQ(order, (std::vector<std::string>{"1a", "returned"}));

    // An empty completion is skipped.
    deliver(DispatchQueue::main(), std::function<void(int)>(), 2);
}

TEST(CompletionDelivery, FromAnotherThreadToMainIsPostedToTheMainLoop)
{
    std::atomic<bool> delivered{false};
    std::atomic<bool> ranOnMain{false};
    std::mutex mutex;
    std::condition_variable changed;
    bool returned = false;
    DispatchQueue::global()->async([&] {
        deliver(DispatchQueue::main(), std::function<void()>([&] {
                    // Stored before delivered is set, so a main thread that has seen delivered
                    // reads the final value of ranOnMain.
                    ranOnMain = platform::isMainThread();
                    delivered = true;
                }));
        // Taken only after deliver has come back, so returned being true means the worker is
        // through with whatever deliver did on its own thread.
        std::lock_guard lock(mutex);
        returned = true;
        changed.notify_all();
    });
    {
        // The main thread does not pump meanwhile: a completion run inline on
        // the worker would show here.
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return returned; }));
    }
    EXPECT_FALSE(delivered.load());
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return delivered.load(); }, 10s));
    EXPECT_TRUE(ranOnMain);
}

TEST(CompletionDelivery, OnTheSameNonMainQueueItIsPostedAfterTheRunningTask)
{
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> order;
    bool done = false;
    const auto& processing = KorvanaDispatchQueue::businessProcessingQueue();
    processing->async([&] {
        // The mutex is not held over this call, so a closure run inside deliver would show as the
        // reversed order, "completion" before "task ends", instead of a deadlock.
        deliver(processing, std::function<void()>([&] {
                    std::lock_guard lock(mutex);
                    order.push_back("completion");
                    done = true;
                    changed.notify_all();
                }));
        std::lock_guard lock(mutex);
        order.push_back("task ends");
    });
    // From the main thread to a background queue: posted as well.
    bool fromMain = false;
    deliver(processing, std::function<void()>([&] {
                std::lock_guard lock(mutex);
                fromMain = true;
                changed.notify_all();
            }));
    std::unique_lock lock(mutex);
    // The main thread may post its closure before or after the task calls deliver, so either flag
    // can be the last one set and the wait needs both.
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return done && fromMain; }));
    EXPECT_EQ(order, (std::vector<std::string>{"task ends", "completion"}));
}

// The delivery rule's four cases side by side: where the caller runs, which
// queue it names, whether there is a closure.
TEST(CompletionDelivery, RunsInlineOnlyFromMainToMainAndSkipsAnAbsentClosure)
{
    ASSERT_TRUE(platform::isMainThread());
    struct Case {
        const char* name;
        bool callerOnMain;
        bool toMain;
        bool withClosure;
        bool runsInline;
    };
    const Case cases[] = {
        {"main thread to the main queue", true, true, true, true},
        {"background thread to the main queue", false, true, true, false},
        {"main thread to a serial background queue", true, false, true, false},
        {"no closure", true, true, false, false},
    };
    const auto background = DispatchQueue::create("DeliveryTarget");
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        std::mutex mutex;
        std::thread::id caller;
        bool returned = false;
        int runs = 0;
        bool ranInline = false;
        bool ranOnMain = false;
        const auto target = each.toMain ? DispatchQueue::main() : background;
        const auto call = [&] {
            std::function<void(int)> completion;
            if (each.withClosure) {
                completion = [&](int value) {
                    std::lock_guard lock(mutex);
                    // The delivered value is 1, so the sum counts the calls; a closure run twice
                    // would give 2.
                    runs += value;
                    // The thread alone does not prove an inline run, because a closure posted from
                    // main to main would later run on the same thread. It must also run before
                    // returned is set.
                    ranInline = std::this_thread::get_id() == caller && !returned;
                    ranOnMain = platform::isMainThread();
                };
            }
            {
                std::lock_guard lock(mutex);
                caller = std::this_thread::get_id();
            }
            // Called without the mutex, because an inline closure locks it itself and std::mutex
            // cannot be locked twice by one thread.
            deliver(target, completion, 1);
            std::lock_guard lock(mutex);
            returned = true;
        };
        if (each.callerOnMain) {
            call();
        } else {
            DispatchQueue::global()->async(call);
        }
        // Let the target queue run everything handed to it so far.
        std::atomic<bool> drained{false};
        ASSERT_TRUE(platform::RunLoop::main().runUntil(
            [&] {
                std::lock_guard lock(mutex);
                return returned;
            },
            10s));
        // This marker is queued behind the completion, so once it has run a count of zero is final
        // and not just early.
        target->async([&drained] { drained = true; });
        ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return drained.load(); }, 10s));
        std::lock_guard lock(mutex);
        EXPECT_EQ(runs, each.withClosure ? 1 : 0);
        EXPECT_EQ(ranInline, each.runsInline);
        if (each.withClosure) {
            EXPECT_EQ(ranOnMain, each.toMain);
        }
    }
}

} // namespace
} // namespace korvana::business
