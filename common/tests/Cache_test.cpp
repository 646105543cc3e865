/*
 * Checks a cache that is bounded by the sum of its entries' costs and drops the least recently
 * used ones first. Single-threaded tests trace the total cost through stores, reads, replacements
 * and changes of the limit. Two further tests cover the locking: values must be destroyed after
 * the lock is released, and the total must still match the stored entries after several threads
 * have used the cache at once.
 */
#include <KorvanaCommon/Cache.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using korvana::common::Cache;

TEST(Cache, EvictsLeastRecentlyUsedBeyondTheCostLimit)
{
    Cache<std::string, int> cache;
    EXPECT_EQ(cache.totalCostLimit(), 0);
    cache.setTotalCostLimit(10);

    cache.setObject(1, "a", 4);
    cache.setObject(2, "b", 4);
    EXPECT_EQ(cache.object("a"), 1); // "a" is now more recently used than "b"
    cache.setObject(3, "c", 4);      // 12 > 10: the least recently used goes

    EXPECT_EQ(cache.object("b"), std::nullopt);
    EXPECT_EQ(cache.object("a"), 1);
    EXPECT_EQ(cache.object("c"), 3);
    EXPECT_EQ(cache.totalCost(), 8);

    // Replacing an entry replaces its cost, not adds to it.
    cache.setObject(30, "c", 6);
    // "a" with 4 and "c" with 6 make exactly 10, and a total equal to the limit evicts nothing.
    EXPECT_EQ(cache.totalCost(), 10);
    EXPECT_EQ(cache.count(), 2u);

    // Lowering the limit evicts at once; an entry dearer than the limit is not kept.
    cache.setTotalCostLimit(6);
    EXPECT_EQ(cache.object("a"), std::nullopt);
    EXPECT_EQ(cache.object("c"), 30);
    // A cost of 7 exceeds the limit of 6 by itself, so "d" is not kept, and "c" is gone afterwards
    // as well.
    cache.setObject(4, "d", 7);
    EXPECT_EQ(cache.count(), 0u);
    EXPECT_EQ(cache.totalCost(), 0);
}

TEST(Cache, LimitZeroMeansNoLimit)
{
    Cache<int, int> cache;
    cache.setTotalCostLimit(5);
    // Going back to zero has to lift the earlier limit of 5, under which only one of the entries
    // below would fit; together they cost 500.
    cache.setTotalCostLimit(0);
    for (int key = 0; key < 100; ++key) {
        // setObject takes the value before the key, so key 3 holds 6. The set function used
        // further down takes the key first.
        cache.setObject(key * 2, key, 5);
    }
    EXPECT_EQ(cache.count(), 100u);
    EXPECT_EQ(cache.object(0), 0);

    // Entries stored without a cost never count against a limit.
    cache.removeAllObjects();
    EXPECT_EQ(cache.count(), 0u);
    cache.setTotalCostLimit(1);
    for (int key = 0; key < 10; ++key) {
        cache.setObject(key, key);
    }
    EXPECT_EQ(cache.count(), 10u);
}

TEST(Cache, SetWithNothingRemovesAndEqualKeysFindTheSameEntry)
{
    Cache<std::string, std::string> cache;
    EXPECT_EQ(cache.object("never"), std::nullopt);

    // Two distinct string objects with equal contents are one key.
    std::string stored = "folder";
    stored += "/file";
    const std::string lookup("folder/file");
    // Makes sure the lookups below can only succeed by comparing contents, not addresses.
    ASSERT_NE(stored.data(), lookup.data());
    cache.set(stored, "v1");
    EXPECT_EQ(cache.object(lookup), "v1");
    cache.set(lookup, "v2");
    EXPECT_EQ(cache.object(stored), "v2");
    EXPECT_EQ(cache.count(), 1u);

    cache.set(lookup, std::nullopt);
    EXPECT_EQ(cache.object(stored), std::nullopt);
    cache.setObject("v3", "other");
    cache.removeValue("other");
    EXPECT_EQ(cache.object("other"), std::nullopt);
    cache.removeValue("missing"); // removing what is not there is harmless
}

TEST(Cache, ValuesAreDestroyedOutsideTheLock)
{
    // A value whose destructor reads the cache would deadlock if evicted or
    // replaced values were destroyed while the cache's lock is held.
    using Probe = std::shared_ptr<int>;
    Cache<int, Probe> cache;
    int destroyed = 0;
    // The deleter calls back into the cache, which needs the lock, and counts the destruction.
    // Each of the four probes leaves the cache by a different route: eviction, replacement,
    // removal and clearing.
    auto makeProbe = [&](int value) {
        return Probe(new int(value), [&](int* pointer) {
            static_cast<void>(cache.count());
            ++destroyed;
            delete pointer;
        });
    };
    cache.setTotalCostLimit(1);
    cache.setObject(makeProbe(1), 1, 1);
    cache.setObject(makeProbe(2), 2, 1); // evicts 1
    cache.setObject(makeProbe(3), 2, 1); // replaces 2
    cache.removeValue(2);                // removes 3
    cache.setObject(makeProbe(4), 4, 1);
    // Also leaves nothing for the cache's destructor to destroy. The counter is declared after the
    // cache and so goes out of scope first, and a deleter running later would write to it.
    cache.removeAllObjects();
    EXPECT_EQ(destroyed, 4);
}

TEST(Cache, ConcurrentUseKeepsEntriesAndCostsConsistent)
{
    constexpr int threads = 6;
    constexpr int operations = 4000;
    constexpr int keys = 64;
    Cache<int, int> cache;
    cache.setTotalCostLimit(100);
    std::atomic<int> wrongValues{0};
    // Holds the workers back until all six have arrived, so that their operations really overlap.
    std::latch start(threads);

    std::vector<std::thread> workers;
    for (int index = 0; index < threads; ++index) {
        workers.emplace_back([&, index] {
            start.arrive_and_wait();
            for (int step = 0; step < operations; ++step) {
                const int key = (step * 7 + index * 13) % keys;
                switch (step % 4) {
                case 0:
                case 1:
                    // Value and cost both follow from the key alone. A reader can therefore check
                    // what it finds without knowing which thread stored it, and the final sum can
                    // be recomputed from the keys that are left.
                    cache.setObject(key * 10, key, 1 + key % 5);
                    break;
                case 2:
                    if (auto found = cache.object(key); found && *found != key * 10) {
                        wrongValues.fetch_add(1);
                    }
                    break;
                default:
                    // Holds for steps 3, 103, 203 and so on, which all fall into this branch
                    // because 100 is a multiple of 4. The limit alternates between 50 at step 3
                    // and 100 at step 103.
                    if (step % 100 == 3) {
                        cache.setTotalCostLimit(step % 200 == 3 ? 50 : 100);
                    } else {
                        cache.set(key, std::nullopt);
                    }
                    break;
                }
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }

    EXPECT_EQ(wrongValues.load(), 0);
    EXPECT_LE(cache.totalCost(), cache.totalCostLimit());
    int sum = 0;
    for (int key = 0; key < keys; ++key) {
        if (cache.object(key)) {
            sum += 1 + key % 5;
        }
    }
    EXPECT_EQ(sum, cache.totalCost());
}
