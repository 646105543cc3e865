/*
 * Checks the ordering and exclusion rules of DispatchQueue under many threads: serial order,
 * shared targets, barriers, sync, delayed blocks, and the abort on a sync that could never finish.
 * Blocks mostly write plain variables that the queue alone protects and count down on a Countdown.
 * An empty sync usually follows before the test thread reads those variables, because the
 * countdown is reached inside the last block, while the sync returns after that block has ended.
 */
#include "support/Countdown.h"

#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/ThreadPool.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using korvana::platform::DispatchQueue;
using korvana::platform::DispatchWorkItem;
using korvana::platform::ThreadPool;
using korvana::platform::testing::Countdown;
using namespace std::chrono_literals;

namespace {

// Tracks how many blocks are inside a critical region at once.
struct OverlapProbe {
    std::atomic<int> inFlight{0};
    std::atomic<int> maxInFlight{0};

    void enter()
    {
        const int now = ++inFlight;
        int seen = maxInFlight.load();
        // Raises the maximum without a lock. A failed exchange reloads `seen`, so the loop ends
        // either when this thread's value is stored or when another has stored one at least as
        // high: a thread holding 2 stops once it sees 3.
        while (now > seen && !maxInFlight.compare_exchange_weak(seen, now)) {
        }
        // Stay inside for a moment so that a missing exclusion shows up.
        for (int i = 0; i < 20; ++i) {
            std::this_thread::yield();
        }
    }
    void leave() { --inFlight; }
};

} // namespace

TEST(DispatchQueue, SerialQueueKeepsPerProducerOrderAndRunsEveryBlockOnce)
{
    constexpr int producers = 4;
    constexpr int perProducer = 5000;
    auto queue = DispatchQueue::create("test.serial");
    EXPECT_EQ(queue->label(), "test.serial");
    EXPECT_TRUE(queue->isSerial());

    // Plain vectors: only the queue's exclusion protects them (TSan checks).
    std::vector<std::vector<int>> seen(producers);
    OverlapProbe probe;
    // One arrival for each block, 4 * 5000 = 20000; a block that never ran would keep the wait
    // below from succeeding.
    Countdown done(producers * perProducer);
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < perProducer; ++i) {
                queue->async([&, p, i] {
                    probe.enter();
                    seen[static_cast<std::size_t>(p)].push_back(i);
                    probe.leave();
                    done.arrive();
                });
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    ASSERT_TRUE(done.wait());
    queue->sync([] {}); // the last block has finished touching `seen`
    EXPECT_EQ(probe.maxInFlight.load(), 1);
    for (const auto& values : seen) {
        ASSERT_EQ(values.size(), static_cast<std::size_t>(perProducer));
        // Each producer submits 0 to 4999 in order, so index i must hold i. How the producers
        // interleave is left open.
        for (int i = 0; i < perProducer; ++i) {
            ASSERT_EQ(values[static_cast<std::size_t>(i)], i);
        }
    }
}

