// The parts of the selective-sync store that bring its tree in line with a
// remote listing.

#include <KorvanaAppCore/SelectiveSyncHierarchy.h>

#include <KorvanaAppCore/AppLog.h>
#include <KorvanaAppCore/StoreController.h>

#include <KorvanaBusiness/KorvanaFacade.h>
#include <KorvanaBusiness/KorvanaItems.h>
#include <KorvanaBusiness/SelectiveSyncFolderNode.h>
#include <KorvanaBusiness/UserManager.h>

#include <KorvanaSync/core/PathSafety.h>
#include <KorvanaSync/core/SyncLog.h>

#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/MainThread.h>

#include <cassert>
#include <map>
#include <unordered_set>

namespace korvana::app {

namespace {

// Lists a remote folder one level deep and brings the stored nodes below the matching parent in
// line with it. rootNode finds or creates the node of the remote root and passes it to
// selectiveSyncHierarchy, which asks the remote folder for its children, has missing nodes
// inserted, then repairs duplicates and removes vanished nodes. FolderNodeHierarchy adapts the
// business folders to the interface the store reads. The store methods here assert the main
// thread, and the tree is read and changed without a lock on that ground.
platform::LogChannel& hierarchyLog()
{
    return AppLog::channel(AppLogChannel::selectiveSyncBrowser);
}

// Keeps an absent value apart from an empty one in the log: /a reads as Optional("/a"), an absent
// path as nil.
std::string describedNullable(const std::optional<std::string>& text)
{
    return text ? "Optional(\"" + *text + "\")" : std::string("nil");
}

} // namespace

// Deletes one node per call, the one firstNodeWithPath returns, even when several share the path.
// An unknown path gives an error and changes nothing.
std::expected<void, SelectiveSyncError> StoreController::deleteNode(std::string_view relativePath)
{
    assert(platform::isMainThread());
    const auto node = firstNodeWithPath(relativePath);
    if (!node) {
        return std::unexpected(SelectiveSyncError::unknownLocalNode);
    }
    deleteObject(node);
    return {};
}

// Calls completion exactly once and before returning, with the new node or with null when the
// parent cannot take it. rootNode depends on this, as it fills a local variable from the callback.
// The sync state is not set here.
void StoreController::createNodeForPath(std::string_view path, std::optional<std::string> remoteIdentifier,
                                        const Pointer& parent, const std::function<void(Pointer)>& completion)
{
    assert(platform::isMainThread());
    auto& log = hierarchyLog();
    log.debug("Path: " + std::string(path));
    log.debug("Parent path: " + (parent ? describedNullable(parent->cachedRelativePath()) : std::string("nil")));
    log.debug(std::string("Parent context: ") + (parent && parent->store() != nullptr ? "store" : "nil"));
    // Only the root path may come without a parent. A parent passes this check if it has a cached
    // path or belongs to a store; setParent below has the final say.
    if (path != rootPath && (!parent || (!parent->cachedRelativePath() && parent->store() == nullptr))) {
        log.error("Parent node missing for child with path: " + std::string(path));
        completion(nullptr);
        return;
    }
    auto node = insertNode();
    // The parent is attached before the identifier and the path are written, so a refused node is
    // dropped before it carries either.
    if (parent && !node->setParent(parent)) {
        // A parent of another store (or a forgotten one) cannot take the node.
        deleteObject(node);
        log.error("Parent node missing for child with path: " + std::string(path));
        completion(nullptr);
        return;
    }
    node->setRemoteIdentifier(std::move(remoteIdentifier));
    node->setCachedRelativePath(std::string(path));
    completion(node);
}

// Brings nodes that stand for one path to a common sync state. Nodes without a cached path are
// left alone, and those whose path differs in its bytes from the listed one are deleted.
void StoreController::mergeDuplicatedNodes(const std::vector<Pointer>& nodes, std::string_view path)
{
    assert(platform::isMainThread());
    // The first node with a state other than 0 decides for all. With states 0, -1 and 1 the second
    // node is chosen, and the nodes holding exactly this path end at -1; if all are 0, there is no
    // survivor and they stay at 0.
    Pointer survivor;
    for (const auto& node : nodes) {
        if (node->syncState() != 0) {
            survivor = node;
            break;
        }
    }
    for (const auto& node : nodes) {
        if (!node->cachedRelativePath()) {
            continue;
        }
        if (*node->cachedRelativePath() != path) {
            // The same path in another normalisation: not a folder of ours.
            (void)deleteNode(*node->cachedRelativePath());
            continue;
        }
        const std::int16_t state = survivor ? survivor->syncState() : std::int16_t{0};
        node->setSyncState(state);
        // The initial state is set along with the current one, so the merge itself does not leave
        // a difference between the two.
        node->setInitialSyncState(state);
        if (!survivor || survivor == node) {
            continue;
        }
        if (survivor->remoteIdentifier()) {
            node->setRemoteIdentifier(survivor->remoteIdentifier());
        }
        // The list is taken before the loop because setParent gives each child another parent
        // while the loop runs.
        const auto children = survivor->children();
        for (const auto& child : children) {
            child->setParent(node);
        }
    }
}

// The remote side.

RemoteHierarchyNode::~RemoteHierarchyNode() = default;

// A listing that is not loaded counts as no children, just like an empty one, so false does not
// prove that the remote folder is empty.
bool RemoteHierarchyNode::hasChildren() const
{
    const auto listed = children();
    return listed && !listed->empty();
}

std::string RemoteHierarchyNode::description() const
{
    return "Folder(path: " + describedNullable(path()) + ", identifier: " + identifier() + ")";
}

// Decides which listed folders get a node, stay in the tree and are counted. A folder that is not
// writable still passes if it is named root or users, or if its path has no components; a missing
// path is treated as an empty one.
bool isVisibleHierarchyChild(const RemoteHierarchyNode& child)
{
    if (child.isWritable()) {
        return true;
    }
    const auto name = child.fullName();
    if (name == "root" || name == "users") {
        return true;
    }
    return business::KorvanaDirectory::splitPath(child.path().value_or("")).empty();
}

// Accepts absolute paths whose components are all real names: no empty part, no dot or double dot,
// no NUL byte and no trailing slash. The root "/" is the one path allowed to have no component.
bool isWellFormedNodePath(std::string_view path)
{
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) {
        return false;
    }
    if (path == "/") {
        return true;
    }
    // For "/a//b" the first pass reads "a" from 1 to 2, the next starts at 3, finds the slash
    // there and gets an empty component, so the path is refused. For "/a/" the last component is
    // the empty rest after the final slash.
    std::size_t start = 1;
    while (true) {
        const auto end = path.find('/', start);
        const auto component = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (component.empty() || component == "." || component == "..") {
            return false;
        }
        if (end == std::string_view::npos) {
            return true;
        }
        start = end + 1;
    }
}

