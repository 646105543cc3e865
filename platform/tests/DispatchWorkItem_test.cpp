#include "support/Countdown.h"

#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/DispatchWorkItem.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

using korvana::platform::DispatchQueue;
using korvana::platform::DispatchWorkItem;
using korvana::platform::testing::Countdown;
using namespace std::chrono_literals;

TEST(DispatchWorkItem, CancelledBeforeRunningNeverRuns)
{
    auto queue = DispatchQueue::create("test.item.cancel");
    Countdown gateOpen(1);
    queue->async([&] { gateOpen.wait(); }); // keeps the item queued behind it
    std::atomic<int> runs{0};
    auto item = DispatchWorkItem::create([&] { ++runs; });
    queue->async(item);
    item->cancel();
    gateOpen.arrive();

    EXPECT_TRUE(item->wait(5s)) << "waiting on an item cancelled before it ran returns";
    queue->sync([] {});
    item->perform();
    EXPECT_EQ(runs.load(), 0);
    EXPECT_TRUE(item->isCancelled());
}

TEST(DispatchWorkItem, CancelledWhileRunningFinishesAndWaitSeesIt)
{
    auto queue = DispatchQueue::create("test.item.running");
    Countdown started(1);
    Countdown release(1);
    std::atomic<bool> finished{false};
    auto item = DispatchWorkItem::create([&] {
        started.arrive();
        release.wait();
        finished = true;
    });
    queue->async(item);
    ASSERT_TRUE(started.wait());
    item->cancel();
    EXPECT_FALSE(item->wait(20ms)) << "a running item is not done just because it was cancelled";
    release.arrive();
    item->wait();
    EXPECT_TRUE(finished.load());
    EXPECT_TRUE(item->isCancelled());
}

TEST(DispatchWorkItem, EachPerformRunsTheBlock)
{
    int runs = 0;
    auto item = DispatchWorkItem::create([&] { ++runs; });
    EXPECT_FALSE(item->wait(1ms));
    item->perform();
    item->perform();
    EXPECT_EQ(runs, 2);
    EXPECT_TRUE(item->wait(0s));
    EXPECT_FALSE(item->isCancelled());
}

// An item waiting for a later time that is cancelled leaves the timer at once:
// nothing holds it any longer (no run for it will reach its queue), and the
// timer still serves the items scheduled after it at their own times, also
// ones due sooner than the cancelled one was.
TEST(DispatchWorkItem, CancelledWhileWaitingForItsTimeItIsLetGoAtOnce)
{
    auto queue = DispatchQueue::create("test.item.later");
    std::atomic<int> runs{0};
    auto later = DispatchWorkItem::create([&] { ++runs; });
    const std::weak_ptr<DispatchWorkItem> watched = later;
    queue->asyncAfter(1h, later);
    queue->asyncAfter(2h, later); // given twice: both runs go
    later->cancel();
    later.reset();
    EXPECT_TRUE(watched.expired());

    for (const auto firstDelay : {40ms, 5ms}) {
        SCOPED_TRACE(firstDelay.count());
        Countdown ran(1);
        auto cancelled = DispatchWorkItem::create([&] { ++runs; });
        queue->asyncAfter(firstDelay, cancelled);
        cancelled->cancel();
        queue->asyncAfter(20ms, DispatchWorkItem::create([&] { ran.arrive(); }));
        EXPECT_TRUE(ran.wait(10s));
    }
    queue->sync([] {});
    EXPECT_EQ(runs.load(), 0);
}