TEST(DispatchQueue, QueuesTargetingOneSerialQueueNeverOverlap)
{
    auto target = DispatchQueue::create("test.target");
    auto first = DispatchQueue::create("test.first", DispatchQueue::Attribute::serial, target);
    auto second = DispatchQueue::create("test.second", DispatchQueue::Attribute::serial, target);
    // Concurrent by itself, but its blocks must still run one at a time because the target is
    // serial.
    auto wide = DispatchQueue::create("test.wide", DispatchQueue::Attribute::concurrent, target);
    EXPECT_EQ(first->target(), target);

    OverlapProbe probe;
    std::vector<int> firstOrder;
    std::atomic<bool> targetCurrentInside{true};
    constexpr int perQueue = 600;
    // Four streams of 600 blocks, 2400 in all: first, second and wide through async, and second
    // again through sync.
    Countdown done(4 * perQueue);
    auto body = [&] {
        probe.enter();
        // Has to hold for the sync caller too, whose block runs on its own thread.
        if (!target->isCurrent()) {
            targetCurrentInside = false;
        }
        probe.leave();
        done.arrive();
    };

    std::thread producerA([&] {
        for (int i = 0; i < perQueue; ++i) {
            first->async([&, i] {
                // Only blocks of `first` touch this vector, so it must end up in submission order
                // even though the target mixes in blocks of the other queues.
                firstOrder.push_back(i);
                body();
            });
        }
    });
    std::thread producerB([&] {
        for (int i = 0; i < perQueue; ++i) {
            second->async(body);
            wide->async(body);
        }
    });
    std::thread syncCaller([&] {
        // sync blocks run on this thread, but still exclusively of the others.
        for (int i = 0; i < perQueue; ++i) {
            second->sync(body);
        }
    });
    producerA.join();
    producerB.join();
    syncCaller.join();
    ASSERT_TRUE(done.wait());
    target->sync([] {});

    EXPECT_EQ(probe.maxInFlight.load(), 1);
    EXPECT_TRUE(targetCurrentInside.load());
    ASSERT_EQ(firstOrder.size(), static_cast<std::size_t>(perQueue));
    for (int i = 0; i < perQueue; ++i) {
        ASSERT_EQ(firstOrder[static_cast<std::size_t>(i)], i);
    }
}

TEST(DispatchQueue, BarrierWaitsForEarlierBlocksRunsAloneAndHoldsBackLaterOnes)
{
    auto queue = DispatchQueue::create("test.concurrent", DispatchQueue::Attribute::concurrent);
    EXPECT_FALSE(queue->isSerial());

    int shared = 0; // written only by barriers, read by readers: TSan checks the ordering
    std::atomic<int> inFlight{0};
    std::atomic<int> readersDone{0};
    std::atomic<bool> readersOverlapped{true};
    std::atomic<bool> readsCorrect{true};
    std::atomic<bool> barrierAlone{true};
    // Opens after two arrivals, although all eight readers of the first round arrive.
    Countdown rendezvous(2);
    constexpr int readers = 8;

    auto reader = [&](int expected, bool meet) {
        return [&, expected, meet] {
            ++inFlight;
            if (meet) {
                // Two readers must be inside at once, or this times out.
                rendezvous.arrive();
                if (!rendezvous.wait(5s)) {
                    readersOverlapped = false;
                }
            }
            if (shared != expected) {
                readsCorrect = false;
            }
            // Counted before inFlight drops, so a barrier that sees inFlight at 0 also finds this
            // reader in readersDone.
            ++readersDone;
            --inFlight;
        };
    };
    // Builds a barrier block that expects nobody in flight and exactly the readers submitted ahead
    // of it to be done: 0 for the first barrier, 8 for the second. A reader of the second round
    // let through early would push the count past 8.
    auto barrier = [&](int expectedReaders, int value) {
        return [&, expectedReaders, value] {
            if (inFlight.load() != 0 || readersDone.load() != expectedReaders) {
                barrierAlone = false;
            }
            shared = value;
        };
    };

    queue->asyncBarrier(barrier(0, 1));
    for (int i = 0; i < readers; ++i) {
        queue->async(reader(1, true));
    }
    queue->asyncBarrier(barrier(readers, 2));
    for (int i = 0; i < readers; ++i) {
        queue->async(reader(2, false));
    }
    // Serves as the join of the test as well: it returns after both rounds of readers, so the
    // flags can be checked. Its value is the 2 left by the second barrier.
    const int last = queue->syncBarrier([&] {
        if (inFlight.load() != 0) {
            barrierAlone = false;
        }
        return shared;
    });

    EXPECT_EQ(last, 2);
    EXPECT_EQ(readersDone.load(), 2 * readers);
    EXPECT_TRUE(readersOverlapped.load());
    EXPECT_TRUE(readsCorrect.load());
    EXPECT_TRUE(barrierAlone.load());
}