// Works on the text alone: "/a/b" has its last slash at 2 and gives "/a", while "/a" has it at 0
// and gives "/". A path without a slash also gives "/".
std::string parentNodePath(std::string_view path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos || slash == 0) {
        return "/";
    }
    return std::string(path.substr(0, slash));
}

// Picks the state of a node that is being created. A parent at 1 or 0 passes its state straight
// down, so the items matter only below a parent in another state, such as -1. There a recursive
// item gives 1, a non-recursive one -1 and no match 0.
std::int16_t initialChildSyncState(std::int16_t parentSyncState, const std::string& remoteIdentifier,
                                   const std::string& path, const business::SelectiveSyncItems& items)
{
    if (parentSyncState == 1 || parentSyncState == 0) {
        return parentSyncState;
    }
    // The identifier is tried over the whole list before any path, so an item with the right
    // identifier wins over an earlier one that matches only by path.
    auto item = std::find_if(items.begin(), items.end(),
                             [&](const auto& candidate) { return candidate.remoteIdentifier == remoteIdentifier; });
    if (item == items.end()) {
        item = std::find_if(items.begin(), items.end(), [&](const auto& candidate) { return candidate.path == path; });
    }
    if (item == items.end()) {
        return 0;
    }
    return item->isRecursive ? std::int16_t{1} : std::int16_t{-1};
}

std::shared_ptr<FolderNodeHierarchy> FolderNodeHierarchy::make(std::shared_ptr<business::SelectiveSyncFolderNode> folder)
{
    return std::make_shared<FolderNodeHierarchy>(PrivateTag{}, std::move(folder));
}

