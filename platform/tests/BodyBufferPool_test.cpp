/*
 * Tests the pool that keeps the storage of used byte buffers for later takers. The tests follow
 * storage by its data pointer, which moving a vector preserves, and compare the pool's counts with
 * the capacities given to it. They cover which buffer a taker gets, what the pool declines to
 * keep, and use from several threads at once.
 */
#include <KorvanaPlatform/BodyBufferPool.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using korvana::platform::BodyBufferPool;

namespace {

constexpr std::size_t MiB = 1024 * 1024;

// Gives an empty buffer with reserved storage. The exact byte counts expected below rely on
// `reserve` allocating just what was asked.
std::vector<std::uint8_t> withCapacity(std::size_t capacity)
{
    std::vector<std::uint8_t> buffer;
    buffer.reserve(capacity);
    return buffer;
}

} // namespace

TEST(BodyBufferPool, TakeHandsBackTheSmallestKeptStorageThatFitsAndOnlyThat)
{
    BodyBufferPool pool;
    auto small = withCapacity(1 * MiB);
    auto large = withCapacity(5 * MiB);
    const auto* smallData = small.data();
    const auto* largeData = large.data();
    // 100 bytes fit the reserved 5 MiB, so the storage does not move and `largeData` stays valid.
    large.assign(100, 7); // content is dropped when given back
    pool.give(std::move(large));
    pool.give(std::move(small));
    EXPECT_EQ(pool.keptBuffers(), 2u);
    // 1 MiB plus 5 MiB: capacity is counted, not the 100 bytes of content.
    EXPECT_EQ(pool.keptBytes(), 6 * MiB);

    // Larger than everything kept: a new buffer, the kept ones stay.
    auto fresh = pool.take(6 * MiB);
    EXPECT_GE(fresh.capacity(), 6 * MiB);
    EXPECT_NE(fresh.data(), smallData);
    EXPECT_NE(fresh.data(), largeData);
    EXPECT_EQ(pool.keptBuffers(), 2u);

    // Both kept buffers would fit half a MiB, so getting the 1 MiB one shows that the smallest fit
    // wins even though it was given last.
    auto fitting = pool.take(MiB / 2);
    EXPECT_EQ(fitting.data(), smallData);
    EXPECT_TRUE(fitting.empty());
    // Only the 5 MiB buffer is left, and it comes with its whole capacity although 2 MiB were
    // asked for.
    auto next = pool.take(2 * MiB);
    EXPECT_EQ(next.data(), largeData);
    EXPECT_TRUE(next.empty());
    EXPECT_GE(next.capacity(), 5 * MiB);
    EXPECT_EQ(pool.keptBuffers(), 0u);
    EXPECT_EQ(pool.keptBytes(), 0u);
}

TEST(BodyBufferPool, KeepsOnlyWhatIsWorthKeepingWithinItsBounds)
{
    struct Case {
        const char* what;
        std::vector<std::size_t> given; // capacities, in order
        std::size_t keptBuffers;
        std::size_t keptBytes;
    };
    // The cases are built from the pool's own limits. The last row needs a count limit of at most
    // five, and room for that many MiB under the byte limit.
    const std::size_t smallest = BodyBufferPool::minimumKeptCapacity;
    const std::size_t most = BodyBufferPool::maximumKeptBytes;
    const std::vector<Case> cases{
        {"below the smallest kept size", {smallest - 1}, 0, 0},
        {"the smallest kept size", {smallest}, 1, smallest},
        {"larger than all the pool may hold", {most + 1}, 0, 0},
        {"exactly all the pool may hold", {most}, 1, most},
        {"past the byte bound: the newcomer goes", {most - MiB, 2 * MiB}, 1, most - MiB},
        {"past the count bound: the newcomer goes", {MiB, MiB, MiB, MiB, MiB}, BodyBufferPool::maximumKeptBuffers,
         BodyBufferPool::maximumKeptBuffers * MiB},
    };
    for (const auto& c : cases) {
        // A new pool for each case keeps the counts of one row out of the next.
        BodyBufferPool pool;
        for (const auto capacity : c.given) {
            pool.give(withCapacity(capacity));
        }
        EXPECT_EQ(pool.keptBuffers(), c.keptBuffers) << c.what;
        EXPECT_EQ(pool.keptBytes(), c.keptBytes) << c.what;
        pool.clear();
        EXPECT_EQ(pool.keptBuffers(), 0u) << c.what;
        EXPECT_EQ(pool.keptBytes(), 0u) << c.what;
    }
}

TEST(BodyBufferPool, ThreadsTakingAndGivingNeverShareABuffer)
{
    BodyBufferPool pool;
    constexpr int threads = 6;
    constexpr int rounds = 300;
    std::atomic<int> clashes{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&pool, &clashes, t] {
            for (int round = 0; round < rounds; ++round) {
                // The requested size varies by up to two bytes, so a kept buffer is sometimes just
                // too small and the pool has to choose.
                auto buffer = pool.take(BodyBufferPool::minimumKeptCapacity + static_cast<std::size_t>(round % 3));
                // A buffer handed to two takers at once would show the other's bytes.
                buffer.assign(4096, static_cast<std::uint8_t>(t));
                for (const auto byte : buffer) {
                    if (byte != static_cast<std::uint8_t>(t)) {
                        ++clashes;
                        // Counts at most one clash a round, however many bytes differ.
                        break;
                    }
                }
                pool.give(std::move(buffer));
            }
        });
    }
    // The workers use `pool` and `clashes` by reference, so they must end before the final checks
    // and before the locals go.
    for (auto& worker : workers) {
        worker.join();
    }
    EXPECT_EQ(clashes.load(), 0);
    EXPECT_LE(pool.keptBuffers(), BodyBufferPool::maximumKeptBuffers);
    EXPECT_LE(pool.keptBytes(), BodyBufferPool::maximumKeptBytes);
}
