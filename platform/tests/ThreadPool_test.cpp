#include <KorvanaPlatform/ThreadPool.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

using korvana::platform::ThreadPool;

TEST(ThreadPool, RunsPostedWorkOnWorkerThreads)
{
    std::mutex mutex;
    std::condition_variable done;
    int remaining = 100;
    std::atomic<bool> allOnWorkers{true};
    for (int i = 0; i < 100; ++i) {
        ThreadPool::post([&] {
            if (!ThreadPool::isWorkerThread()) {
                allOnWorkers = false;
            }
            std::lock_guard lock(mutex);
            if (--remaining == 0) {
                done.notify_one();
            }
        });
    }
    std::unique_lock lock(mutex);
    ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(10), [&] { return remaining == 0; }));
    EXPECT_TRUE(allOnWorkers);
    EXPECT_FALSE(ThreadPool::isWorkerThread());
    EXPECT_GE(ThreadPool::size(), 4u);
}
