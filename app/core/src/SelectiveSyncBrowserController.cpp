/*
 * Feeds a column browser with the folders of a store and turns checkbox clicks into sync states on
 * the store's nodes. The view pulls rootItem, numberOfChildren and child; a miss starts a load,
 * and the load's callback registers the result in cachedDirectoryNodes_ and posts a column reload,
 * after which the view can pull again. Reloads instead walk from the root down to the last
 * selected path with updateCache. Changed states stay on the nodes until applyChanges saves them
 * or discardChanges resets the store, and both then empty the caches.
 */
#include <KorvanaAppCore/SelectiveSyncBrowserController.h>

#include <KorvanaAppCore/AppError.h>
#include <KorvanaAppCore/AppLog.h>
#include <KorvanaAppCore/SelectiveSyncHierarchy.h>
#include <KorvanaAppCore/StoreController.h>

#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/MainThread.h>

#include <algorithm>
#include <cassert>
#include <limits>
#include <string_view>

namespace korvana::app {

namespace {

platform::LogChannel& browserControllerLog()
{
    return AppLog::channel(AppLogChannel::selectiveSyncBrowser);
}

// Keys for cachedDirectoryNodes_ and for both load-flag maps are made here, so that one folder has
// the same key in all three.
RemotePath browserKey(const std::string& path)
{
    return RemotePath::fromPath(path);
}

/// "/" followed by the path's components: "/a/b" gives "/", "a", "b".
std::vector<std::string> browserPathComponents(std::string_view path)
{
    std::vector<std::string> components{"/"};
    while (!path.empty()) {
        const auto slash = path.find('/');
        const auto component = path.substr(0, slash);
        // Empty components are dropped, so "/a//b/" gives the same list as "/a/b", and an empty
        // path gives just "/".
        if (!component.empty()) {
            components.emplace_back(component);
        }
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    }
    return components;
}

/// The folder at depth `level` on the way along `components`.
std::string browserLevelPath(const std::vector<std::string>& components, std::size_t level)
{
    // For the components "/", "a", "b", level 0 gives "/", level 1 "/a" and level 2 "/a/b". The
    // loop starts at 1 because component 0 is the root, whose slash is written in front of "a"; a
    // level past the end gives the full path.
    std::string path;
    for (std::size_t index = 1; index <= level && index < components.size(); ++index) {
        path += '/';
        path += components[index];
    }
    return path.empty() ? std::string("/") : path;
}

// Limits the state before narrowing it: 40000 becomes 32767, where a plain cast would wrap round
// to -25536.
std::int16_t clampedSyncState(int state)
{
    return static_cast<std::int16_t>(std::clamp<int>(state, std::numeric_limits<std::int16_t>::min(),
                                                     std::numeric_limits<std::int16_t>::max()));
}

std::string describedSubscriptionItems(const business::SelectiveSyncItems& items)
{
    std::string text = "[";
    for (const auto& item : items) {
        // More than the opening bracket means an item came before this one.
        if (text.size() > 1) {
            text += ", ";
        }
        text += "(path: \"" + item.path + "\", isRecursive: " + (item.isRecursive ? "true" : "false") +
                ", remoteIdentifier: " + (item.remoteIdentifier ? "\"" + *item.remoteIdentifier + "\"" : "nil") + ")";
    }
    return text + "]";
}

/// A stored node as the size check walks it; its children are made on the
/// first read and live as long as it does.
class StoreNodeView final : public SelectiveSyncSizeCalculatorNode {
public:
    explicit StoreNodeView(FileSystemNode::Pointer node) : node_(std::move(node)) {}

