#pragma once

#include <KorvanaSync/persistence/ItemIdentifier.h>

#include <KorvanaPlatform/Operation.h>
#include <KorvanaPlatform/OperationQueue.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace korvana::sync {

/// Filters a list of new operations against what `queue` already holds, so
/// that an item's work waiting in the queue is not queued a second time and
/// work for an item whose operation is running waits for it. Operations are
/// matched by `Identifiable::identifier()`; operations that are not
/// `Identifiable` never match.
///
/// For each new operation, in order, against a fresh snapshot of the queue:
/// - a waiting duplicate (neither executing, finished nor cancelled) ends the
///   call: the new operation and all after it are left out, and when it was
///   not the first, the waiting duplicate is made to depend on the new
///   operation just before it (so the waiting chain continues the new one);
/// - otherwise the new operation is kept, depending on the last running
///   duplicate in queue order if there is one;
/// - cancelled and finished duplicates are ignored.
///
/// Returns the operations the caller should add, in their order; adds
/// dependencies but nothing to the queue. The queue's states are read without
/// a lock: a dependency on an operation that finished meanwhile is already met.
std::vector<std::shared_ptr<platform::Operation>> adaptOperationsToPreventDuplicates(
    const platform::OperationQueue& queue, const std::vector<std::shared_ptr<platform::Operation>>& operations);

/// The same filter for one queue without a look at all of it: its user
/// records each identified operation it adds to the queue (`added()`, before
/// adding them), and the filter looks only at the recorded operations with
/// the new operation's identifier, in the order they were added, which is the
/// queue's order. The decisions are those of
/// `adaptOperationsToPreventDuplicates` over the same queue, at a cost that
/// does not grow with the queue's length.
///
/// Operations that ended (finished, cancelled or released) are forgotten as
/// the filter meets them and in sweeps whose cost is spread over the adds, so
/// the record stays within twice what is live. Safe for concurrent use.
class OperationDeduplicationIndex {
public:
    /// `endedAt`, when given, is set to the waiting duplicate that ended the
    /// call (null when none did).
    std::vector<std::shared_ptr<platform::Operation>> adaptOperationsToPreventDuplicates(
        const std::vector<std::shared_ptr<platform::Operation>>& operations,
        std::shared_ptr<platform::Operation>* endedAt = nullptr);
    /// Records the identified ones of `operations`, about to be added to the
    /// queue in this order.
    void added(const std::vector<std::shared_ptr<platform::Operation>>& operations);
    /// The first operation with `identifier` that waits in the queue (neither
    /// executing, finished nor cancelled), the one the filter would leave a
    /// new one at the front of a list out for; null when none waits.
    std::shared_ptr<platform::Operation> waitingOperation(const ItemIdentifier& identifier) const;
    /// Forgets every operation that ended.
    void forgetEnded();
    /// The operations recorded and not forgotten yet (for observation).
    std::size_t recordedCount() const;

private:
    /// The filter's decisions; the waiting duplicate that ended them is set
    /// in `waiting`, which is to depend on the returned operation when there
    /// is one.
    std::shared_ptr<platform::Operation> adaptLocked(
        const std::vector<std::shared_ptr<platform::Operation>>& operations,
        std::vector<std::shared_ptr<platform::Operation>>& result, std::shared_ptr<platform::Operation>& waiting);
    void forgetEndedLocked();

    mutable std::mutex mutex_;
    std::unordered_map<ItemIdentifier, std::vector<std::weak_ptr<platform::Operation>>> byIdentifier_;
    std::size_t recorded_ = 0;
    std::size_t nextSweepAt_ = 0;
};

} // namespace korvana::sync
