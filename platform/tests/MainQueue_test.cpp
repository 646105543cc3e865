/*
 * Exercises the process-wide main queue, with worker threads submitting blocks and the test
 * thread, which has to be the main thread, running them by pumping the run loop. Variables touched
 * only in those blocks and by the test itself therefore need no lock. Many blocks capture a test's
 * locals by reference, so a test has to see its blocks run before it returns. One test installs
 * its own driver and drains the queue by hand instead.
 */
#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/MainQueueDriver.h>
#include <KorvanaPlatform/MainThread.h>
#include <KorvanaPlatform/RunLoop.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using korvana::platform::DispatchQueue;
using korvana::platform::isMainThread;
using korvana::platform::MainQueueDriver;
using korvana::platform::RunLoop;
using korvana::platform::runOnMain;
using namespace std::chrono_literals;

namespace {

RunLoop& loop() { return RunLoop::main(); }

} // namespace

TEST(MainQueue, BlocksFromWorkersRunOnTheMainThreadInOrder)
{
    ASSERT_TRUE(isMainThread());
    auto main = DispatchQueue::main();
    EXPECT_TRUE(main->isSerial());
    EXPECT_TRUE(main->isCurrent());

    constexpr int producers = 3;
    constexpr int perProducer = 200;
    // One list per producer, because order is promised among the blocks of one thread, not between
    // threads.
    std::vector<std::vector<int>> seen(producers); // touched only on the main thread
    std::atomic<bool> allOnMain{true};
    int count = 0;
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            EXPECT_FALSE(isMainThread());
            EXPECT_FALSE(DispatchQueue::main()->isCurrent());
            for (int i = 0; i < perProducer; ++i) {
                DispatchQueue::main()->async([&, p, i] {
                    // Checks the queue as well as the thread, since being on the main thread alone
                    // does not show that current() is right.
                    if (!isMainThread() || DispatchQueue::current() != DispatchQueue::main()) {
                        allOnMain = false;
                    }
                    seen[static_cast<std::size_t>(p)].push_back(i);
                    ++count;
                });
            }
        });
    }
    // Waits for 3 * 200 = 600 blocks.
    EXPECT_TRUE(loop().runUntil([&] { return count == producers * perProducer; }, 10s));
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_TRUE(allOnMain.load());
    for (const auto& values : seen) {
        ASSERT_EQ(values.size(), static_cast<std::size_t>(perProducer));
        for (int i = 0; i < perProducer; ++i) {
            ASSERT_EQ(values[static_cast<std::size_t>(i)], i);
        }
    }
}

TEST(MainQueue, RunUntilReturnsFalseAtTheDeadline)
{
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(loop().runUntil([] { return false; }, 50ms));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, 50ms);
    // Deliberately loose, so that a slow machine does not fail the test.
    EXPECT_LT(elapsed, 5s);
    EXPECT_TRUE(loop().runUntil([] { return true; }, 0s)) << "the predicate is checked before waiting";
}

TEST(MainQueue, SyncFromAWorkerAndQueuesTargetingMainRunOnTheMainThread)
{
    // A serial queue of its own whose target is the main queue, so its blocks must end up on the
    // main thread too.
    auto onMain = DispatchQueue::create("test.on-main", DispatchQueue::Attribute::serial, DispatchQueue::main());
    std::atomic<bool> done{false};
    std::thread::id syncThread;
    bool targetedOnMain = false;
    std::thread worker([&] {
        syncThread = DispatchQueue::main()->sync([] { return std::this_thread::get_id(); });
        targetedOnMain = onMain->sync([] { return isMainThread(); });
        DispatchQueue::main()->async([&] { done = true; });
    });
    // Pumping must come before the join: each sync holds the worker until the main thread runs its
    // block, so joining first would deadlock.
    EXPECT_TRUE(loop().runUntil([&] { return done.load(); }, 10s));
    worker.join();
    EXPECT_EQ(syncThread, std::this_thread::get_id());
    EXPECT_TRUE(targetedOnMain);
}

TEST(MainQueue, RunOnMainRunsInlineOnMainAndAsyncElsewhere)
{
    int ran = 0;
    runOnMain([&] { ++ran; });
    EXPECT_EQ(ran, 1) << "inline on the main thread";

    std::atomic<bool> posted{false};
    std::thread worker([&] {
        runOnMain([&] { ++ran; });
        posted = true;
    });
    // Joining without pumping works only because runOnMain() does not wait when called from a
    // worker; the block is still queued and runs in the pump below.
    worker.join();
    EXPECT_TRUE(posted.load());
    EXPECT_TRUE(loop().runUntil([&] { return ran == 2; }, 10s));
}

TEST(MainQueue, StopEndsRunFromAnotherThread)
{
    std::atomic<bool> ranBeforeStop{false};
    std::thread worker([&] {
        DispatchQueue::main()->async([&] { ranBeforeStop = true; });
        // May happen before the main thread has entered run(), so the test also relies on an early
        // stop request not being lost.
        loop().stop();
    });
    loop().run();
    worker.join();
    // The stop request may arrive before the block is drained; drain it.
    EXPECT_TRUE(loop().runUntil([&] { return ranBeforeStop.load(); }, 10s));
}

namespace {

// Counts wake-ups without draining, so blocks stay queued until the test drains them. The counter
// is atomic because submitting threads may cause the wake-up.
class CountingDriver final : public MainQueueDriver {
public:
    void wakeUp() override { ++wakeUps; }
    std::atomic<int> wakeUps{0};
};

} // namespace

TEST(MainQueue, AnInstalledDriverIsWokenAndDrainsTheReadyBlocks)
{
    auto driver = std::make_shared<CountingDriver>();
    DispatchQueue::setMainQueueDriver(driver);
    std::vector<int> order;
    std::thread worker([&] {
        DispatchQueue::main()->async([&] {
            order.push_back(1);
            // Submitted during the drain: runs in the next one.
            DispatchQueue::main()->async([&] { order.push_back(3); });
        });
        DispatchQueue::main()->async([&] { order.push_back(2); });
    });
    // Both outer blocks are queued before the first drain, which makes the order 1, 2 certain.
    worker.join();
    EXPECT_GE(driver->wakeUps.load(), 1);

    const int before = driver->wakeUps.load();
    DispatchQueue::drainMainQueue();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_GT(driver->wakeUps.load(), before) << "blocks left over wake the driver again";
    // The nested block was left out of the first drain and brings the order to 1, 2, 3.
    DispatchQueue::drainMainQueue();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));

    // The driver is process-wide and would otherwise stay installed for later tests.
    DispatchQueue::setMainQueueDriver(nullptr);
}

TEST(MainQueueDeathTest, NestedPumpingAndMainSyncFromMainAreRefused)
{
    // This style runs the death test in a freshly started copy of the test program, not just a
    // fork of a process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            DispatchQueue::main()->async([] { RunLoop::main().runFor(10ms); });
            RunLoop::main().runFor(5s);
        },
        "nested pumping");
    // Such a call would wait for a block that only the waiting thread itself could run.
    EXPECT_DEATH(DispatchQueue::main()->sync([] {}), "sync on the main queue .* called on the main thread");
}
