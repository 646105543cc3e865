/*
 * Posts blocks to the main dispatch queue from the test's own thread and from two worker threads,
 * and checks that the Qt loop runs them on the main thread, once and in the order posted. Nothing
 * is recorded until runLoopUntil turns the loop, so the test queues its work first, then turns the
 * loop, then compares.
 */
#include <KorvanaAppQt/QtMainQueueDriver.h>
#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/MainThread.h>

#include "QtTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace korvana::app {
namespace {

using platform::DispatchQueue;

TEST(QtMainQueue, RunsPostedWorkOnTheQtLoopInOrderAndOnce)
{
    std::vector<int> order;
    std::atomic<int> offMain{0};
    const auto record = [&](int value) {
        if (!platform::isMainThread()) {
            ++offMain;
        }
        // order has no lock, so it relies on the blocks running on one thread.
        order.push_back(value);
    };
    DispatchQueue::main()->async([&] { record(0); });
    EXPECT_TRUE(order.empty()) << "posted, not run in place";
    std::thread worker([&] {
        for (int value = 1; value <= 200; ++value) {
            DispatchQueue::main()->async([&, value] {
                record(value);
                if (value == 100) {
                    // Posted while draining: runs in a later drain, after the
                    // blocks that were waiting already.
                    DispatchQueue::main()->async([&] { record(1000); });
                }
            });
        }
    });
    worker.join();
    // Joined first, so -1 queues behind 200. Block 100 runs later still, so its 1000 lands behind
    // -1.
    DispatchQueue::main()->async([&] { record(-1); });
    ASSERT_TRUE(qttest::runLoopUntil([&] { return !order.empty() && order.back() == 1000; }));

    std::vector<int> expected;
    for (int value = 0; value <= 200; ++value) {
        expected.push_back(value);
    }
    expected.push_back(-1);
    expected.push_back(1000);
    EXPECT_EQ(order, expected);
    EXPECT_EQ(offMain.load(), 0);

    // A block posted from another thread while the Qt loop waits wakes it.
    std::atomic<bool> posted{false};
    std::thread late([&] {
        DispatchQueue::main()->async([&] { record(2000); });
        posted = true;
    });
    ASSERT_TRUE(qttest::runLoopUntil([&] { return order.back() == 2000; }));
    // The block can run before the worker sets posted, so the join comes before that check.
    late.join();
    EXPECT_TRUE(posted.load());
    EXPECT_EQ(order.size(), expected.size() + 1) << "every block ran once";
}

} // namespace
} // namespace korvana::app
