/*
 * Tests a clock whose time moves only when told to, which hands work items to a dispatch queue
 * once their deadline is reached. The tests drain the queue before looking at the results, so no
 * real waiting decides the order.
 */
#include <KorvanaPlatform/Clock.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

using korvana::platform::DispatchQueue;
using korvana::platform::DispatchWorkItem;
using korvana::platform::ManualClock;
using namespace std::chrono_literals;

TEST(ManualClock, SubmitsDueItemsInDeadlineThenSubmissionOrder)
{
    ManualClock clock;
    const auto queue = DispatchQueue::create("ManualClockTest");
    std::mutex mutex;
    std::vector<std::string> ran;
    const auto item = [&](std::string name) {
        return DispatchWorkItem::create([&, name] {
            std::lock_guard lock(mutex);
            ran.push_back(name);
        });
    };
    const auto start = clock.now();
    clock.schedule(queue, 30ms, item("c"));
    clock.schedule(queue, 10ms, item("a"));
    clock.schedule(queue, 30ms, item("d"));
    clock.schedule(queue, 20ms, item("b"));
    clock.schedule(queue, 0ms, item("now"));
    // Five were scheduled, but the one without delay is due at once and does not count as pending.
    EXPECT_EQ(clock.pendingCount(), 4u);
    EXPECT_EQ(*clock.nextDeadline(), start + 10ms);

    clock.advance(25ms);
    // An empty synchronous block returns only after the items submitted before it have run, so
    // `ran` can be read without the lock.
    queue->sync([] {});
    EXPECT_EQ(ran, (std::vector<std::string>{"now", "a", "b"}));
    EXPECT_EQ(clock.now(), start + 25ms);

    // Reaches exactly 30 ms, so a deadline equal to the current time counts as due. "c" precedes
    // "d" because it was scheduled first.
    clock.advance(5ms);
    queue->sync([] {});
    EXPECT_EQ(ran, (std::vector<std::string>{"now", "a", "b", "c", "d"}));
    EXPECT_EQ(clock.pendingCount(), 0u);
    EXPECT_FALSE(clock.nextDeadline());
}

TEST(ManualClock, WaitForPendingSeesWhatAnotherThreadSchedules)
{
    ManualClock clock;
    const auto queue = DispatchQueue::create("ManualClockWaitTest");
    EXPECT_FALSE(clock.waitForPending(1, 0ms));
    std::thread scheduler([&] {
        clock.schedule(queue, 1s, DispatchWorkItem::create([] {}));
        clock.schedule(queue, 2s, DispatchWorkItem::create([] {}));
    });
    EXPECT_TRUE(clock.waitForPending(2));
    scheduler.join();
    // Only two items exist, so this wait has to run into its timeout.
    EXPECT_FALSE(clock.waitForPending(3, 1ms));
    clock.advance(1s);
    EXPECT_EQ(clock.pendingCount(), 1u);
    EXPECT_TRUE(clock.waitForPending(1, 0ms));
}
