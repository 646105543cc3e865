#include "sqlite/SqliteMemory.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace korvana::platform::detail {
namespace {

struct BlockHeader {
    std::size_t usable;
    std::size_t sizeClass; // classCount: not kept
};
static_assert(sizeof(BlockHeader) == 16, "blocks stay aligned to 16 bytes");

constexpr std::size_t notKept = SqliteBlockCache::classCount;

constexpr std::size_t classOf(std::size_t size) noexcept
{
    size = std::max<std::size_t>(size, 1);
    if (size <= 256) {
        return (size + 15) / 16 - 1;
    }
    if (size <= 1024) {
        return 16 + (size - 256 + 63) / 64 - 1;
    }
    if (size <= 8192) {
        return 28 + (size - 1024 + 511) / 512 - 1;
    }
    if (size <= SqliteBlockCache::largestCachedSize) {
        return 42 + (size - 8192 + 4095) / 4096 - 1;
    }
    return notKept;
}

constexpr std::size_t sizeOfClass(std::size_t sizeClass) noexcept
{
    if (sizeClass < 16) {
        return (sizeClass + 1) * 16;
    }
    if (sizeClass < 28) {
        return 256 + (sizeClass - 15) * 64;
    }
    if (sizeClass < 42) {
        return 1024 + (sizeClass - 27) * 512;
    }
    return 8192 + (sizeClass - 41) * 4096;
}

static_assert(classOf(SqliteBlockCache::largestCachedSize) == SqliteBlockCache::classCount - 1);
static_assert(sizeOfClass(SqliteBlockCache::classCount - 1) == SqliteBlockCache::largestCachedSize);
static_assert(classOf(8192) == 41 && classOf(8193) == 42 && sizeOfClass(42) == 12288);

// Small blocks come by the dozen per statement, page-sized ones a few at a
// time; the largest (a new page cache's first pages, a statement journal's
// first piece) one at a time.
constexpr std::uint16_t keptPerClass(std::size_t sizeClass) noexcept
{
    const std::size_t size = sizeOfClass(sizeClass);
    return size <= 1024 ? 64 : size <= 8192 ? 16 : 1;
}

BlockHeader* headerOf(const void* block) noexcept
{
    return static_cast<BlockHeader*>(const_cast<void*>(block)) - 1;
}

} // namespace

void* SqliteBlockCache::allocate(std::size_t size) noexcept
{
    const std::size_t sizeClass = classOf(size);
    if (sizeClass != notKept) {
        if (FreeBlock* kept = heads_[sizeClass]) {
            heads_[sizeClass] = kept->next;
            --counts_[sizeClass];
            keptBytes_ -= sizeOfClass(sizeClass);
            return kept;
        }
    } else if (size > std::numeric_limits<std::size_t>::max() - sizeof(BlockHeader) - 15) {
        return nullptr;
    }
    const std::size_t usable = sizeClass != notKept ? sizeOfClass(sizeClass) : (size + 15) / 16 * 16;
    auto* header = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + usable));
    if (header == nullptr) {
        return nullptr;
    }
    header->usable = usable;
    header->sizeClass = sizeClass;
    return header + 1;
}

void SqliteBlockCache::release(void* block) noexcept
{
    BlockHeader* header = headerOf(block);
    const std::size_t sizeClass = header->sizeClass;
    if (!closed_ && sizeClass != notKept && counts_[sizeClass] < keptPerClass(sizeClass)
        && keptBytes_ + header->usable <= byteBudget) {
        auto* kept = static_cast<FreeBlock*>(block);
        kept->next = heads_[sizeClass];
        heads_[sizeClass] = kept;
        ++counts_[sizeClass];
        keptBytes_ += header->usable;
        return;
    }
    std::free(header);
}

void SqliteBlockCache::releaseAll(bool close) noexcept
{
    closed_ = closed_ || close;
    for (std::size_t sizeClass = 0; sizeClass < classCount; ++sizeClass) {
        while (FreeBlock* kept = heads_[sizeClass]) {
            heads_[sizeClass] = kept->next;
            std::free(headerOf(kept));
        }
        counts_[sizeClass] = 0;
    }
    keptBytes_ = 0;
}

std::size_t SqliteBlockCache::usableSize(const void* block) noexcept
{
    return headerOf(block)->usable;
}