FolderNodeHierarchy::FolderNodeHierarchy(PrivateTag, std::shared_ptr<business::SelectiveSyncFolderNode> folder)
    : folder_(std::move(folder))
{
}

FolderNodeHierarchy::~FolderNodeHierarchy() = default;

std::optional<std::string> FolderNodeHierarchy::path() const
{
    return folder_->path();
}

std::string FolderNodeHierarchy::identifier() const
{
    return folder_->directory()->identifier().value;
}

std::string FolderNodeHierarchy::fullName() const
{
    return folder_->name().fullName;
}

bool FolderNodeHierarchy::isWritable() const
{
    return folder_->directory()->metaData().permissions.isWritable;
}

// Zero is a known size and is returned as such; only a negative value becomes nullopt.
std::optional<std::int64_t> FolderNodeHierarchy::remoteFolderSize() const
{
    // A listing without a size reads it as -1.
    const auto size = folder_->directory()->metaData().size;
    return size >= 0 ? std::optional<std::int64_t>(size) : std::nullopt;
}

// Answers from the children already loaded and starts no request; nullopt means not loaded, an
// empty list means loaded without folders. Children that are not folder nodes are left out.
std::optional<RemoteHierarchyNode::Children> FolderNodeHierarchy::children() const
{
    assert(platform::isMainThread());
    const auto listed = folder_->loadedChildren();
    if (!listed) {
        return std::nullopt;
    }
    // Wrappers of the folders of this listing only; each keeps its business
    // node alive, so an address names the same folder while it is a key.
    decltype(wrapped_) current;
    Children result;
    result.reserve(listed->size());
    for (const auto& child : *listed) {
        auto folder = std::dynamic_pointer_cast<business::SelectiveSyncFolderNode>(child);
        if (!folder) {
            continue;
        }
        // Reusing the wrapper gives callers the same object for the same business node on repeated
        // calls, and with it the wrapper's own cache of its children.
        auto found = wrapped_.find(child.get());
        auto wrapper = found != wrapped_.end() ? found->second : make(folder);
        current.emplace(child.get(), wrapper);
        result.push_back(std::move(wrapper));
    }
    // Replacing the map drops the wrappers of folders that have left the listing. The early return
    // for an unloaded listing comes before this, so it leaves the earlier wrappers in place.
    wrapped_ = std::move(current);
    return result;
}

std::shared_ptr<common::Cancelable> FolderNodeHierarchy::directoryHierarchy(std::size_t levels,
                                                                           bool excludeUnencryptableChildren,
                                                                           ListingCompletion completion)
{
    // The request holds the wrapper alive until it completes. On success the caller gets this same
    // wrapper back rather than one around the returned node, and reads the result through
    // children().
    auto self = shared_from_this();
    return folder_->directoryHierarchy(
        levels, excludeUnencryptableChildren, [self, completion = std::move(completion)](
                    common::Result<business::SelectiveSyncFolderNode::Pointer, business::BusinessError> listed) {
            if (!listed) {
                completion(std::unexpected(listed.error()));
                return;
            }
            completion(Pointer(self));
        });
}

std::string FolderNodeHierarchy::description() const
{
    return folder_->directory()->debugDescription();
}

// Gives null when there is no user manager, no current user, no KorvanaFacade behind the interface
// or no components. Otherwise each call makes a new wrapper, so wrappers cached under an earlier
// root are not shared.
RemoteHierarchyNode::Pointer signedInUserRootDirectory(const business::BusinessFacade& facade)
{
    const auto users = facade.userManager();
    if (!users || !users->current()) {
        return nullptr;
    }
    const auto* korvana = dynamic_cast<const business::KorvanaFacade*>(&facade);
    if (korvana == nullptr || !korvana->components()) {
        return nullptr;
    }
    return FolderNodeHierarchy::make(business::SelectiveSyncFolderNode::root(*korvana->components()));
}

// The store's side.

