#include <KorvanaPlatform/BlockOperation.h>
#include <KorvanaPlatform/OperationQueue.h>
#include <KorvanaPlatform/ThreadPool.h>

#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

using korvana::platform::BlockOperation;
using korvana::platform::OperationQueue;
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

// A process bound to a few of the machine's processors (taskset, a container's
// cpuset) counts those, not the machine's.
TEST(ThreadPool, CountsTheProcessorsTheThreadMayRunOn)
{
    cpu_set_t before;
    CPU_ZERO(&before);
    ASSERT_EQ(sched_getaffinity(0, sizeof(before), &before), 0);
    EXPECT_EQ(ThreadPool::usableProcessorCount(), static_cast<std::size_t>(CPU_COUNT(&before)));

    int first = 0;
    while (!CPU_ISSET(first, &before)) {
        ++first;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    const std::size_t bound = ThreadPool::usableProcessorCount();
    ASSERT_EQ(sched_setaffinity(0, sizeof(before), &before), 0);
    EXPECT_EQ(bound, 1u);
}

// Work a job defers is its continuation: it never starts before that job has
// returned, and the worker that ran the job takes it up, no other being woken
// for it (the pool has nothing else waiting here). From any other thread it is
// posted as usual.
TEST(ThreadPool, DeferredWorkRunsAfterTheJobThatDeferredItOnTheSameWorker)
{
    struct Seen {
        bool afterTheJob = false;
        bool onTheSameWorker = false;
    };
    for (int round = 0; round < 20; ++round) {
        std::promise<Seen> seen;
        std::atomic<bool> jobReturning{false};
        ThreadPool::post([&] {
            const auto worker = std::this_thread::get_id();
            ThreadPool::defer([&, worker] {
                seen.set_value(Seen{jobReturning.load(), std::this_thread::get_id() == worker});
            });
            jobReturning = true;
        });
        auto future = seen.get_future();
        ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        const Seen result = future.get();
        EXPECT_TRUE(result.afterTheJob) << round;
        EXPECT_TRUE(result.onTheSameWorker) << round;
    }

    std::promise<bool> posted;
    ThreadPool::defer([&] { posted.set_value(ThreadPool::isWorkerThread()); });
    auto future = posted.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(future.get());
}

// Every worker at once waits for an operation that only a worker can run (two
// engines in one process checking their folders side by side do so): the pool
// takes one more thread and each operation runs. A wait off the pool leaves it
// as it is.
TEST(ThreadPool, WorkersAllWaitingForOperationsGetOneMoreThread)
{
    const std::size_t workers = ThreadPool::threadCount();
    ASSERT_GE(workers, ThreadPool::size());
    auto queue = OperationQueue::create("ThreadPoolTestWaitedFor");
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t arrived = 0;
    std::size_t returned = 0;
    std::atomic<int> ran{0};
    for (std::size_t index = 0; index < workers; ++index) {
        ThreadPool::post([&] {
            {
                // Each job holds its worker until every worker holds one.
                std::unique_lock lock(mutex);
                ++arrived;
                changed.notify_all();
                changed.wait(lock, [&] { return arrived == workers; });
            }
            queue->addOperations({BlockOperation::create([&] { ++ran; })}, true);
            std::lock_guard lock(mutex);
            ++returned;
            changed.notify_all();
        });
    }
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return returned == workers; }))
            << returned << " of " << workers << " waits returned";
    }
    EXPECT_EQ(ran.load(), static_cast<int>(workers));
    EXPECT_EQ(ThreadPool::threadCount(), workers + 1);

    queue->addOperations({BlockOperation::create([&] { ++ran; })}, true);
    queue->waitUntilAllOperationsAreFinished();
    EXPECT_EQ(ran.load(), static_cast<int>(workers) + 1);
    EXPECT_EQ(ThreadPool::threadCount(), workers + 1);
}
