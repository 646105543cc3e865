/*
 * Checks that a cancel handle runs its action only once, however many threads cancel it, and that
 * it records the cancel with or without an action.
 */
#include <KorvanaCommon/AnyCancelable.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using korvana::common::AnyCancelable;
using korvana::common::Cancelable;

TEST(AnyCancelable, RunsItsActionOnceThoughCancelledFromManyThreads)
{
    std::atomic<int> runs{0};
    std::shared_ptr<Cancelable> handle = std::make_shared<AnyCancelable>([&] { runs.fetch_add(1); });

    std::vector<std::thread> threads;
    for (int index = 0; index < 8; ++index) {
        threads.emplace_back([handle] { handle->cancel(); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // A ninth cancel, after the eight threads have finished, must still leave the count at one.
    handle->cancel();

    EXPECT_EQ(runs.load(), 1);
    EXPECT_TRUE(std::static_pointer_cast<AnyCancelable>(handle)->isCancelled());
}

TEST(AnyCancelable, WithoutActionOnlyRecordsTheCancel)
{
    AnyCancelable handle(nullptr);
    EXPECT_FALSE(handle.isCancelled());
    handle.cancel();
    EXPECT_TRUE(handle.isCancelled());
}
