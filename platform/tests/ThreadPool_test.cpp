#include "DatabaseTestSupport.h"

#include <KorvanaPlatform/BlockOperation.h>
#include <KorvanaPlatform/DispatchGroup.h>
#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/DispatchWorkItem.h>
#include <KorvanaPlatform/OperationQueue.h>
#include <KorvanaPlatform/ThreadPool.h>
#include <KorvanaPlatform/sqlite/DatabasePool.h>

#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using korvana::platform::BlockOperation;
using korvana::platform::Database;
using korvana::platform::DatabaseConfiguration;
using korvana::platform::DatabasePool;
using korvana::platform::DispatchGroup;
using korvana::platform::DispatchQueue;
using korvana::platform::DispatchWorkItem;
using korvana::platform::OperationQueue;
using korvana::platform::ThreadPool;
using korvana::platform::testing::openPool;
using korvana::platform::testing::TemporaryFolder;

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


namespace {

/// What every worker waits for, and the test thread's hold on it.
struct HeldWait {
    std::string name;
    /// Takes what the workers will wait for, runs `whileHeld` and then lets
    /// it go.
    std::function<void(const std::function<void()>& whileHeld)> hold;
    /// The wait of one worker, once the hold is taken.
    std::function<void()> wait;
};

struct Gathering {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t arrived = 0;
    bool released = false;
    std::size_t returned = 0;
    bool poolWorkRan = false;
};

/// Holds every worker of the pool, takes the hold, then lets the workers go
/// into the wait and, still holding, waits for work posted to the pool. That
/// work runs only if the pool takes a thread more for the waiting workers;
/// the hold then ends, and so do the workers' waits. False (with a failure)
/// when the posted work or the workers' return did not come within a minute.
bool workersAllWaitingOnAHolderThatWaitsForThePoolFinish(const HeldWait& kind)
{
    const std::size_t workers = ThreadPool::threadCount();
    auto gathering = std::make_shared<Gathering>();
    for (std::size_t index = 0; index < workers; ++index) {
        ThreadPool::post([gathering, workers, wait = kind.wait] {
            {
                std::unique_lock lock(gathering->mutex);
                ++gathering->arrived;
                gathering->changed.notify_all();
                gathering->changed.wait(lock, [&] { return gathering->released; });
            }
            wait();
            std::lock_guard lock(gathering->mutex);
            ++gathering->returned;
            gathering->changed.notify_all();
        });
    }
    {
        std::unique_lock lock(gathering->mutex);
        if (!gathering->changed.wait_for(lock, std::chrono::seconds(60),
                                         [&] { return gathering->arrived == workers; })) {
            ADD_FAILURE() << kind.name << ": only " << gathering->arrived << " of " << workers << " workers started";
            return false;
        }
    }
    bool ran = false;
    kind.hold([&] {
        {
            std::lock_guard lock(gathering->mutex);
            gathering->released = true;
        }
        gathering->changed.notify_all();
        // Every worker is inside a job of this test: this runs only on a
        // thread the pool takes when they all wait.
        ThreadPool::post([gathering] {
            std::lock_guard lock(gathering->mutex);
            gathering->poolWorkRan = true;
            gathering->changed.notify_all();
        });
        std::unique_lock lock(gathering->mutex);
        ran = gathering->changed.wait_for(lock, std::chrono::seconds(60), [&] { return gathering->poolWorkRan; });
    });
    EXPECT_TRUE(ran) << kind.name << ": the pool took no thread while every worker waited";
    std::unique_lock lock(gathering->mutex);
    const bool returned = gathering->changed.wait_for(lock, std::chrono::seconds(60),
                                                      [&] { return gathering->returned == workers; });
    EXPECT_TRUE(returned) << kind.name << ": " << gathering->returned << " of " << workers << " waits returned";
    return ran && returned;
}

} // namespace

// Every worker at once waits for something the test thread holds while that
// thread waits for work of the pool (a batch that dispatches onto a queue, a
// block on a serial queue that waits for an operation): each kind of wait
// counts as waiting for the pool, so the pool takes one more thread and all
// of them end.
TEST(ThreadPool, WorkersAllWaitingBehindAHolderThatWaitsForThePoolGetOneMoreThread)
{
    TemporaryFolder folder;
    DatabaseConfiguration oneReader;
    oneReader.maximumReaderCount = 1;
    const auto database = openPool(folder.path() / "pool.sqlite", oneReader);
    ASSERT_NE(database, nullptr);
    database->write([](Database& db) { db.execute("CREATE TABLE t (v INTEGER)"); });

    const auto serial = DispatchQueue::create("ThreadPoolTestHeldSerial");
    const auto concurrent = DispatchQueue::create("ThreadPoolTestHeldConcurrent", DispatchQueue::Attribute::concurrent);
    // A queue on another serial queue: its blocks wait for a drain of that
    // queue, which a sync caller cannot run itself.
    const auto outer = DispatchQueue::create("ThreadPoolTestOuter");
    const auto inner = DispatchQueue::create("ThreadPoolTestInner", DispatchQueue::Attribute::serial, outer);
    const auto group = DispatchGroup::create();
    const auto item = DispatchWorkItem::create([] {});

    const std::vector<HeldWait> kinds{
        {"sync on a serial queue",
         [&](const std::function<void()>& whileHeld) { serial->sync(whileHeld); },
         [&] { serial->sync([] {}); }},
        {"sync on a queue whose blocks wait for its target's drain",
         [&](const std::function<void()>& whileHeld) {
             inner->async([] {});
             whileHeld();
         },
         [&] { inner->sync([] {}); }},
        {"barrier sync on a concurrent queue",
         [&](const std::function<void()>& whileHeld) { concurrent->syncBarrier(whileHeld); },
         [&] { concurrent->syncBarrier([] {}); }},
        {"a dispatch group's wait",
         [&](const std::function<void()>& whileHeld) {
             group->enter();
             whileHeld();
             group->leave();
         },
         [&] { group->wait(); }},
        {"a work item's wait",
         [&](const std::function<void()>& whileHeld) {
             whileHeld();
             item->perform();
         },
         [&] { item->wait(); }},
        {"a write waiting for the writer",
         [&](const std::function<void()>& whileHeld) {
             database->write([&](Database&) { whileHeld(); });
         },
         [&] { database->write([](Database& db) { db.execute("INSERT INTO t VALUES (1)"); }); }},
        {"a read waiting for a reader",
         [&](const std::function<void()>& whileHeld) { database->read([&](Database&) { whileHeld(); }); },
         [&] { database->read([](Database& db) { db.execute("SELECT count(*) FROM t"); }); }},
    };
    for (const auto& kind : kinds) {
        const std::size_t before = ThreadPool::threadCount();
        if (!workersAllWaitingOnAHolderThatWaitsForThePoolFinish(kind)) {
            // The workers still wait: the cases after this one would not find them.
            return;
        }
        EXPECT_EQ(ThreadPool::threadCount(), before + 1) << kind.name;
    }
}
