// The selective-sync store's tree as the engine's list of subscriptions, and
// such a list written back into the tree.

#include <KorvanaAppCore/AppLog.h>
#include <KorvanaAppCore/SelectiveSyncHierarchy.h>
#include <KorvanaAppCore/StoreController.h>

#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/MainThread.h>

#include <cassert>
#include <unordered_set>
#include <utility>

namespace korvana::app {

namespace {

platform::LogChannel& subscriptionLog()
{
    return AppLog::channel(AppLogChannel::selectiveSyncBrowser);
}

} // namespace

// Rebuilds syncItems_ from the tree and hands it to completion before returning. The list starts
// with the root item; folders below are added only if the root is not recursive, since a recursive
// root already covers them.
void StoreController::selectiveSyncItems(const std::function<void(const business::SelectiveSyncItems&)>& completion)
{
    assert(platform::isMainThread());
    Pointer root;
    // The callback has to run before fetchNode returns: it captures a local by reference, and root
    // is tested straight afterwards.
    fetchNode(rootPath, [&root](Pointer found) { root = std::move(found); });
    // Without a root the caller gets an empty list, while syncItems_ keeps its previous content.
    if (!root) {
        completion({});
        return;
    }
    subscriptionLog().debug("Updating Selective Sync subscriptions…");
    syncItems_.clear();
    syncItems_.push_back(rootDirectorySelectiveSyncItem(*root));
    if (!syncItems_.front().isRecursive) {
        auto below = selectiveSyncItems(*root);
        syncItems_.insert(syncItems_.end(), std::make_move_iterator(below.begin()), std::make_move_iterator(below.end()));
    }
    (void)save();
    completion(syncItems_);
}

business::SelectiveSyncItem StoreController::rootDirectorySelectiveSyncItem(const FileSystemNode& rootNode)
{
    // The root is recursive only when the count for state 1 equals the number of its children: 3
    // of 3 is recursive, 2 of 3 is not.
    const bool recursive = childCount(rootNode, 1) == static_cast<std::int64_t>(rootNode.children().size());
    subscriptionLog().debug(recursive ? "Recursive root subscription created"
                                      : "Non-recursive root subscription created");
    return business::SelectiveSyncItem(std::string(rootPath), recursive, rootNode.remoteIdentifier());
}

business::SelectiveSyncItems StoreController::selectiveSyncItems(const FileSystemNode& node)
{
    assert(platform::isMainThread());
    auto& log = subscriptionLog();
    business::SelectiveSyncItems items;
    // Depth first with a stack of its own (node, next child): a child's item
    // is followed at once by the items below it.
    std::vector<std::pair<const FileSystemNode*, std::size_t>> stack{{&node, 0}};
    while (!stack.empty()) {
        const auto* parent = stack.back().first;
        // The next index is stored before a child is pushed, because emplace_back may move the
        // stack's entries. After the child's subtree is done, the parent resumes at its next
        // child.
        const auto index = stack.back().second++;
        if (index >= parent->children().size()) {
            stack.pop_back();
            continue;
        }
        const auto& child = parent->children()[index];
        const auto& path = child->cachedRelativePath();
        // A child without a path is passed over along with everything below it.
        if (!path) {
            continue;
        }
        log.debug("Current node path: " + *path);
        // State 1 ends the descent and state -1 continues it; a child in state 0 gets no item. If
        // A is mixed with B selected and C deselected inside, and D is selected, the items are A
        // (non-recursive), A/B and D (both recursive).
        if (child->syncState() == 1) {
            log.debug("Subscribing recursively. Skipping children…");
            items.emplace_back(*path, true, child->remoteIdentifier());
        } else if (child->syncState() == -1) {
            log.debug("Subscribing non-recursively and traversing to the node’s children…");
            items.emplace_back(*path, false, child->remoteIdentifier());
            stack.emplace_back(child.get(), 0);
        }
    }
    return items;
}

// Writes the items into the tree at once, then queues the clean-up, the save and the completion on
// the main queue.
void StoreController::merge(const std::optional<business::SelectiveSyncItems>& items, std::function<void()> completion)
{
    assert(platform::isMainThread());
    // An absent list leaves the tree as it is and completes immediately. An empty list is
    // different: it still reaches the clean-up, with no paths to keep.
    if (!items) {
        completion();
        return;
    }
    business::SelectiveSyncItems applied;
    for (const auto& item : *items) {
        // A malformed item is also left out of applied, so it does not protect any stored node
        // from the clean-up.
        if (!isWellFormedNodePath(item.path)) {
            subscriptionLog().error("Skipping a Selective Sync subscription item with a malformed path: " + item.path);
            continue;
        }
        Pointer node;
        nodeForRelativePath(item.path, [&node](Pointer found) { node = std::move(found); });
        // The root has no parent to look for, so it is created directly; for other paths
        // createNode also makes the missing folders above.
        if (!node && item.path == rootPath) {
            createNodeForPath(rootPath, item.remoteIdentifier, nullptr, [&node](Pointer made) { node = std::move(made); });
        } else if (!node) {
            node = createNode(item.path, item.remoteIdentifier);
        } else if (auto parent = resolveParent(*node); parent != node->parent()) {
            // resolveParent returns an existing parent unchanged, so this only attaches nodes that
            // had none.
            node->setParent(parent);
        }
        if (node) {
            // The reverse of the mapping in selectiveSyncItems: recursive becomes 1, non-recursive
            // becomes -1.
            node->setSyncState(item.isRecursive ? 1 : -1);
            applied.push_back(item);
        }
    }
    // The queued block holds the store weakly so as not to prolong its life. If the store is gone
    // by then, clean-up and save are skipped but completion still runs.
    std::weak_ptr<StoreController> weakStore = weak_from_this();
    platform::DispatchQueue::main()->async(
        [weakStore, applied = std::move(applied), completion = std::move(completion)] {
            if (const auto store = weakStore.lock()) {
                store->removeOrphanedSelectiveSyncItems(applied);
                if (auto saved = store->save(); !saved) {
                    subscriptionLog().error("Cannot merge Selective Sync subscription items: " +
                                            saved.error().description());
                }
            }
            completion();
        });
}

void StoreController::removeOrphanedSelectiveSyncItems(const business::SelectiveSyncItems& modifiedItems)
{
    assert(platform::isMainThread());
    // The items' folders and every folder above them: a stored ancestor of
    // an item that is not an item itself still holds that item in the tree.
    std::vector<std::string> kept;
    std::unordered_set<std::string> seen;
    for (const auto& item : modifiedItems) {
        for (auto path = item.path;; path = parentNodePath(path)) {
            // A path seen before already had its ancestors added, so the climb can stop. After
            // "/a/b/c", the item "/a/b/d" adds only itself and stops at "/a/b".
            if (!seen.insert(path).second) {
                break;
            }
            kept.push_back(path);
            // The climb ends at the root; stopping at a malformed path as well keeps the loop from
            // depending on parentNodePath ever reaching the root from it.
            if (path == rootPath || !isWellFormedNodePath(path)) {
                break;
            }
        }
    }
    auto done = batchDeleteStoredNodes(kept);
    // The save runs only after a successful deletion, and a failure of either step ends in the
    // same log message.
    if (done) {
        done = save();
    }
    if (!done) {
        subscriptionLog().error("Cannot delete orphaned Selective Sync subscription items: " +
                                done.error().description());
    }
}

// Returns a new node for path, creating missing ancestors on the way. It sets no sync state, so
// callers do that themselves.
FileSystemNode::Pointer StoreController::createNode(std::string_view path,
                                                    const std::optional<std::string>& remoteIdentifier)
{
    assert(platform::isMainThread());
    // The missing folders from the path upwards, up to one that has a node
    // (none when even the root is missing); then made from the top down.
    std::vector<std::string> missing{std::string(path)};
    Pointer parent;
    // For "/a/b/c" with only "/a" stored, missing holds "/a/b/c" and "/a/b". The reverse loop
    // below then makes b under a, and c under b.
    while (missing.back() != rootPath) {
        const auto above = parentNodePath(missing.back());
        if ((parent = firstNodeWithPath(above))) {
            break;
        }
        missing.push_back(above);
    }
    Pointer node;
    for (auto at = missing.rbegin(); at != missing.rend(); ++at) {
        node = insertNode();
        if (parent) {
            node->setParent(parent);
        }
        // The last element in reverse order is the requested path itself; the identifier belongs
        // to it alone, so ancestors made here get none.
        if (at == std::prev(missing.rend())) {
            node->setRemoteIdentifier(remoteIdentifier);
        }
        node->setCachedRelativePath(*at);
        parent = node;
    }
    return node;
}

// Tries the linked parent first, then a stored node with the parent path, and creates one only if
// both are missing. The root and nodes without a path yield null.
FileSystemNode::Pointer StoreController::resolveParent(const FileSystemNode& node)
{
    assert(platform::isMainThread());
    if (auto parent = node.parent()) {
        return parent;
    }
    const auto& path = node.cachedRelativePath();
    if (!path || *path == rootPath) {
        return nullptr;
    }
    if (auto parent = parentNode(*path)) {
        return parent;
    }
    auto parent = createNode(parentNodePath(*path), std::nullopt);
    // State -1 lets selectiveSyncItems descend through this parent; with state 0 it would skip the
    // parent and the node below it.
    parent->setSyncState(-1);
    parent->setInitialSyncState(-1);
    return parent;
}

FileSystemNode::Pointer StoreController::parentNode(std::string_view path)
{
    assert(platform::isMainThread());
    // Every node of the tree is in the path index, so a node of the parent
    // path that hangs below the grandparent is found here as well.
    return firstNodeWithPath(parentNodePath(path));
}

} // namespace korvana::app
