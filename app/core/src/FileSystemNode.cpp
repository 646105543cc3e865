/*
 * Holds a tree of file nodes in which children are owned by their parent and the parent is only
 * referenced weakly. Setters change a field and then tell the store the node belongs to, if there
 * is one. Changes are expected on the main thread. A sorted view of the children is built on
 * demand.
 */
#include <KorvanaAppCore/FileSystemNode.h>
#include <KorvanaAppCore/StoreController.h>

#include <KorvanaPlatform/MainThread.h>

#include <unicode/unistr.h>

#include <algorithm>
#include <cassert>

namespace korvana::app {

// The end point of every setter here. A node without a store can still be changed; the change is
// just not reported.
void FileSystemNode::markUpdated() noexcept
{
    assert(platform::isMainThread());
    if (store_ != nullptr) {
        store_->nodeChanged(this);
    }
}

void FileSystemNode::setBookmarkData(std::optional<std::vector<std::uint8_t>> data)
{
    bookmarkData_ = std::move(data);
    markUpdated();
}

// The store is told before the assignment, while the node still has its old path, so it can see
// both the old and the new one. The general change report follows once the new path is in place.
void FileSystemNode::setCachedRelativePath(std::optional<std::string> path)
{
    if (store_ != nullptr) {
        store_->nodePathChanging(this, path);
    }
    cachedRelativePath_ = std::move(path);
    markUpdated();
}

void FileSystemNode::setInitialSyncState(std::int16_t state)
{
    initialSyncState_ = state;
    markUpdated();
}

void FileSystemNode::setIsCached(bool cached)
{
    isCached_ = cached;
    markUpdated();
}

void FileSystemNode::setSyncState(std::int16_t state)
{
    syncState_ = state;
    markUpdated();
}

void FileSystemNode::setRemoteIdentifier(std::optional<std::string> identifier)
{
    remoteIdentifier_ = std::move(identifier);
    markUpdated();
}

// Returns false, with nothing changed, when the new parent belongs to another store or lies below
// this node. A null parent detaches the node. Setting the parent it already has returns true
// without a report.
bool FileSystemNode::setParent(const Pointer& parent)
{
    assert(platform::isMainThread());
    if (parent) {
        if (parent->store_ != store_) {
            return false;
        }
        // Walk up from the new parent: meeting this node would close a cycle.
        for (const FileSystemNode* ancestor = parent.get(); ancestor != nullptr;
             ancestor = ancestor->parent_.lock().get()) {
            if (ancestor == this) {
                return false;
            }
        }
    }
    // The old parent may hold the last owning reference, so removing the child could destroy this
    // node in the middle of the call; self keeps it alive.
    auto self = shared_from_this();
    if (auto old = parent_.lock()) {
        if (old == parent) {
            return true;
        }
        old->removeChild(this);
    }
    parent_ = parent;
    if (parent) {
        parent->children_.push_back(self);
    }
    markUpdated();
    return true;
}

// Compares by address, and does nothing if the node is not among the children.
void FileSystemNode::removeChild(const FileSystemNode* child) noexcept
{
    auto found = std::find_if(children_.begin(), children_.end(),
                              [child](const Pointer& candidate) { return candidate.get() == child; });
    if (found != children_.end()) {
        children_.erase(found);
    }
}

// While sortedChildren_ is set, it is returned as it stands. Otherwise children with a path are
// sorted by it without regard to case, and those without one follow in their existing order: "b",
// no path, "A" becomes "A", "b", no path.
const std::vector<FileSystemNode::Pointer>& FileSystemNode::sortedChildren()
{
    if (!sortedChildren_) {
        // Case-folded keys, made once per child.
        std::vector<std::pair<icu::UnicodeString, Pointer>> keyed;
        std::vector<Pointer> withoutPath;
        keyed.reserve(children_.size());
        for (const auto& child : children_) {
            if (child->cachedRelativePath_) {
                keyed.emplace_back(icu::UnicodeString::fromUTF8(*child->cachedRelativePath_).foldCase(), child);
            } else {
                withoutPath.push_back(child);
            }
        }
        // Stable, so paths that differ only in case keep the order they have in children_.
        std::stable_sort(keyed.begin(), keyed.end(),
                         [](const auto& lhs, const auto& rhs) { return lhs.first.compare(rhs.first) < 0; });
        std::vector<Pointer> sorted;
        sorted.reserve(children_.size());
        for (auto& entry : keyed) {
            sorted.push_back(std::move(entry.second));
        }
        sorted.insert(sorted.end(), withoutPath.begin(), withoutPath.end());
        sortedChildren_ = std::move(sorted);
    }
    return *sortedChildren_;
}

} // namespace korvana::app
