/*
 * Tests the block cache behind SQLite's allocations, first alone and then under a real database.
 * Requests are rounded up to a size class, and a released block is kept for the next request of
 * its class, within a byte budget. releaseAll(false) empties a cache and leaves it usable;
 * releaseAll(true) also closes it. The last test installs the allocator before any database is
 * opened and follows Database::memoryInUse() from open to close.
 */
#include "DatabaseTestSupport.h"
#include "sqlite/SqliteMemory.h"

#include <KorvanaPlatform/sqlite/Database.h>
#include <KorvanaPlatform/sqlite/DatabasePool.h>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using korvana::platform::Database;
using korvana::platform::DatabaseValue;
using korvana::platform::detail::SqliteBlockCache;
using korvana::platform::testing::openPool;
using korvana::platform::testing::TemporaryFolder;

namespace {

constexpr std::size_t largest = SqliteBlockCache::largestCachedSize;

TEST(SqliteBlockCache, RoundsEveryRequestUpToItsClassAndGivesThatMuchAlignedMemory)
{
    struct Case {
        std::size_t request;
        std::size_t usable;
    };
    // Classes grow coarser with size: 17 goes to 32, but 1025 goes to 1536 and 8193 to 12288. Past
    // the largest class a request is rounded only to a multiple of 16, so largest + 1 becomes
    // largest + 16 and 300000 stays as it is.
    const std::vector<Case> cases = {
        {1, 16},       {16, 16},      {17, 32},          {255, 256},         {256, 256},
        {257, 320},    {1000, 1024},  {1024, 1024},      {1025, 1536},       {4360, 4608},
        {8192, 8192},  {8193, 12288}, {65544, 69632},    {87200, 90112},     {largest, largest},
        {largest + 1, largest + 16},  {300000, 300000},
    };
    auto cache = std::make_unique<SqliteBlockCache>();
    for (const auto& [request, usable] : cases) {
        SCOPED_TRACE(request);
        EXPECT_EQ(SqliteBlockCache::roundedSize(request), usable);
        void* block = cache->allocate(request);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(SqliteBlockCache::usableSize(block), usable);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 16, 0U);
        // All of it is the caller's (the sanitizers check the ends).
        std::memset(block, 0xa5, usable);
        cache->release(block);
        // A kept block comes back whole, with its class.
        void* again = cache->allocate(request);
        EXPECT_EQ(SqliteBlockCache::usableSize(again), usable);
        cache->release(again);
    }
    cache->releaseAll(false);
    EXPECT_EQ(cache->keptBytes(), 0U);
}

TEST(SqliteBlockCache, HandsAKeptBlockToTheNextRequestOfItsClassOnly)
{
    auto cache = std::make_unique<SqliteBlockCache>();
    void* small = cache->allocate(40);
    void* page = cache->allocate(4360);
    void* huge = cache->allocate(largest + 1);
    cache->release(small);
    cache->release(page);
    cache->release(huge); // never kept
    // 40 was rounded to 48 and 4360 to 4608, so 4656 bytes are kept; the huge block went straight
    // back to the system.
    EXPECT_EQ(cache->keptBytes(), 48U + 4608U);

    void* otherClass = cache->allocate(64);
    // small is still held by the cache, so a block of another class cannot have its address.
    EXPECT_NE(otherClass, small);
    EXPECT_EQ(cache->allocate(33), small); // 33 and 40 share the class of 48 bytes
    EXPECT_EQ(cache->allocate(4097), page);
    EXPECT_EQ(cache->keptBytes(), 0U);
    for (void* block : {otherClass, small, page}) {
        cache->release(block);
    }
    cache->releaseAll(false);
}

