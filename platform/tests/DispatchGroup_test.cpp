/*
 * Exercises how DispatchGroup counts its tasks: they join through async or enter, and both notify
 * and wait depend on the count falling to zero. The first test holds the tasks on a latch to
 * compare the state before and after the last one leaves, the second takes one group through two
 * rounds, and the last expects an unmatched leave to abort the process.
 */
#include "support/Countdown.h"

#include <KorvanaPlatform/DispatchGroup.h>
#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/MainThread.h>
#include <KorvanaPlatform/RunLoop.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using korvana::platform::DispatchGroup;
using korvana::platform::DispatchQueue;
using korvana::platform::isMainThread;
using korvana::platform::RunLoop;
using korvana::platform::testing::Countdown;
using namespace std::chrono_literals;

TEST(DispatchGroup, NotifiesOnItsQueueOnceTheLastTaskLeaves)
{
    const auto group = DispatchGroup::create();
    const auto workers = DispatchQueue::create("test.group.workers", DispatchQueue::Attribute::concurrent);
    constexpr int tasks = 50;
    Countdown release(1);
    std::atomic<int> finished{0};
    for (int i = 0; i < tasks; ++i) {
        group->async(workers, [&] {
            release.wait();
            ++finished;
        });
    }
    group->enter(); // a task whose work ends elsewhere
    int notified = 0;
    int finishedWhenNotified = -1;
    bool onMain = false;
    group->notify(DispatchQueue::main(), [&] {
        ++notified;
        finishedWhenNotified = finished.load();
        onMain = isMainThread();
    });

    EXPECT_FALSE(group->wait(20ms)) << "tasks are still outstanding";
    release.arrive();
    // Balances the enter above from a foreign thread: leave need not come from the thread that
    // entered.
    std::thread([group] { group->leave(); }).join();

    ASSERT_TRUE(group->wait(10s));
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return notified > 0; }, 10s));
    // Keeps the main loop turning a little longer, so that a second notification would get its
    // chance to raise the count above 1.
    RunLoop::main().runFor(20ms);
    EXPECT_EQ(notified, 1) << "a notification runs once";
    EXPECT_EQ(finishedWhenNotified, tasks);
    EXPECT_TRUE(onMain);
}

TEST(DispatchGroup, EmptyGroupNotifiesAtOnceAndCanBeReused)
{
    const auto group = DispatchGroup::create();
    const auto queue = DispatchQueue::create("test.group.reuse");
    EXPECT_TRUE(group->wait(0s));

    std::vector<int> order; // touched only on `queue`
    group->notify(queue, [&] { order.push_back(1); });
    // An empty sync returns after the blocks queued before it, so `order` can be read here without
    // a lock.
    queue->sync([] {});
    EXPECT_EQ(order, (std::vector<int>{1}));

    // A second round: only the notification registered in it runs again.
    group->enter();
    group->notify(queue, [&] { order.push_back(2); });
    // The count goes 1, 2, 1, so the next leave must not fire the notification.
    group->enter();
    group->leave();
    queue->sync([] {});
    EXPECT_EQ(order, (std::vector<int>{1})) << "one task is still outstanding";
    group->leave();
    group->wait();
    queue->sync([] {});
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(DispatchGroupDeathTest, LeaveWithoutEnterAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto group = DispatchGroup::create();
    EXPECT_DEATH(group->leave(), "leave\\(\\) without a matching enter\\(\\)");
}
