// One main-queue refresh for a burst of requests, never one that misses what
// was queued before a request.

#include <KorvanaSync/core/MainQueueRefresh.h>

#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/RunLoop.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace korvana::sync {
namespace {

using namespace std::chrono_literals;

/// Runs the main queue until it holds nothing more (blocks that queue blocks
/// included).
void runMainQueueToTheEnd()
{
    bool done = false;
    platform::DispatchQueue::main()->async([&] { done = true; });
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return done; }, 10s));
    // What the last drain queued runs in the next one.
    for (int drain = 0; drain < 4; ++drain) {
        platform::DispatchQueue::drainMainQueue();
    }
}

TEST(MainQueueRefreshTest, ABurstOfRequestsRunsTheRefreshAtMostTwice)
{
    int runs = 0;
    auto refresh = MainQueueRefresh::create([&] { ++runs; });
    for (int request = 0; request < 1000; ++request) {
        refresh->request();
    }
    runMainQueueToTheEnd();
    EXPECT_EQ(runs, 2) << "one run, and one behind what was queued while it waited";

    // A single request after the burst: a single run.
    refresh->request();
    runMainQueueToTheEnd();
    EXPECT_EQ(runs, 3);
}

TEST(MainQueueRefreshTest, EveryRequestIsFollowedByARunAfterWhatWasQueuedBeforeIt)
{
    // Each case queues, in this order on the main queue, requests ("r") and
    // blocks that change the state ("x"); the last run must see every change.
    const std::vector<std::string> cases{"rx", "rxr", "xr", "rrxr", "rxrxr", "rxxrr", "xrxrx"};
    for (const auto& sequence : cases) {
        SCOPED_TRACE(sequence);
        int changes = 0;
        int expected = 0;
        std::vector<int> seen;
        auto refresh = MainQueueRefresh::create([&] { seen.push_back(changes); });
        int changesBeforeLastRequest = 0;
        for (const char step : sequence) {
            if (step == 'r') {
                refresh->request();
                changesBeforeLastRequest = expected;
            } else {
                ++expected;
                platform::DispatchQueue::main()->async([&] { ++changes; });
            }
        }
        runMainQueueToTheEnd();
        ASSERT_FALSE(seen.empty());
        EXPECT_GE(seen.back(), changesBeforeLastRequest);
        EXPECT_LE(seen.size(), 2U);
    }
}

TEST(MainQueueRefreshTest, RequestsFromOtherThreadsAreServed)
{
    std::atomic<int> runs{0};
    auto refresh = MainQueueRefresh::create([&] { ++runs; });
    std::vector<std::thread> threads;
    for (int thread = 0; thread < 4; ++thread) {
        threads.emplace_back([&] {
            for (int request = 0; request < 500; ++request) {
                refresh->request();
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    runMainQueueToTheEnd();
    EXPECT_GE(runs.load(), 1);
    EXPECT_LE(runs.load(), 2);
}

} // namespace
} // namespace korvana::sync