namespace {

platform::LogChannel& hierarchyFrameworkLog()
{
    return AppLog::channel(AppLogChannel::framework);
}

/// A listed folder's path is stored only when it names one folder directly
/// below the parent's path.
bool isStorableChildPath(const std::optional<std::string>& parentPath, const std::string& path)
{
    if (path == StoreController::rootPath || !isWellFormedNodePath(path)) {
        return false;
    }
    // With parent "/a" the path "/a/b" passes, while "/a/b/c" and "/x/b" do not, because their
    // parents are "/a/b" and "/x". Without a known parent path only the form is checked.
    return !parentPath || parentNodePath(path) == *parentPath;
}

// Queues the result even when already on the main thread, so a caller does not see its completion
// run before its own call has returned.
void completeOnMain(StoreController::HierarchyCompletion completion, HierarchyResult result)
{
    platform::DispatchQueue::main()->async(
        [completion = std::move(completion), result = std::move(result)] { completion(result); });
}

HierarchyResult invalidRootNode()
{
    return std::unexpected(AppError::from(StoreError::invalidRootNode));
}

} // namespace

void StoreController::setRootDirectoryProvider(RootDirectoryProvider provider)
{
    assert(platform::isMainThread());
    rootDirectoryProvider_ = std::move(provider);
}

// The facade is held weakly, so the store does not prolong its life, and is asked anew on each
// use, so a change of user shows at the next call. Once the facade is gone, the provider returns
// null.
void StoreController::followSignedInUser(std::weak_ptr<business::BusinessFacade> facade)
{
    setRootDirectoryProvider([facade = std::move(facade)]() -> RemotePointer {
        const auto strong = facade.lock();
        return strong ? signedInUserRootDirectory(*strong) : nullptr;
    });
}

StoreController::RemotePointer StoreController::currentRootDirectory() const
{
    assert(platform::isMainThread());
    return rootDirectoryProvider_ ? rootDirectoryProvider_() : nullptr;
}

// Delivers the root pair first and the pairs of its children after it; if the listing fails, the
// error goes on alone, although the root node may already have been created.
void StoreController::rootNode(const business::SelectiveSyncItems& selectiveSyncItems, HierarchyCompletion completion)
{
    assert(platform::isMainThread());
    const auto root = currentRootDirectory();
    if (!root || !root->path()) {
        hierarchyFrameworkLog().error("Cannot get rootDirectory");
        completeOnMain(std::move(completion), invalidRootNode());
        return;
    }
    AppLog::channel(AppLogChannel::flow).info("Root: " + root->description());
    const auto rootPathOfRemote = *root->path();
    Pointer node;
    // Both callbacks write to a local variable by reference, so they have to run before fetchNode
    // and createNodeForPath return; the null check below reads the result at once.
    fetchNode(rootPathOfRemote, [&node](Pointer found) { node = std::move(found); });
    if (node) {
        // A node from an earlier run starts with its present state as the initial one.
        node->setInitialSyncState(node->syncState());
    } else {
        createNodeForPath(rootPathOfRemote, root->identifier(), nullptr,
                          [&node](Pointer made) { node = std::move(made); });
    }
    if (!node) {
        // Left waiting, the browser would stay busy for good: say so instead.
        hierarchyFrameworkLog().error("Cannot create the node of the remote root " + rootPathOfRemote);
        completeOnMain(std::move(completion), invalidRootNode());
        return;
    }
    selectiveSyncHierarchy(node, root, selectiveSyncItems,
                           [node, root, completion = std::move(completion)](const HierarchyResult& level) {
                               if (!level) {
                                   completion(level);
                                   return;
                               }
                               HierarchyNodePairs pairs;
                               pairs.reserve(level->size() + 1);
                               pairs.push_back({node, root});
                               pairs.insert(pairs.end(), level->begin(), level->end());
                               completion(HierarchyResult(std::move(pairs)));
                           });
}