TEST(DispatchQueue, SyncRunsAfterEarlierBlocksAndReturnsTheValue)
{
    auto queue = DispatchQueue::create("test.sync");
    std::vector<int> values;
    for (int i = 0; i < 100; ++i) {
        queue->async([&, i] { values.push_back(i); });
    }
    const auto size = queue->sync([&] { return values.size(); });
    EXPECT_EQ(size, 100u);

    const auto id = queue->sync([] { return std::this_thread::get_id(); });
    EXPECT_EQ(id, std::this_thread::get_id()) << "sync blocks run on the calling thread";

    EXPECT_THROW(queue->sync([] { throw std::runtime_error("boom"); }), std::runtime_error);
    // The queue is usable after a block threw.
    EXPECT_EQ(queue->sync([] { return std::string("after"); }), "after");
}

TEST(DispatchQueue, ASyncCallerWaitsForTheOneHoldingTheQueue)
{
    // Queues used only through sync, as a lock around their state: a second
    // caller must not run beside the first, neither while the queue is fresh
    // nor once it has been handed on.
    auto queue = DispatchQueue::create("test.sync-exclusion");
    // Round 0 meets a fresh queue, the later rounds one that has already passed from one sync
    // caller to another.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::atomic<bool> firstInside{false};
        std::atomic<bool> secondRan{false};
        std::atomic<bool> secondRanBeside{false};
        Countdown inside(1);
        Countdown secondDone(1);
        std::thread first([&] {
            queue->sync([&] {
                firstInside = true;
                inside.arrive();
                // Give the second caller every chance to get in: it must not.
                secondDone.wait(300ms);
                // Cleared before the block returns, so a second block that starts only afterwards
                // reads false.
                firstInside = false;
            });
        });
        // The second thread starts only once the first holds the queue; otherwise either could get
        // in first.
        ASSERT_TRUE(inside.wait(10s));
        std::thread second([&] {
            queue->sync([&] {
                secondRanBeside = firstInside.load();
                secondRan = true;
            });
            // Reached only after the second sync has returned, so with exclusion intact the first
            // block sits out its full 300ms in each round.
            secondDone.arrive();
        });
        first.join();
        second.join();
        EXPECT_TRUE(secondRan);
        EXPECT_FALSE(secondRanBeside) << "two sync blocks ran at once";
    }
}

TEST(DispatchQueue, SyncCallersOnEveryWorkerDoNotStarveTheQueue)
{
    // Every worker calls sync on a queue whose drain job is still waiting for
    // a free worker: a sync caller has to run the waiting block itself.
    const int workers = static_cast<int>(ThreadPool::size());
    auto queue = DispatchQueue::create("test.starve");
    // Gathers one block on each pool worker before any goes on, so that no worker is free to drain
    // the queue.
    Countdown allBusy(workers);
    Countdown posted(1);
    Countdown finished(workers);
    std::vector<int> order; // only touched on the queue
    std::atomic<int> nextIndex{0};
    for (int w = 0; w < workers; ++w) {
        ThreadPool::post([&] {
            allBusy.arrive();
            allBusy.wait();
            // Exactly one worker gets 0 from the atomic increment and queues the async block. The
            // others wait on `posted`, which puts that block ahead of their sync calls.
            if (nextIndex++ == 0) {
                queue->async([&] { order.push_back(0); });
                posted.arrive();
            }
            posted.wait();
            queue->sync([&] { order.push_back(1); });
            finished.arrive();
        });
    }
    ASSERT_TRUE(finished.wait(10s));
    queue->sync([] {});
    // One sync block for each worker plus the async one, which was queued first and must stand at
    // the front.
    ASSERT_EQ(order.size(), static_cast<std::size_t>(workers) + 1);
    EXPECT_EQ(order.front(), 0);
}