TEST(SqliteBlockCache, KeepsNoMoreThanItsBudgetAndNothingOnceClosed)
{
    auto cache = std::make_unique<SqliteBlockCache>();
    // All 1000 blocks are held at once before the first release. Otherwise each allocation would
    // reuse the block just released and the cache would hardly fill.
    std::vector<void*> blocks;
    for (const std::size_t size : {24, 1000, 4360, 65544, 87200}) {
        for (int count = 0; count < 200; ++count) {
            blocks.push_back(cache->allocate(size));
        }
    }
    for (void* block : blocks) {
        cache->release(block);
    }
    EXPECT_GT(cache->keptBytes(), 0U);
    EXPECT_LE(cache->keptBytes(), SqliteBlockCache::byteBudget);

    cache->releaseAll(true);
    EXPECT_EQ(cache->keptBytes(), 0U);
    // A closed cache (its thread is ending) frees what it is given.
    cache->release(cache->allocate(24));
    EXPECT_EQ(cache->keptBytes(), 0U);
}

TEST(SqliteBlockCache, TakesBackBlocksAnotherCacheHandedOut)
{
    // Each thread has a cache of its own; a block may be freed on any thread.
    auto first = std::make_unique<SqliteBlockCache>();
    auto second = std::make_unique<SqliteBlockCache>();
    void* block = first->allocate(200);
    // usableSize needs nothing but the block, so a cache can sort in a block it did not hand out.
    // The bytes then count for the cache that took it: 200 is rounded to 208, and the request for
    // 193 falls in the same class.
    second->release(block);
    EXPECT_EQ(first->keptBytes(), 0U);
    EXPECT_EQ(second->keptBytes(), 208U);
    EXPECT_EQ(second->allocate(193), block);
    second->release(block);
    first->releaseAll(true);
    second->releaseAll(true);
}

TEST(SqliteMemory, SqliteRunsOnTheInstalledAllocatorWithoutItsOwnStatistics)
{
    // SQLite accepts a new allocator only before it is initialized, so this has to come before the
    // first database is opened.
    ASSERT_TRUE(korvana::platform::detail::configureSqlite()) << "SQLite was in use before the layer could set it up";
    TemporaryFolder folder;
    const std::int64_t before = Database::memoryInUse();
    auto pool = openPool(folder.path() / "memory.sqlite");
    ASSERT_TRUE(pool);

    // Values of every size class and beyond the largest go through SQLite
    // and come back unchanged.
    std::vector<std::string> texts;
    for (const std::size_t size : {0, 1, 15, 300, 5000, 70000, 250000}) {
        std::string text(size, 'x');
        for (std::size_t index = 0; index < size; ++index) {
            // Steps of 7 through 26 letters repeat only after 26 characters, and the size shifts
            // the start: the text of 15 begins with p, then w. Moved or mixed-up bytes would show.
            text[index] = static_cast<char>('a' + (index * 7 + size) % 26);
        }
        texts.push_back(std::move(text));
    }
    ASSERT_TRUE(pool->write([&](Database& db) {
        db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, body TEXT NOT NULL)");
        for (std::size_t index = 0; index < texts.size(); ++index) {
            db.execute("INSERT INTO t (id, body) VALUES (?, ?)", static_cast<std::int64_t>(index), texts[index]);
        }
    }));
    const auto read = pool->read([&](Database& db) { return db.fetchAll("SELECT body FROM t ORDER BY id DESC"); });
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), texts.size());
    for (std::size_t index = 0; index < texts.size(); ++index) {
        // Rows come in descending id, so row 0 holds the last text, the one of 250000 characters.
        EXPECT_EQ((*read)[index].value(0), DatabaseValue(texts[texts.size() - 1 - index])) << index;
    }

    // Measured while the pool is open, so its connections' memory is included; closing the pool
    // has to bring the figure down.
    const std::int64_t open = Database::memoryInUse();
    EXPECT_GT(open, before);
    // SQLite's statistics are off: they would take a lock around every
    // allocation of every connection.
    EXPECT_EQ(sqlite3_memory_used(), 0);

    ASSERT_TRUE(pool->close());
    EXPECT_LT(Database::memoryInUse(), open);
}

} // namespace