// Works through one level in a fixed order: list the remote folder, insert missing nodes, then on
// a later turn of the main queue repair duplicates, remove vanished nodes and report the pairs.
void StoreController::selectiveSyncHierarchy(const Pointer& node, const RemotePointer& remoteNode,
                                             const business::SelectiveSyncItems& selectiveSyncItems,
                                             HierarchyCompletion completion)
{
    assert(platform::isMainThread());
    if (!remoteNode) {
        hierarchyFrameworkLog().error("No remote folder to list for " +
                             (node ? describedNullable(node->cachedRelativePath()) : std::string("nil")));
        completeOnMain(std::move(completion), std::unexpected(AppError::from(business::BusinessError::plain(business::BusinessError::Kind::directoryUnknown))));
        return;
    }
    // The callbacks hold the store weakly, so a pending listing does not keep it alive; each locks
    // it again before touching the tree.
    std::weak_ptr<StoreController> weakStore = weak_from_this();
    (void)remoteNode->directoryHierarchy(
        1, true,
        [weakStore, node, items = selectiveSyncItems, completion = std::move(completion)](
            common::Result<RemotePointer, business::BusinessError> listed) {
            if (!listed) {
                hierarchyFrameworkLog().error(listed.error().description());
                completion(HierarchyResult(std::unexpected(AppError::from(listed.error()))));
                return;
            }
            const auto store = weakStore.lock();
            if (!store || !*listed) {
                return;
            }
            const auto children = (*listed)->children();
            // An unloaded listing is passed on as an empty one, which inserts nothing. The
            // optional itself is kept for the callback, so that the repairs are skipped then;
            // removeVanishedNodes would otherwise take it for a folder whose children are all
            // gone.
            store->createChildNodesIfNeededInBackground(
                children.value_or(RemoteChildren{}), node, items,
                [weakStore, node, children, completion](std::vector<HierarchyNodePair> pairs) {
                    if (const auto again = weakStore.lock(); again && children) {
                        // Both repairs see every listed folder, visible or not.
                        again->cleanupDuplicatedNodes(*children, node);
                        again->removeVanishedNodes(*children, node);
                    }
                    completion(HierarchyResult(std::move(pairs)));
                });
        });
}

// Pairs each visible listed folder with its node, creating the node if none has that path. Lookup,
// insertion and saving happen before the call returns; only the initial states and the completion
// wait for the main queue.
void StoreController::createChildNodesIfNeededInBackground(
    const RemoteChildren& children, const Pointer& parent, const business::SelectiveSyncItems& selectiveSyncItems,
    std::function<void(std::vector<HierarchyNodePair>)> completion)
{
    assert(platform::isMainThread());
    auto& log = hierarchyLog();
    // A parent that is missing or belongs to another store does not end the call: folders that
    // already have a node are still paired, but nothing is created.
    const bool parentUsable = parent && parent->store() == this;
    if (!parentUsable) {
        log.error("Parent node missing for the listed children of " +
                  (parent ? describedNullable(parent->cachedRelativePath()) : std::string("nil")));
    }
    HierarchyNodePairs pairs;
    std::vector<Pointer> created;
    for (const auto& child : children) {
        if (!child) {
            continue;
        }
        const auto path = child->path();
        if (!path || !isVisibleHierarchyChild(*child)) {
            continue;
        }
        // This comes before the lookup, so a path from elsewhere in the tree cannot pair the
        // listed folder with a node under another parent.
        if (!isStorableChildPath(parentUsable ? parent->cachedRelativePath() : std::nullopt, *path)) {
            log.error("Ignoring a listed folder whose path is not directly below its parent: " + *path);
            continue;
        }
        if (auto found = firstNodeWithPath(*path)) {
            pairs.push_back({std::move(found), child});
            continue;
        }
        log.debug("Unknown local node for path: " + *path);
        if (!parentUsable) {
            continue;
        }
        auto node = insertNode();
        node->setParent(parent);
        node->setRemoteIdentifier(child->identifier());
        node->setCachedRelativePath(*path);
        // The parent's state is read as it stands now, including a choice not yet saved, so a new
        // folder below a parent at 1 starts at 1 as well.
        node->setSyncState(initialChildSyncState(parent->syncState(), child->identifier(), *path, selectiveSyncItems));
        created.push_back(node);
        pairs.push_back({std::move(node), child});
    }
    // The new nodes reach the file now, as a listing of their own; the
    // user's unsaved choices stay unsaved. A failed write leaves them unsaved.
    (void)saveInsertedNodes(created);
    std::weak_ptr<StoreController> weakStore = weak_from_this();
    platform::DispatchQueue::main()->async(
        [weakStore, pairs = std::move(pairs), completion = std::move(completion)]() mutable {
            const auto store = weakStore.lock();
            HierarchyNodePairs result;
            result.reserve(pairs.size());
            for (auto& pair : pairs) {
                // A node deleted or forgotten meanwhile is dropped.
                if (!store || pair.node->store() != store.get()) {
                    continue;
                }
                // Taken on this later turn, so a state changed since the insertion is the one that
                // becomes initial.
                pair.node->setInitialSyncState(pair.node->syncState());
                result.push_back(std::move(pair));
            }
            completion(std::move(result));
        });
}