std::size_t SqliteBlockCache::roundedSize(std::size_t size) noexcept
{
    const std::size_t sizeClass = classOf(size);
    return sizeClass != notKept ? sizeOfClass(sizeClass) : (size + 15) / 16 * 16;
}

namespace {

// Under AddressSanitizer every block goes back to the C library at once, so
// that a use after SQLite freed it is still caught.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool keepBlocks = false;
#else
constexpr bool keepBlocks = true;
#endif

// Trivially destructible, so that it can be used during the thread's own
// end; the owner below empties it when the thread ends.
// Every block SQLite takes or gives back reaches them. This library is linked
// by the programs, never loaded later, so its thread-local storage lies in
// the block every thread gets when it starts: reached at a fixed offset from
// the thread pointer, not through a call that looks the block up (in a shared
// library that call took a fifth of the instructions of SQLite's allocations).
[[gnu::tls_model("initial-exec")]] thread_local constinit SqliteBlockCache threadCache;
[[gnu::tls_model("initial-exec")]] thread_local constinit bool threadCacheOwned = false;

struct ThreadCacheOwner {
    ~ThreadCacheOwner() { threadCache.releaseAll(true); }
};

SqliteBlockCache& ownedThreadCache() noexcept
{
    if (!threadCacheOwned) {
        threadCacheOwned = true;
        [[gnu::tls_model("initial-exec")]] static thread_local ThreadCacheOwner owner;
        (void)owner;
    }
    return threadCache;
}

std::atomic<std::int64_t> bytesInUse{0};
std::atomic<bool> installed{false};

void* sqliteMalloc(int size)
{
    if (size <= 0) {
        return nullptr;
    }
    void* block = threadCache.allocate(static_cast<std::size_t>(size));
    if (block != nullptr) {
        bytesInUse.fetch_add(static_cast<std::int64_t>(SqliteBlockCache::usableSize(block)), std::memory_order_relaxed);
    }
    return block;
}

void sqliteFree(void* block)
{
    if (block == nullptr) {
        return;
    }
    bytesInUse.fetch_sub(static_cast<std::int64_t>(SqliteBlockCache::usableSize(block)), std::memory_order_relaxed);
    if constexpr (keepBlocks) {
        ownedThreadCache().release(block);
    } else {
        std::free(headerOf(block));
    }
}

void* sqliteRealloc(void* block, int size)
{
    if (size <= 0) {
        return nullptr;
    }
    const std::size_t old = SqliteBlockCache::usableSize(block);
    if (SqliteBlockCache::roundedSize(static_cast<std::size_t>(size)) == old) {
        return block;
    }
    void* fresh = sqliteMalloc(size);
    if (fresh == nullptr) {
        return nullptr;
    }
    std::memcpy(fresh, block, std::min(old, static_cast<std::size_t>(size)));
    sqliteFree(block);
    return fresh;
}

int sqliteSize(void* block)
{
    return block != nullptr ? static_cast<int>(SqliteBlockCache::usableSize(block)) : 0;
}

int sqliteRoundup(int size)
{
    return size > 0 ? static_cast<int>(std::min<std::size_t>(SqliteBlockCache::roundedSize(static_cast<std::size_t>(size)),
                                                             std::numeric_limits<int>::max()))
                    : size;
}

int sqliteInit(void*)
{
    return SQLITE_OK;
}

void sqliteShutdown(void*) {}

} // namespace

bool configureSqlite() noexcept
{
    static const bool configured = [] {
        static const sqlite3_mem_methods methods{sqliteMalloc, sqliteFree,    sqliteRealloc, sqliteSize,
                                                 sqliteRoundup, sqliteInit, sqliteShutdown, nullptr};
        // Both fail when SQLite has already been initialised.
        if (sqlite3_config(SQLITE_CONFIG_MALLOC, &methods) != SQLITE_OK) {
            return false;
        }
        (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        (void)sqlite3_config(SQLITE_CONFIG_STMTJRNL_SPILL, statementJournalMemoryBytes);
        installed.store(true, std::memory_order_release);
        return true;
    }();
    return configured;
}

std::int64_t sqliteMemoryInUse() noexcept
{
    return installed.load(std::memory_order_acquire) ? bytesInUse.load(std::memory_order_relaxed)
                                                      : sqlite3_memory_used();
}

} // namespace korvana::platform::detail
