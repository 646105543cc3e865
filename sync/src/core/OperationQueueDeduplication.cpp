/*
 * Trims a chain of operations against work with the same identifier that was queued earlier. A
 * waiting duplicate ends the new chain at that point and takes over its dependency on the part
 * kept; a running one makes the new operation wait for it. The free function scans the queue
 * itself, while the index answers from its own record by identifier, guarded by one mutex. That
 * record learns of operations solely through `added`, so the calls to it must follow the order of
 * the adds to the queue.
 */
#include <KorvanaSync/core/Identifiable.h>
#include <KorvanaSync/core/OperationQueueDeduplication.h>
#include <iterator>

namespace korvana::sync {

// Example: for the chain A, B, C with a duplicate of B waiting in the queue, the result is just A,
// the queued duplicate now depends on A, and C is dropped together with B. With that duplicate
// executing instead, all three are returned and B depends on it.
std::vector<std::shared_ptr<platform::Operation>> adaptOperationsToPreventDuplicates(
    const platform::OperationQueue& queue, const std::vector<std::shared_ptr<platform::Operation>>& operations)
{
    std::vector<std::shared_ptr<platform::Operation>> result;
    result.reserve(operations.size());
    for (const auto& operation : operations) {
        const auto* identifiable = dynamic_cast<const Identifiable*>(operation.get());
        const auto queued = queue.operations();
        if (identifiable == nullptr || queued.empty()) {
            result.push_back(operation);
            continue;
        }
        std::shared_ptr<platform::Operation> runningDuplicate;
        for (const auto& candidate : queued) {
            const auto* other = dynamic_cast<const Identifiable*>(candidate.get());
            // The operation may itself be in the queue already; matching it would make it its own
            // duplicate.
            if (other == nullptr || candidate == operation || other->identifier() != identifiable->identifier()) {
                continue;
            }
            if (candidate->isCancelled() || candidate->isFinished()) {
                continue;
            }
            if (!candidate->isExecuting()) {
                // The same work is still waiting: it runs with the newest
                // state anyway. Let it continue the part of the new chain
                // that is kept.
                if (!result.empty()) {
                    candidate->addDependency(result.back());
                }
                return result;
            }
            runningDuplicate = candidate;
        }
        if (runningDuplicate) {
            operation->addDependency(runningDuplicate);
        }
        result.push_back(operation);
    }
    return result;
}

namespace {

/// Sweeps start once this many operations are recorded.
constexpr std::size_t minimumSweepSize = 256;

// An expired weak entry locks to null and so counts as ended.
bool hasEnded(const std::shared_ptr<platform::Operation>& operation)
{
    return !operation || operation->isCancelled() || operation->isFinished();
}

} // namespace

// `endedAt` may be null; otherwise it receives the waiting operation at which the chain was cut,
// or null when the whole chain was kept.
std::vector<std::shared_ptr<platform::Operation>> OperationDeduplicationIndex::adaptOperationsToPreventDuplicates(
    const std::vector<std::shared_ptr<platform::Operation>>& operations, std::shared_ptr<platform::Operation>* endedAt)
{
    std::vector<std::shared_ptr<platform::Operation>> result;
    result.reserve(operations.size());
    // Dependencies are added once the lock is let go: adding one tells the
    // queue, which must not wait for this record.
    std::shared_ptr<platform::Operation> waiting, waitsFor;
    {
        std::lock_guard lock(mutex_);
        waitsFor = adaptLocked(operations, result, waiting);
    }
    if (waiting && waitsFor) {
        waiting->addDependency(waitsFor);
    }
    if (endedAt != nullptr) {
        *endedAt = std::move(waiting);
    }
    return result;
}

// Needs `mutex_` held. On a waiting duplicate it sets `waiting` and returns the last kept
// operation for it to depend on, or null if nothing was kept. The caller adds that dependency.
std::shared_ptr<platform::Operation> OperationDeduplicationIndex::adaptLocked(
    const std::vector<std::shared_ptr<platform::Operation>>& operations,
    std::vector<std::shared_ptr<platform::Operation>>& result, std::shared_ptr<platform::Operation>& waiting)
{
    for (const auto& operation : operations) {
        const auto* identifiable = dynamic_cast<const Identifiable*>(operation.get());
        const auto found =
            identifiable == nullptr ? byIdentifier_.end() : byIdentifier_.find(identifiable->identifier());
        if (found == byIdentifier_.end()) {
            result.push_back(operation);
            continue;
        }
        auto& recorded = found->second;
        // The queue's order is the order of the adds; what ended no longer
        // counts (and is gone from the queue, or about to be).
        const auto before = recorded.size();
        std::erase_if(recorded, [](const std::weak_ptr<platform::Operation>& entry) { return hasEnded(entry.lock()); });
        recorded_ -= before - recorded.size();
        if (recorded.empty()) {
            byIdentifier_.erase(found);
            result.push_back(operation);
            continue;
        }
        std::shared_ptr<platform::Operation> runningDuplicate;
        for (const auto& entry : recorded) {
            const auto candidate = entry.lock();
            // Checked again because an operation can end between the erase above and this loop.
            if (candidate == operation || hasEnded(candidate)) {
                continue;
            }
            if (!candidate->isExecuting()) {
                waiting = candidate;
                return result.empty() ? nullptr : result.back();
            }
            runningDuplicate = candidate;
        }
        if (runningDuplicate) {
            // Not in any queue yet: nothing to tell.
            operation->addDependency(runningDuplicate);
        }
        result.push_back(operation);
    }
    return nullptr;
}

// Returns the earliest recorded operation under the identifier that neither runs nor has ended. It
// may start as soon as this returns, so the answer is a snapshot.
std::shared_ptr<platform::Operation> OperationDeduplicationIndex::waitingOperation(const ItemIdentifier& identifier) const
{
    std::lock_guard lock(mutex_);
    const auto found = byIdentifier_.find(identifier);
    if (found == byIdentifier_.end()) {
        return nullptr;
    }
    for (const auto& entry : found->second) {
        auto candidate = entry.lock();
        if (!hasEnded(candidate) && !candidate->isExecuting()) {
            return candidate;
        }
    }
    return nullptr;
}

void OperationDeduplicationIndex::added(const std::vector<std::shared_ptr<platform::Operation>>& operations)
{
    std::lock_guard lock(mutex_);
    for (const auto& operation : operations) {
        if (const auto* identifiable = dynamic_cast<const Identifiable*>(operation.get())) {
            byIdentifier_[identifiable->identifier()].push_back(operation);
            ++recorded_;
        }
    }
    // Doubling the threshold keeps sweeps rare as the record grows: if 200 of 256 entries survive,
    // the next sweep comes at 400. If 50 survive, the minimum of 256 applies rather than 100.
    if (recorded_ >= std::max(nextSweepAt_, minimumSweepSize)) {
        forgetEndedLocked();
        nextSweepAt_ = 2 * recorded_;
    }
}

void OperationDeduplicationIndex::forgetEnded()
{
    std::lock_guard lock(mutex_);
    forgetEndedLocked();
}

// Needs `mutex_` held. Identifiers left without entries are erased too, so the map does not keep
// growing with identifiers seen once.
void OperationDeduplicationIndex::forgetEndedLocked()
{
    for (auto entry = byIdentifier_.begin(); entry != byIdentifier_.end();) {
        auto& recorded = entry->second;
        const auto before = recorded.size();
        std::erase_if(recorded, [](const std::weak_ptr<platform::Operation>& operation) {
            return hasEnded(operation.lock());
        });
        recorded_ -= before - recorded.size();
        entry = recorded.empty() ? byIdentifier_.erase(entry) : std::next(entry);
    }
}

// Includes ended operations that no sweep or lookup has dropped yet.
std::size_t OperationDeduplicationIndex::recordedCount() const
{
    std::lock_guard lock(mutex_);
    return recorded_;
}

} // namespace korvana::sync