TEST(DispatchQueue, IsCurrentAndCurrentFollowTheTargetChain)
{
    auto target = DispatchQueue::create("test.outer");
    auto inner = DispatchQueue::create("test.inner", DispatchQueue::Attribute::serial, target);
    auto other = DispatchQueue::create("test.other");

    EXPECT_FALSE(inner->isCurrent());
    std::vector<bool> seen;
    std::shared_ptr<DispatchQueue> current;
    Countdown done(1);
    inner->async([&] {
        seen = {inner->isCurrent(), target->isCurrent(), other->isCurrent()};
        current = DispatchQueue::current();
        done.arrive();
    });
    ASSERT_TRUE(done.wait());
    inner->sync([] {});
    EXPECT_EQ(seen, (std::vector<bool>{true, true, false}));
    // current names the queue the block was submitted to, not the target underneath it.
    EXPECT_EQ(current, inner);

    int inline_ = 0;
    // The inner call comes from a block already on the queue, so it runs its argument on the spot
    // and `inline_` is set by the time sync returns.
    inner->sync([&] { inner->asyncOrRunInline([&] { inline_ = 1; }); });
    EXPECT_EQ(inline_, 1);
}

TEST(DispatchQueue, AsyncAfterOrdersByDeadlineThenBySubmission)
{
    auto queue = DispatchQueue::create("test.after");
    std::vector<std::string> order;
    // Counts late, a, early, b and c. The cancelled item does not arrive here; if it ran, its text
    // would turn up in `order`.
    Countdown done(5);
    auto record = [&](std::string name) {
        return [&, name = std::move(name)] {
            order.push_back(name);
            done.arrive();
        };
    };
    const auto start = std::chrono::steady_clock::now();
    // One deadline for a, b, the cancelled item and c, so that only the order of submission can
    // separate them.
    const auto shared = start + 40ms;
    // "late" is relative to a moment after `start`, so it stays last however
    // slowly the calls run; "early" is absolute, so it stays first.
    queue->asyncAfter(80ms, record("late"));
    queue->asyncAfter(shared, record("a"));
    queue->asyncAfter(start + 10ms, record("early"));
    queue->asyncAfter(shared, record("b"));
    auto cancelled = DispatchWorkItem::create([&] { order.push_back("cancelled"); });
    queue->asyncAfter(shared, cancelled);
    cancelled->cancel();
    queue->asyncAfter(shared, DispatchWorkItem::create(record("c")));

    ASSERT_TRUE(done.wait());
    const auto elapsed = std::chrono::steady_clock::now() - start;
    queue->sync([] {});
    EXPECT_EQ(order, (std::vector<std::string>{"early", "a", "b", "c", "late"}));
    // "late" was due 80ms after a moment no earlier than `start`, so less than that cannot have
    // passed.
    EXPECT_GE(elapsed, 80ms);
}

TEST(DispatchQueueDeathTest, ReentrantSyncIsDetected)
{
    // This style runs the test binary afresh for the child instead of carrying on from a bare
    // fork, which matters in a process that already has worker threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto target = DispatchQueue::create("test.death.target");
    auto inner = DispatchQueue::create("test.death.inner", DispatchQueue::Attribute::serial, target);
    auto wide = DispatchQueue::create("test.death.wide", DispatchQueue::Attribute::concurrent);

    // Each statement runs in a child process, so its abort leaves the queues here usable for the
    // next check.
    EXPECT_DEATH(inner->sync([&] { inner->sync([] {}); }), "sync on queue \"test.death.inner\" called from a block already running on it");
    EXPECT_DEATH(wide->sync([&] { wide->sync([] {}); }), "sync on queue \"test.death.wide\" called from a block already running on it");
    // The target is busy running the inner queue's block.
    EXPECT_DEATH(inner->sync([&] { target->sync([] {}); }), "sync on queue \"test.death.target\" called from a block already running on it");
    // The inner queue would need the target, which this block holds.
    EXPECT_DEATH(target->sync([&] { inner->sync([] {}); }), "sync on queue \"test.death.inner\" called from a block running on its target \"test.death.target\"");
}
