/*
 * Turns a batch of raw file system events into events that carry an action, orders them for
 * dispatch, and folds a move and a deletion of one path into a replacement. classify picks each
 * action from the event's flags, whether the path exists now, and how many events in the batch are
 * renames. sortForDispatch then reorders that list in place, and mergeReplacements reads an
 * ordered list and returns a new one. Both later steps look only at actions already set, so
 * classify has to run first. Nothing is kept between calls.
 */
#include <KorvanaAppCore/FSEventClassification.h>

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace korvana::app::fsevents {

namespace {

using Flags = FSEvent::Flags;
using Action = FSEventAction;

// The order of the tests decides the result when several flags are set. An event with both created
// and modified is fileAdded; if the modified test ran first, it would be fileUpdated.
Action classifyExistingFile(Flags f)
{
    if (f.contains(Flags::created | Flags::modified)) {
        return Action::fileAdded;
    }
    if (f.contains(Flags::modified) || f.contains(Flags::renamed)) {
        return Action::fileUpdated;
    }
    if (f.contains(Flags::created | Flags::itemCloned)) {
        return Action::fileAdded;
    }
    // An exact match, not a contains test: one further flag makes it fail. isFile with removed and
    // changeOwner therefore goes on to the owner test and gives itemPermissionChanged.
    if (f == Flags{Flags::isFile, Flags::removed}) {
        return Action::fileDeleted;
    }
    if (f.contains(Flags::changeOwner)) {
        return Action::itemPermissionChanged;
    }
    return Action::none;
}

// Takes every existing item whose event lacks isFile, so the isDirectory flag is not a given here
// and is tested where it matters.
Action classifyExistingOther(Flags f)
{
    if (f.contains(Flags::created | Flags::modified)) {
        return Action::directoryAdded;
    }
    if (f.contains(Flags::isDirectory) && (f.contains(Flags::created) || f.contains(Flags::renamed))) {
        return Action::directoryAdded;
    }
    if (f == Flags{Flags::isDirectory, Flags::removed}) {
        return Action::directoryDeleted;
    }
    // Reached only when no addition or plain removal matched: a directory that is both created and
    // marked mustScanSubDirs is reported as directoryAdded.
    if (f.contains(Flags::mustScanSubDirs)) {
        return Action::mustScanSubDirs;
    }
    if (f.contains(Flags::changeOwner)) {
        return Action::itemPermissionChanged;
    }
    return Action::none;
}

} // namespace

// The rename count stands in for the other half of a move. With one rename in the batch there is
// no counterpart, so an existing path counts as added and a missing one as deleted. With two or
// more, an existing path that was not also created counts as moved or renamed.
FSEventAction classifyEvent(const FSEvent& event, bool itemExists, std::size_t renamedCount)
{
    const auto f = event.flags;
    const bool renamed = f.contains(Flags::renamed);
    const bool isFile = f.contains(Flags::isFile);
    if (itemExists) {
        if (renamed && renamedCount == 1) {
            return isFile ? Action::fileAdded : Action::directoryAdded;
        }
        if (renamed && !f.contains(Flags::created)) {
            return isFile ? Action::fileMovedOrRenamed : Action::directoryMovedOrRenamed;
        }
        // A renamed item that was also created lands here when the batch has several renames. For
        // a file with just those flags the result is fileUpdated, and with modified as well it is
        // fileAdded.
        return isFile ? classifyExistingFile(f) : classifyExistingOther(f);
    }
    if (!renamed || renamedCount == 1) {
        return Action::itemDeleted;
    }
    // From here on the path is gone and the batch holds at least two renames. An item created and
    // renamed away in the same batch needs no report under this path.
    if (f.contains(Flags::created)) {
        return Action::ignore;
    }
    // Without an old path the event is dropped; with one, the missing item is reported as deleted.
    return event.oldPath.empty() ? Action::ignore : Action::itemDeleted;
}

std::vector<FSEvent> classify(const std::vector<FSEvent>& batch, const ItemExists& exists)
{
    // Counted over the whole batch before the loop, since the first event's action already depends
    // on renames that come later.
    const auto renamedCount = static_cast<std::size_t>(
        std::ranges::count_if(batch, [](const FSEvent& e) { return e.flags.contains(Flags::renamed); }));
    std::unordered_set<FSEvent, platform::FSEventHash> seen;
    std::vector<FSEvent> classified;
    classified.reserve(batch.size());
    for (const auto& event : batch) {
        // Of equal events only the first is kept, so the output follows the batch order and exists
        // is asked once per distinct event.
        if (!seen.insert(event).second) {
            continue;
        }
        auto copy = event;
        copy.action = classifyEvent(event, exists(event.path), renamedCount);
        classified.push_back(std::move(copy));
    }
    return classified;
}

namespace {

bool isDeletion(Action action)
{
    return action == Action::fileDeleted || action == Action::directoryDeleted || action == Action::itemDeleted;
}

// An update counts as an addition too, so a removal with a lower id is also moved ahead of a
// fileUpdated of the same path.
bool isAddition(Action action)
{
    return action == Action::fileAdded || action == Action::fileUpdated || action == Action::directoryAdded;
}

} // namespace

void sortForDispatch(std::vector<FSEvent>& events)
{
    // Rank decides first and the id breaks ties; events equal in both keep their incoming order.
    std::ranges::stable_sort(events, [](const FSEvent& a, const FSEvent& b) {
        const auto rankA = platform::actionRank(a.action);
        const auto rankB = platform::actionRank(b.action);
        return rankA != rankB ? rankA < rankB : a.id < b.id;
    });
    // A path removed and then made again within one batch (a folder replaced
    // by a file of the same name): the removal goes right before the new
    // item's first addition, so that the engine lets go of the old item
    // before it learns of the new one. On this platform the two reach the
    // stream as separate events; ranks alone would put the addition first.
    std::unordered_map<std::string, std::uint64_t> firstAddition;
    // Keeps the lowest id among the additions of each path, as rank order does not guarantee that
    // the earliest one comes first.
    for (const auto& event : events) {
        if (isAddition(event.action)) {
            const auto [found, inserted] = firstAddition.try_emplace(event.path, event.id);
            if (!inserted) {
                found->second = std::min(found->second, event.id);
            }
        }
    }
    if (firstAddition.empty()) {
        return;
    }
    // A removal with an id above the first addition's came later and stays put. For [add 7, other,
    // delete 5] on one path, at is 0 and index is 2, and the rotation gives [delete 5, add 7,
    // other]. Only positions from at to index shift, so the events still to be visited keep their
    // places.
    for (std::size_t index = 0; index < events.size(); ++index) {
        const auto found = firstAddition.find(events[index].path);
        if (found == firstAddition.end() || !isDeletion(events[index].action) || events[index].id > found->second) {
            continue;
        }
        const auto addition = std::ranges::find_if(events, [&](const FSEvent& e) {
            return e.path == found->first && isAddition(e.action);
        });
        const auto at = static_cast<std::size_t>(addition - events.begin());
        if (at < index) {
            std::rotate(events.begin() + static_cast<std::ptrdiff_t>(at),
                        events.begin() + static_cast<std::ptrdiff_t>(index),
                        events.begin() + static_cast<std::ptrdiff_t>(index) + 1);
        }
    }
}

// Remembers the latest unmerged action per path, and the pair test accepts the move and the
// deletion in either order. A file moved from A to B and a deletion of B become one fileReplaced
// at B with old path A, carrying the flags and id of whichever event came second.
std::vector<FSEvent> mergeReplacements(const std::vector<FSEvent>& sorted)
{
    std::vector<FSEvent> out;
    std::unordered_map<std::string, Action> remembered;
    for (const auto& event : sorted) {
        if (const auto found = remembered.find(event.path); found != remembered.end()) {
            const auto pair = [&](Action a, Action b) {
                return (found->second == a && event.action == b) || (found->second == b && event.action == a);
            };
            std::optional<Action> replacement;
            Action move = Action::none;
            if (pair(Action::fileMovedOrRenamed, Action::fileDeleted)) {
                replacement = Action::fileReplaced;
                move = Action::fileMovedOrRenamed;
            } else if (pair(Action::directoryMovedOrRenamed, Action::directoryDeleted)) {
                replacement = Action::directoryReplaced;
                move = Action::directoryMovedOrRenamed;
            }
            if (replacement) {
                // The old path must come from the move half. If the current event is the deletion,
                // it is looked up among the events already in out.
                std::string oldPath = event.action == move ? event.oldPath : std::string{};
                for (const auto& earlier : out) {
                    if (earlier.path == event.path && earlier.action == move && oldPath.empty()) {
                        oldPath = earlier.oldPath;
                    }
                }
                // Must follow the old path lookup, because it removes the move event that lookup
                // reads.
                std::erase_if(out, [&](const FSEvent& e) { return e.path == event.path; });
                out.push_back(FSEvent{event.path, event.flags, event.id, *replacement, std::move(oldPath)});
                continue;
            }
        }
        remembered[event.path] = event.action;
        out.push_back(event);
    }
    return out;
}

} // namespace korvana::app::fsevents