    std::optional<std::string> cachedRelativePath() const override { return node_->cachedRelativePath(); }
    std::int16_t syncState() const override { return node_->syncState(); }
    std::optional<std::vector<const SelectiveSyncSizeCalculatorNode*>> visibleChildren() const override
    {
        // A node without children gives nullopt, not an empty list.
        if (node_->children().empty()) {
            return std::nullopt;
        }
        // The child views are a snapshot taken from sortedChildren at the first call; children the
        // node gains after that do not appear in it.
        if (!children_) {
            children_.emplace();
            for (const auto& child : node_->sortedChildren()) {
                children_->push_back(std::make_unique<StoreNodeView>(child));
            }
        }
        std::vector<const SelectiveSyncSizeCalculatorNode*> views;
        views.reserve(children_->size());
        for (const auto& child : *children_) {
            views.push_back(child.get());
        }
        return views;
    }

private:
    FileSystemNode::Pointer node_;
    // Mutable, because the const visibleChildren fills it on demand. The unique_ptr elements own
    // the views behind the raw pointers that visibleChildren hands out, so those pointers must not
    // outlive this object.
    mutable std::optional<std::vector<std::unique_ptr<StoreNodeView>>> children_;
};

} // namespace

SelectiveSyncBrowserView::~SelectiveSyncBrowserView() = default;
SelectiveSyncBrowserControllerDelegate::~SelectiveSyncBrowserControllerDelegate() = default;

std::shared_ptr<SelectiveSyncBrowserController> SelectiveSyncBrowserController::make(
    std::shared_ptr<StoreController> store, SelectiveSyncBrowserEnvironment environment)
{
    return std::make_shared<SelectiveSyncBrowserController>(PrivateTag{}, std::move(store), std::move(environment));
}

SelectiveSyncBrowserController::SelectiveSyncBrowserController(PrivateTag, std::shared_ptr<StoreController> store,
                                                               SelectiveSyncBrowserEnvironment environment)
    : store_(std::move(store))
    , environment_(std::move(environment))
{
    // The methods below use store_ without testing it, so the caller has to pass a store; the
    // assert checks this in debug builds only.
    assert(store_);
}

SelectiveSyncBrowserController::~SelectiveSyncBrowserController() = default;

bool SelectiveSyncBrowserController::isConnected() const
{
    // With no callback set the controller counts as connected.
    return !environment_.isConnected || environment_.isConnected();
}

business::SelectiveSyncItems SelectiveSyncBrowserController::currentSelectiveSyncItems() const
{
    return environment_.selectiveSyncItems ? environment_.selectiveSyncItems() : business::SelectiveSyncItems{};
}

void SelectiveSyncBrowserController::presentError(const AppError& error) const
{
    if (environment_.presentError) {
        environment_.presentError(error);
    }
}

// An absent key reads as false, the same as a stored false. numberOfChildren needs to tell the two
// apart for loadedChildrenNodes_ and therefore uses contains there.
bool SelectiveSyncBrowserController::flag(const Flags& flags, const RemotePath& key)
{
    const auto found = flags.find(key);
    return found != flags.end() && found->second;
}

// The column view's data source.

std::optional<BrowserItem> SelectiveSyncBrowserController::rootItem()
{
    if (!isConnected()) {
        return std::nullopt;
    }
    const auto rootKey = browserKey("/");
    // The node and its directory entry are both needed: child() looks the entry up and would
    // answer with a loading row without it.
    if (cachedLocalRootNode_ && cachedDirectoryNodes_.contains(rootKey)) {
        return BrowserItem::of(cachedLocalRootNode_);
    }
    // The view may ask again while the load runs; the flag keeps that from starting a second one.
    if (flag(loadingChildrenNodes_, rootKey)) {
        return BrowserItem::loading();
    }
    loadRootLevel();
    return BrowserItem::placeholder();
}

// Tells the view how many rows a column has, and starts the load of a folder's children when they
// are first needed. Loading and placeholder items, and folders whose load is running, count as one
// row, which child() fills with a loading item.
std::int64_t SelectiveSyncBrowserController::numberOfChildren(const BrowserItem& item)
{
    if (!isConnected()) {
        return 0;
    }
    if (!item.isNode() || !item.node->cachedRelativePath()) {
        return 1;
    }
    const auto& path = *item.node->cachedRelativePath();
    const auto key = browserKey(path);
    if (flag(loadingChildrenNodes_, key)) {
        return 1;
    }
    const auto entry = cachedDirectoryNodes_.find(key);
    // A load starts only if the entry has a remote item that lists no children yet and no earlier
    // load for this key has finished. The root is left out because loadRootLevel brings its level.
    // The count below is then the one known now; the reload posted by loadChildren lets the view
    // ask again.
    if (entry != cachedDirectoryNodes_.end() && entry->second->item() && path != "/" &&
        !entry->second->item()->hasChildren() && !loadedChildrenNodes_.contains(key)) {
        loadChildren(item.node, entry->second->item(), key);
    }
    return item.node->isCached() ? static_cast<std::int64_t>(item.node->children().size()) : 0;
}

// Gives the row at an index of the sorted children, or a stand-by row if the folder is not listed
// yet.
BrowserItem SelectiveSyncBrowserController::child(std::int64_t index, const BrowserItem& item)
{
    if (!item.isNode()) {
        browserControllerLog().debug("Immediately return loading node.");
        return BrowserItem::loading();
    }
    if (const auto& path = item.node->cachedRelativePath()) {
        const auto key = browserKey(*path);
        const auto entry = cachedDirectoryNodes_.find(key);
        // A folder listed by a walk has no load flag of its own: it is not
        // loading either.
        if (!flag(loadingChildrenNodes_, key) && entry != cachedDirectoryNodes_.end() && entry->second->item()) {
            const auto& children = item.node->sortedChildren();
            // The view can still hold a count from before a change. With three children, -1 and 3
            // both give a placeholder instead of reading outside the list.
            if (index < 0 || static_cast<std::size_t>(index) >= children.size()) {
                return BrowserItem::placeholder();
            }
            return BrowserItem::of(children[static_cast<std::size_t>(index)]);
        }
    }
    browserControllerLog().debug("Return loading node when still loading children (async).");
    return BrowserItem::loading();
}

// Tells the view whether an item can be opened. A folder with an entry that is no package stays
// open to expansion until its children are loaded, since numberOfChildren is what starts that
// load; afterwards an empty child list makes it a leaf.
bool SelectiveSyncBrowserController::isLeafItem(const BrowserItem& item) const
{
    if (item.isLoading()) {
        return true;
    }
    if (!item.isNode() || !item.node->cachedRelativePath()) {
        return false;
    }
    const auto key = browserKey(*item.node->cachedRelativePath());
    const auto entry = cachedDirectoryNodes_.find(key);
    if (entry == cachedDirectoryNodes_.end() || entry->second->isPackage()) {
        return true;
    }
    if (flag(loadedChildrenNodes_, key)) {
        return item.node->children().empty();
    }
    return false;
}

// Builds a new value from the node at each call, so a reloaded row shows the node's present state
// and earlier copies do not follow it.
std::optional<ObjCDirectoryNode> SelectiveSyncBrowserController::objectValue(const BrowserItem& item) const
{
    if (!item.isNode() || !item.node->cachedRelativePath()) {
        return std::nullopt;
    }
    const auto& path = *item.node->cachedRelativePath();
    return ObjCDirectoryNode(item.node->syncState(), lastPathComponent(path), path);
}

// Actions of the view.

void SelectiveSyncBrowserController::didClickCheckbox(std::optional<ObjCDirectoryNode> row)
{
    // Only remembers the row; the toggle happens in doClick, so this has to be called first for
    // the same click.
    checkboxClickedRow_ = std::move(row);
}

void SelectiveSyncBrowserController::doClick(const std::optional<ObjCDirectoryNode>& selectedRow, int clickedColumn)
{
    updateLastSelectedPath(selectedRow);
    // Without a remembered checkbox row the click is a plain selection, and only the last selected
    // path is updated.
    if (clickedColumn == -1 || !checkboxClickedRow_) {
        return;
    }
    ObjCDirectoryNode row = selectedRow ? *selectedRow : *checkboxClickedRow_;
    // Used up here, so the next plain selection does not toggle again.
    checkboxClickedRow_.reset();
    FileSystemNode::Pointer node;
    // The local node is captured by reference and read on the next line, so fetchNode has to run
    // its callback before it returns. updateLastSelectedPath and updateCache rely on the same.
    store_->fetchNode(row.path(), [&node](FileSystemNode::Pointer found) { node = std::move(found); });
    toggleCheckbox(node, std::move(row), clickedColumn);
}

void SelectiveSyncBrowserController::updateLastSelectedPath(const std::optional<ObjCDirectoryNode>& selectedRow)
{
    if (!selectedRow) {
        return;
    }
    const std::string& path = selectedRow->path();
    // The clicked folder is the last selected one or one of its ancestors.
    if (lastSelectedPath_.starts_with(path)) {
        return;
    }
    std::string selected = path;
    // The path moves on to the first child that has one: selecting "/a" with a child "/a/b" stores
    // "/a/b", and the next reload walks "/", "/a" and "/a/b". Without such a child, or without a
    // node, the selected path itself is stored.
    store_->fetchNode(path, [&selected](const FileSystemNode::Pointer& node) {
        if (!node) {
            return;
        }
        for (const auto& child : node->children()) {
            if (child->cachedRelativePath()) {
                selected = *child->cachedRelativePath();
                return;
            }
        }
    });
    lastSelectedPath_ = std::move(selected);
}

void SelectiveSyncBrowserController::toggleCheckbox(const FileSystemNode::Pointer& node, ObjCDirectoryNode row,
                                                    int clickedColumn)
{
    if (node) {
        // The row is a copy that only carries the state shown at the click. The new state goes to
        // the node before parents and children are updated, because those two calls are given
        // nothing but the node.
        row.setState(selection::nextState(row.state()));
        node->setSyncState(clampedSyncState(row.state()));
        StoreController::updateParentSyncStates(*node);
        StoreController::updateChildSyncStates(*node);
        updateSelectAllFoldersCheckbox();
    }
    hasChanges.set(store_->hasSelectionChanges());
    // A negative column means that there is no column to redraw.
    if (clickedColumn >= 0) {
        if (const auto view = view_.lock()) {
            view->reloadColumnsAfterCheckboxClick(clickedColumn);
        }
    }
}

int SelectiveSyncBrowserController::toggleSelectAllFolders(int buttonState)
{
    // A mixed button value is taken as a request to select everything. The state is returned so
    // that the caller can show on instead of mixed.
    const int state = buttonState == selection::mixed ? selection::on : buttonState;
    const std::int16_t syncState = state == selection::on ? selection::on : selection::off;
    for (const auto& node : store_->allNodes()) {
        node->setSyncState(syncState);
    }
    hasChanges.set(store_->hasSelectionChanges());
    reloadBrowserColumns(true);
    return state;
}

void SelectiveSyncBrowserController::refreshSelectiveSyncBrowser()
{
    if (isConnected()) {
        reloadBrowser();
        return;
    }
    if (const auto view = view_.lock()) {
        view->loadColumnZero();
        view->presentNoConnectionAlert();
    }
}

void SelectiveSyncBrowserController::reachabilityChanged(bool connected)
{
    // Losing the connection triggers nothing here, but rootItem and numberOfChildren answer as
    // empty from then on.
    if (connected) {
        reloadBrowser();
    }
}

// The flag is read when the root level fails to load: the error is presented only while the view
// is visible.
void SelectiveSyncBrowserController::viewDidAppear()
{
    viewVisible_ = true;
}

void SelectiveSyncBrowserController::viewDidDisappear()
{
    viewVisible_ = false;
    // The caches are emptied before column zero is loaded, so the view cannot pull the old root
    // again while doing so.
    resetCaches();
    if (const auto view = view_.lock()) {
        view->loadColumnZero();
    }
}

// Operations for the sheet and the onboarding page.

void SelectiveSyncBrowserController::reloadBrowser()
{
    browserControllerLog().debug("Trying to start a user initiated reload.");
    if (!isConnected()) {
        if (const auto view = view_.lock()) {
            view->loadColumnZero();
        }
        return;
    }
    updateCacheForSelectedPath([weak = weak_from_this()] {
        const auto self = weak.lock();
        if (!self) {
            return;
        }
        self->updateSelectAllFoldersCheckbox();
        self->reloadBrowserColumns(true);
        // The root node is missing if its level could not be loaded; the empty view then keeps its
        // last setting.
        if (self->cachedLocalRootNode_) {
            self->updateEmptyState(self->cachedLocalRootNode_);
        }
    });
}

void SelectiveSyncBrowserController::applyChanges(std::function<void()> completion)
{
    if (auto saved = store_->save(); !saved) {
        browserControllerLog().error("Cannot save Selective Sync subscription items: " + saved.error().description());
    }
    // This callback holds the controller itself, not a weak pointer as the loads do, so the items
    // still reach the environment and the completion still runs if the owner lets go of the
    // controller meanwhile.
    store_->selectiveSyncItems([self = shared_from_this(), completion = std::move(completion)](
                                   const business::SelectiveSyncItems& items) {
        if (self->environment_.setSelectiveSyncItems) {
            self->environment_.setSelectiveSyncItems(items);
        }
        browserControllerLog().info("Selective Sync subscription items: " + describedSubscriptionItems(items));
        self->resetCaches();
        if (completion) {
            completion();
        }
    });
}

void SelectiveSyncBrowserController::discardChanges()
{
    // The store is reset first because resetCaches takes each node's present state as its new
    // initial state; the other way round, the discarded states would become the starting point.
    store_->reset();
    resetCaches();
}

// Answers whether the selection fits on the disk, with nullopt if that cannot be told. The size
// calculator works from cachedDirectoryNodes_, so the home folder has to be in that map first; if
// it is not, updateCache walks to it and the answer comes later.
void SelectiveSyncBrowserController::hasEnoughFreeDiskSpaceToApplyChanges(
    std::function<void(std::optional<bool>)> completion)
{
    // One check runs at a time: a call during a running walk returns at once and its completion is
    // not called.
    if (isCalculatingFreeSpace_) {
        return;
    }
    const auto syncRoot = environment_.syncRoot ? environment_.syncRoot() : std::nullopt;
    if (!cachedLocalRootNode_ || !syncRoot || !cachedLocalRootNode_->cachedRelativePath()) {
        completion(std::nullopt);
        return;
    }
    const auto home = environment_.homeDirectoryPath ? environment_.homeDirectoryPath() : std::nullopt;
    // Without a home path the check runs at once and skips no paths.
    if (!home) {
        completion(checkFreeDiskSpace({}));
        return;
    }
    auto pathsToSkip = selectiveSyncPathsToSkip(*cachedLocalRootNode_->cachedRelativePath());
    const auto homeKey = browserKey(*home);
    if (cachedDirectoryNodes_.contains(homeKey)) {
        completion(checkFreeDiskSpace(pathsToSkip));
        return;
    }
    isCalculatingFreeSpace_ = true;
    updateCache(*home, 0,
                [weak = weak_from_this(), homeKey, pathsToSkip = std::move(pathsToSkip),
                 completion = std::move(completion)] {
                    const auto self = weak.lock();
                    if (!self) {
                        return;
                    }
                    // The walk has listed the home folder without setting flags of its own.
                    // Marking it as loaded keeps numberOfChildren from requesting the same level
                    // again.
                    self->loadingChildrenNodes_[homeKey] = false;
                    self->loadedChildrenNodes_[homeKey] = true;
                    completion(self->checkFreeDiskSpace(pathsToSkip));
                    self->isCalculatingFreeSpace_ = false;
                });
}

std::optional<bool> SelectiveSyncBrowserController::checkFreeDiskSpace(const std::vector<std::string>& pathsToSkip)
{
    const auto syncRoot = environment_.syncRoot ? environment_.syncRoot() : std::nullopt;
    if (!cachedLocalRootNode_ || !syncRoot) {
        return std::nullopt;
    }
    // The calculator gets its own copy of the map, though the entries in it are shared with the
    // cache.
    SelectiveSyncSizeCalculator::RemoteItems remoteItems(cachedDirectoryNodes_.begin(), cachedDirectoryNodes_.end());
    const auto calculator = environment_.makeSizeCalculator
                                ? environment_.makeSizeCalculator(std::move(remoteItems), *syncRoot)
                                : SelectiveSyncSizeCalculator::make(std::move(remoteItems), *syncRoot);
    // Owns the views that the calculator walks through raw pointers, so it has to live until the
    // call returns.
    const StoreNodeView root(cachedLocalRootNode_);
    return calculator.hasEnoughFreeDiskSpace(root, pathsToSkip);
}

void SelectiveSyncBrowserController::updateSelectAllFoldersCheckbox()
{
    // With no stored root there is nothing that could be deselected, so the checkbox shows on.
    const auto root = store_->storedRootNode();
    if (!root) {
        selectAllState.set(selection::on);
        return;
    }
    const std::int16_t rootState = root->syncState();
    isUpdating.set(true);
    store_->rootNodeChildrenCount([weak = weak_from_this(), rootState](std::int64_t count) {
        const auto self = weak.lock();
        if (!self) {
            return;
        }
        self->isUpdating.set(false);
        // The statistics are read in a later turn of the main queue. The controller can go away
        // between the count and that turn, hence the second weak lock.
        platform::DispatchQueue::main()->async([weak, rootState, count] {
            const auto controller = weak.lock();
            if (!controller) {
                return;
            }
            const auto statistics = controller->store_->selectiveSyncStatistics();
            if (!statistics) {
                controller->selectAllState.set(selection::on);
                return;
            }
            const int code = controller->environment_.isAlreadyLaunched
                                 ? statistics->selectionState(rootState, count, controller->environment_.isAlreadyLaunched)
                                 : statistics->selectionState(rootState, count);
            controller->selectAllState.set(code == 1 ? selection::off : code == 4 ? selection::mixed : selection::on);
        });
    });
}

void SelectiveSyncBrowserController::reloadBrowserColumns(bool all)
{
    // Posted instead of called directly: a load started from numberOfChildren could otherwise
    // reload the view while it is still inside that call. Only the view is captured, so the reload
    // does not depend on the controller still being there.
    platform::DispatchQueue::main()->async([view = view_, all] {
        if (const auto target = view.lock()) {
            target->reloadBrowserColumns(all);
        }
    });
}

void SelectiveSyncBrowserController::updateEmptyState(const FileSystemNode::Pointer& rootNode)
{
    showsEmptyView.set(!rootNode || rootNode->children().empty());
}

// Empties the caches but leaves the nodes in the store. Entries of loadingChildrenNodes_ stay,
// since a load still running sets its own back to false when it ends.
void SelectiveSyncBrowserController::resetCaches()
{
    // Back to the root, so the next reload walks level 0 alone.
    lastSelectedPath_ = "/";
    cachedLocalRootNode_.reset();
    cachedDirectoryNodes_.clear();
    loadedChildrenNodes_.clear();
    for (const auto& node : store_->allNodes()) {
        // An uncached node counts as having no rows in numberOfChildren until registerPairs marks
        // it again. Taking the present state as the initial one makes it the base for later
        // changes, which is why hasChanges goes to false below.
        node->setIsCached(false);
        node->setInitialSyncState(node->syncState());
        node->clearSortedChildren();
    }
    hasChanges.set(false);
}

// Cache loading.

void SelectiveSyncBrowserController::cacheDirectoryNodes(const std::optional<NodePairs>& pairs)
{
    if (pairs) {
        registerPairs(this, *pairs, true);
    }
}

// Enters loaded folders into the cache and marks their nodes as cached. The controller may be
// null, as loadChildren can finish after it is gone; the nodes are then still marked. Only callers
// that pass touchesRoot may replace the cached root node.
void SelectiveSyncBrowserController::registerPairs(SelectiveSyncBrowserController* controller, const NodePairs& pairs,
                                                   bool touchesRoot)
{
    for (const auto& pair : pairs) {
        if (!pair.node || !pair.node->cachedRelativePath()) {
            continue;
        }
        const auto& path = *pair.node->cachedRelativePath();
        if (controller != nullptr) {
            // An existing entry is replaced, so the cache holds the state and the remote item of
            // the latest load.
            controller->cachedDirectoryNodes_[browserKey(path)] =
                std::make_shared<ObjCDirectoryNode>(pair.node->syncState(), lastPathComponent(path), path, pair.remote);
            if (touchesRoot && path == "/") {
                controller->cachedLocalRootNode_ = pair.node;
            }
        }
        pair.node->setIsCached(true);
    }
}

// Loads one level of the path, then calls itself for the next. For "/a/b" it lists "/" at level 0,
// "/a" at level 1 and "/a/b" at level 2; level 3 is past the three components and ends the walk.
// Each level needs the entry that the level before it registered. The completion also runs if the
// walk stops early, so it does not mean that every level was loaded.
void SelectiveSyncBrowserController::updateCache(const std::string& path, std::size_t level,
                                                 std::function<void()> completion)
{
    const auto components = browserPathComponents(path);
    if (level >= components.size()) {
        completion();
        return;
    }
    const auto items = currentSelectiveSyncItems();
    if (level == 0) {
        // The path is copied and the completion moved into the callback, which moves it on to the
        // next level; mutable allows that, and the callback is therefore good for one call.
        store_->rootNode(items, [weak = weak_from_this(), path, completion = std::move(completion)](
                                    const HierarchyResult& result) mutable {
            browserControllerLog().debug("Finished updating cache for level 0: /");
            if (!result || result.value().empty()) {
                completion();
                return;
            }
            if (const auto& root = result.value().front().node) {
                // The sorted order belongs to the earlier listing and has to be built again from
                // the new children.
                root->clearSortedChildren();
            }
            const auto self = weak.lock();
            if (!self) {
                return;
            }
            self->cacheDirectoryNodes(result.value());
            self->updateCache(path, 1, std::move(completion));
        });
        return;
    }
    const std::string folder = browserLevelPath(components, level);
    const auto entry = cachedDirectoryNodes_.find(browserKey(folder));
    // Without an entry that has a remote item there is nothing to list this folder from, as when
    // it no longer exists in the level above.
    if (entry == cachedDirectoryNodes_.end() || !entry->second->item()) {
        completion();
        return;
    }
    const auto remote = entry->second->item();
    FileSystemNode::Pointer node;
    store_->fetchNode(folder, [&node](FileSystemNode::Pointer found) { node = std::move(found); });
    if (!node) {
        completion();
        return;
    }
    node->clearSortedChildren();
    store_->selectiveSyncHierarchy(
        node, remote, items,
        [weak = weak_from_this(), path, level, folder, completion = std::move(completion)](
            const HierarchyResult& result) mutable {
            browserControllerLog().debug("Finished updating cache for level {}: {}", level, folder);
            const auto self = weak.lock();
            if (!self) {
                return;
            }
            // A failed level registers nothing, yet the walk goes on: the next level either finds
            // an entry from an earlier load or ends there.
            if (result) {
                self->cacheDirectoryNodes(result.value());
            }
            self->updateCache(path, level + 1, std::move(completion));
        });
}

void SelectiveSyncBrowserController::updateCacheForSelectedPath(std::function<void()> completion)
{
    // The callbacks of the walk hold their own copy of the path, so a click that changes
    // lastSelectedPath_ meanwhile does not redirect a walk already under way.
    updateCache(lastSelectedPath_, 0, [weak = weak_from_this(), completion = std::move(completion)] {
        if (const auto self = weak.lock()) {
            browserControllerLog().debug("Finished updating cache for parent objects and their immediate children for path " +
                               self->lastSelectedPath_);
        }
        completion();
    });
}

// Loads the root and its folders for the first column. The flag is set before the store is asked,
// so that a callback that runs at once has the last word on it.
void SelectiveSyncBrowserController::loadRootLevel()
{
    const auto rootKey = browserKey("/");
    isUpdating.set(true);
    loadingChildrenNodes_[rootKey] = true;
    store_->rootNode(currentSelectiveSyncItems(), [weak = weak_from_this(), rootKey](const HierarchyResult& result) {
        const auto self = weak.lock();
        if (!self) {
            return;
        }
        self->loadingChildrenNodes_[rootKey] = false;
        // The root stays uncached after a failure, so the next rootItem call tries again.
        if (!result) {
            if (self->viewVisible_) {
                self->presentError(result.error());
            }
            self->isUpdating.set(false);
            return;
        }
        // The pairs are registered before the delegate and the view hear of the load, since both
        // may ask for the root item straight away.
        registerPairs(self.get(), result.value(), true);
        if (const auto delegate = self->delegate_.lock()) {
            delegate->selectiveSyncBrowserControllerDidLoadRootNode(*self);
        }
        self->reloadBrowserColumns(false);
        self->updateSelectAllFoldersCheckbox();
        self->isUpdating.set(false);
    });
}

// Loads the children of one folder for numberOfChildren. It shares the loading flag with
// rootItem's load, but under the folder's own key, so several folders can load side by side.
void SelectiveSyncBrowserController::loadChildren(const FileSystemNode::Pointer& node,
                                                  const std::shared_ptr<RemoteHierarchyNode>& remoteNode,
                                                  const RemotePath& key)
{
    isUpdating.set(true);
    loadingChildrenNodes_[key] = true;
    store_->selectiveSyncHierarchy(
        node, remoteNode, currentSelectiveSyncItems(),
        [weak = weak_from_this(), key, present = environment_.presentError](const HierarchyResult& result) {
            const auto self = weak.lock();
            if (self) {
                self->loadingChildrenNodes_[key] = false;
            }
            if (!result) {
                // Shown whether the view is visible or not.
                if (present) {
                    present(result.error());
                }
            } else {
                registerPairs(self.get(), result.value(), false);
            }
            if (!self) {
                return;
            }
            // Set after a failure too; otherwise the reload below would make numberOfChildren ask
            // for the same folder again, and a lasting error would repeat without end.
            self->loadedChildrenNodes_[key] = true;
            self->reloadBrowserColumns(false);
            self->isUpdating.set(false);
        });
}

} // namespace korvana::app
