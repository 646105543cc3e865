#pragma once

#include <KorvanaPlatform/FSEvent.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace korvana::app {

/// The steps that turn one batch of the sync folder's event stream into what
/// the engine is told, as pure functions over event records.
namespace fsevents {

using platform::FSEvent;
using platform::FSEventAction;

/// Whether an item exists at `path` now (a symbolic link counts as itself).
using ItemExists = std::function<bool(const std::string& path)>;

/// The action for one event, given whether its item exists now and how many
/// events of its batch carry `renamed`.
FSEventAction classifyEvent(const FSEvent& event, bool itemExists, std::size_t renamedCount);

/// Every distinct event of the batch (by id, path and flags; the first one
/// kept) with its action, in batch order.
std::vector<FSEvent> classify(const std::vector<FSEvent>& batch, const ItemExists& exists);

/// Ascending by the action's rank, then by id; except that a path removed and
/// made again within the batch has its removal moved right before its first
/// addition.
void sortForDispatch(std::vector<FSEvent>& events);

/// Folds a file's move and its deletion on the same path into one
/// `fileReplaced` (and the same for folders into `directoryReplaced`),
/// standing where the later of the two stood. The replacement carries the
/// move's old path.
std::vector<FSEvent> mergeReplacements(const std::vector<FSEvent>& sorted);

} // namespace fsevents
} // namespace korvana::app
