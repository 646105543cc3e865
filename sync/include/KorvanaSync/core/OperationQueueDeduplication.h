#pragma once

#include <KorvanaPlatform/Operation.h>
#include <KorvanaPlatform/OperationQueue.h>

#include <memory>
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

} // namespace korvana::sync
