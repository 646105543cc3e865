/*
 * Races four threads at one OnceCompletion and checks that its callback runs once and that a
 * single call gets true; a completion made from nullptr must answer its two calls in the same way.
 */
#include <KorvanaSync/transfers/OnceCompletion.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace korvana::sync {
namespace {

TEST(OnceCompletionTest, OnlyTheFirstOfRacingCallsRuns)
{
    // Repeated with fresh objects, since the threads of one round may happen to run one after
    // another.
    for (int round = 0; round < 50; ++round) {
        std::atomic<int> runs{0};
        std::atomic<int> firsts{0};
        OnceCompletion<int> completion([&](int) { ++runs; });
        std::vector<std::thread> threads;
        for (int thread = 0; thread < 4; ++thread) {
            threads.emplace_back([&, thread] {
                if (completion(thread)) {
                    ++firsts;
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        EXPECT_EQ(runs, 1);
        EXPECT_EQ(firsts, 1);
    }
    // An empty completion still counts its first call.
    OnceCompletion<int> empty(nullptr);
    EXPECT_TRUE(empty(1));
    EXPECT_FALSE(empty(2));
}

} // namespace
} // namespace korvana::sync