// Runs only when the parent has more stored children than the listing has entries: three nodes
// against two folders are examined, three against three are not.
void StoreController::cleanupDuplicatedNodes(const RemoteChildren& apiChildren, const Pointer& parent)
{
    assert(platform::isMainThread());
    if (!parent || apiChildren.size() >= parent->children().size()) {
        return;
    }
    // Counts how often each path is listed, since a path listed twice may rightly have two nodes.
    // Only nodes beyond that number count as duplicates.
    std::map<std::string, std::size_t> expected;
    for (const auto& child : apiChildren) {
        if (child) {
            if (const auto path = child->path()) {
                ++expected[*path];
            }
        }
    }
    for (const auto& [path, count] : expected) {
        // Equal as text: the same path in any Unicode normalisation.
        const auto wanted = sync::nfcNormalized(path);
        // Comparison is by normalised text, so two spellings of one name land in the same group.
        // If a path is listed once and two nodes hold it, 2 exceeds 1 and the group is merged; the
        // listed spelling is passed along, as it decides which nodes stay.
        std::vector<Pointer> holders;
        for (const auto& child : parent->children()) {
            if (child->cachedRelativePath() && sync::nfcNormalized(*child->cachedRelativePath()) == wanted) {
                holders.push_back(child);
            }
        }
        if (holders.size() < count) {
            sync::SyncLog::selectiveSync()->info("Not enough FileSystemNode for " + path);
        } else if (holders.size() > count) {
            mergeDuplicatedNodes(holders, path);
        }
    }
}

// Deletes stored children whose path is no longer among the visible listed folders. A folder that
// is still listed but has become invisible is treated as gone, too.
void StoreController::removeVanishedNodes(const RemoteChildren& apiChildren, const Pointer& parent)
{
    assert(platform::isMainThread());
    if (!parent) {
        return;
    }
    // The keys are collected first and deleted at the end, so the parent's children do not change
    // while they are being walked. Children without a cached path are not collected and so remain.
    std::unordered_set<RemotePath> local;
    for (const auto& child : parent->children()) {
        if (child->cachedRelativePath()) {
            local.insert(RemotePath::fromPath(*child->cachedRelativePath()));
        }
    }
    std::vector<RemotePath> remote;
    for (const auto& child : apiChildren) {
        if (!child || !isVisibleHierarchyChild(*child)) {
            continue;
        }
        if (const auto path = child->path()) {
            remote.push_back(RemotePath::fromPath(*path));
        }
    }
    // The test only saves needless work. If nothing visible is listed, the local set stays whole
    // and each child with a path is deleted below.
    if (!local.empty() && !remote.empty()) {
        for (const auto& key : remote) {
            local.erase(key);
        }
    }
    for (const auto& key : local) {
        (void)deleteNode(key.string);
    }
}

// Counts the visible folders directly below the remote root without touching stored nodes. A
// missing root, a failed listing and an unloaded one all give 0, so 0 does not tell an empty root
// from an error.
void StoreController::rootNodeChildrenCount(std::function<void(std::int64_t)> completion)
{
    assert(platform::isMainThread());
    const auto root = currentRootDirectory();
    if (!root) {
        hierarchyFrameworkLog().error("Cannot get rootDirectory");
        platform::DispatchQueue::main()->async([completion = std::move(completion)] { completion(0); });
        return;
    }
    (void)root->directoryHierarchy(1, true,
                                   [completion = std::move(completion)](
                                       common::Result<RemotePointer, business::BusinessError> listed) {
                                       if (!listed || !*listed) {
                                           completion(0);
                                           return;
                                       }
                                       const auto children = (*listed)->children();
                                       // The same visibility rule as for creating nodes is
                                       // applied, so folders that the tree would hide are not
                                       // counted.
                                       completion(!children ? 0
                                                            : std::count_if(children->begin(), children->end(),
                                                                            [](const RemotePointer& child) {
                                                                                return child &&
                                                                                       isVisibleHierarchyChild(*child);
                                                                            }));
                                   });
}

} // namespace korvana::app
