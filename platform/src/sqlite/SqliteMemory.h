#pragma once

#include <cstddef>
#include <cstdint>

namespace korvana::platform::detail {

/// What SQLite keeps of a statement's or savepoint's journal in memory
/// before it moves the journal to a temporary file (SQLite's own bound is
/// 64 KiB). Every write inside a batch is a savepoint of its own, and one
/// that stores an item with its hashes, indexes and triggers journals more
/// than 64 KiB of pages: the journal then went to a file, and every later
/// write of the batch wrote its pages there again. SQLite takes the
/// journal's first piece at this size when the journal is first written to
/// and gives it back at the savepoint's end, so the bound stays below what
/// the block cache keeps (`SqliteBlockCache::largestCachedSize`): a larger
/// piece went to the C library and back for every write (512 KiB cost an
/// uploaded file about a fifth more CPU). The bound still keeps a statement
/// that changes much of the database from holding it all in memory.
inline constexpr int statementJournalMemoryBytes = 88 * 1024;

/// Heap blocks for SQLite, rounded up to size classes, with the blocks of a
/// class that are given back kept for the next request of that class.
///
/// SQLite allocates and frees many small blocks for every statement it runs
/// (registers, cursors, records), a page buffer for every page a reader loads
/// again after another connection wrote, the first pages of every temporary
/// table's cache and the first piece of every savepoint's journal. Served by
/// the C library one by one, they cost more than the statements' own work,
/// and the large ones make it sort its free lists again and again. Each thread keeps one cache
/// (see `configureSqlite`), so taking and giving back a block needs no lock; a
/// block given back on another thread than the one that took it simply joins
/// that thread's cache. What a cache keeps is bounded by `byteBudget`; beyond
/// it, and for blocks larger than `largestCachedSize`, blocks go back to the
/// C library at once.
///
/// Every block starts with a header that names its class and usable size, so
/// any cache can take back any block and `usableSize` needs no cache.
class SqliteBlockCache {
public:
    static constexpr std::size_t largestCachedSize = 96 * 1024;
    static constexpr std::size_t byteBudget = 160 * 1024;

    /// A block of at least `size` bytes (at least one), aligned to 16 bytes;
    /// null when the heap is exhausted.
    void* allocate(std::size_t size) noexcept;
    /// Keeps `block` for a later request of its class, or frees it.
    void release(void* block) noexcept;
    /// Frees every kept block; when `close` is set, later blocks given back
    /// are freed at once (the thread that owns the cache is ending).
    void releaseAll(bool close) noexcept;
    /// Bytes of the blocks kept now.
    std::size_t keptBytes() const noexcept { return keptBytes_; }

    /// The bytes the block may use: its class's size.
    static std::size_t usableSize(const void* block) noexcept;
    /// The usable size of a block requested with `size` bytes.
    static std::size_t roundedSize(std::size_t size) noexcept;

    // Classes every 16 bytes up to 256, then every 64 up to 1 KiB, every 512
    // up to 8 KiB and every 4 KiB up to `largestCachedSize`.
    static constexpr std::size_t classCount = 16 + 12 + 14 + 22;

private:
    struct FreeBlock {
        FreeBlock* next;
    };

    FreeBlock* heads_[classCount] = {};
    std::uint16_t counts_[classCount] = {};
    std::size_t keptBytes_ = 0;
    bool closed_ = false;
};

// The journal's piece and the headers SQLite and the cache put before it.
static_assert(statementJournalMemoryBytes + 64 <= static_cast<int>(SqliteBlockCache::largestCachedSize));

/// Installs, once per process and before SQLite's first use, the allocator
/// above (one cache per thread) and turns SQLite's own memory statistics off
/// (they take one process-wide lock around every allocation). False when
/// SQLite was already in use: it then keeps its own allocator.
bool configureSqlite() noexcept;

/// The bytes SQLite holds on the heap, over all connections of the process.
std::int64_t sqliteMemoryInUse() noexcept;

} // namespace korvana::platform::detail
