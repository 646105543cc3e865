#pragma once

#include <KorvanaSync/core/SyncResolverError.h>

#include <KorvanaCommon/Result.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korvana::sync {

class PersistenceManager;

/// Runs `block` on the calling thread with the operations it makes on the
/// manager's database gathered into one write transaction (see
/// `platform::writeBatch`): each operation's writes still succeed or fail
/// alone, its reads see what the batch wrote, and delegates hear of the
/// changed items after the commit, in the order they changed. Other threads'
/// writes wait until the commit. Fails with `databaseError` when the commit
/// fails; nothing of the batch is kept and nobody is told then. Inside a
/// batch of the same database on this thread, `block` joins that batch: it
/// runs at once, and its writes are committed with the outer batch's.
common::Result<void, SyncResolverError> performBatch(PersistenceManager& persistenceManager,
                                                     const std::function<void()>& block);

/// Runs `block` at once, or, inside a batch of the manager's database on this
/// thread, once that batch has ended (committed or failed), on this thread,
/// after its delegates were told. For work whose effect outside the database
/// must never be seen by other threads before the records that go with it:
/// while the batch is open they read the records as they were before it.
void performAfterBatch(PersistenceManager& persistenceManager, std::function<void()> block);

/// Where the calling thread's write batch on the manager's database stands:
/// which batch it is, and how many rows its connection has changed so far.
/// Nobody else writes while a batch runs, so two equal marks mean that the
/// batch changed no row between them: a read made at either answers as one
/// made at the other would.
struct BatchMark {
    std::uint64_t batch = 0;
    std::int64_t changes = 0;

    bool operator==(const BatchMark&) const = default;
};

/// The mark of the calling thread's batch on the manager's database now;
/// none outside such a batch, or when the count cannot be read.
std::optional<BatchMark> currentBatchMark(PersistenceManager& persistenceManager);

/// A write of the calling thread's batch known to have changed no row but
/// those of the items it names (their local or remote item rows and their
/// hashes) and rows of tables no look-up of items reads (journals, statuses,
/// bookkeeping of missing hashes): the rows it changed, triggers included,
/// moved the batch's mark from `from` to `to`. Reads of other items made
/// before it answer as they would after it.
struct ConfinedBatchWrite {
    std::int64_t from = 0;
    std::int64_t to = 0;
    /// Local item identifiers whose rows it may have changed.
    std::vector<std::string> localIdentifiers;
    /// Remote item identifiers whose rows, or whose links, it may have changed.
    std::vector<std::string> remoteIdentifiers;
};

/// The confined write of the calling thread's batch on the manager's
/// database that changed the first rows after `mark`; none when the write
/// there was not known to be confined, when nothing was written since, or
/// outside that batch. Valid until the batch ends.
const ConfinedBatchWrite* confinedWriteAfter(PersistenceManager& persistenceManager, const BatchMark& mark);

/// How many items share one write transaction when many are recorded in a
/// row: a commit per item appends the pages it touched to the write-ahead log
/// again for every item, which made recording a large folder take minutes,
/// while a batch of this size holds back other threads' writes only briefly.
inline constexpr std::size_t itemsPerWriteBatch = 500;

/// Runs `each` on every item in turn, `itemsPerWriteBatch` items to a write
/// transaction (`performBatch`), and `afterBatch` after each batch has been
/// committed: work that must not run while the batch holds the database,
/// such as telling others about the recorded items. A batch whose commit
/// fails is logged through `batchFailed`, which also drops what the batch's
/// items left for `afterBatch`, and is run again item by item, each operation
/// in a transaction of its own, so that one refused item costs no other.
template <class T, class Each>
void performInBatches(PersistenceManager& persistenceManager, std::span<const T> items, const Each& each,
                      const std::function<void(const SyncResolverError&)>& batchFailed,
                      const std::function<void()>& afterBatch = {})
{
    for (std::size_t begin = 0; begin < items.size(); begin += itemsPerWriteBatch) {
        const auto batch = items.subspan(begin, std::min(itemsPerWriteBatch, items.size() - begin));
        const auto committed = performBatch(persistenceManager, [&] {
            for (const auto& item : batch) {
                each(item);
            }
        });
        if (!committed) {
            batchFailed(committed.error());
            for (const auto& item : batch) {
                each(item);
            }
        }
        if (afterBatch) {
            afterBatch();
        }
    }
}

/// Runs `record` on every item as `performInBatches` does and answers its
/// results, one per item in their order. A batch whose commit fails kept
/// nothing: its results are dropped, `batchFailed` hears how many, and its
/// items are recorded again one by one.
template <class Recorded, class T, class Record>
std::vector<Recorded> recordInBatches(PersistenceManager& persistenceManager, std::span<const T> items,
                                      const Record& record,
                                      const std::function<void(std::size_t, const SyncResolverError&)>& batchFailed)
{
    std::vector<Recorded> results;
    results.reserve(items.size());
    std::size_t kept = 0;
    performInBatches<T>(
        persistenceManager, items, [&](const T& item) { results.push_back(record(item)); },
        [&](const SyncResolverError& error) {
            batchFailed(results.size() - kept, error);
            results.erase(results.begin() + static_cast<std::ptrdiff_t>(kept), results.end());
        },
        [&] { kept = results.size(); });
    return results;
}

} // namespace korvana::sync
