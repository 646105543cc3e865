#pragma once

#include <KorvanaAppCore/FileSystemNode.h>
#include <KorvanaAppCore/ObjCDirectoryNode.h>
#include <KorvanaAppCore/Observable.h>
#include <KorvanaAppCore/SharedTypes.h>

#include <KorvanaBusiness/SelectiveSyncItem.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace korvana::business {
class BusinessFacade;
}
namespace korvana::settings {
class SettingsManagerProtocol;
}

namespace korvana::app {

class AppError;
class ReachabilityController;
class RemoteHierarchyNode;
class StoreController;
struct HierarchyNodePair;
class SelectiveSyncBrowserController;

/// What one row of a browser column holds: a stored folder node, a row that
/// is still loading (never selectable, always a leaf), or a placeholder the
/// browser shows until the level it stands for has been asked for.
struct BrowserItem {
    enum class Kind { node, loading, placeholder };

    Kind kind = Kind::placeholder;
    FileSystemNode::Pointer node;

    static BrowserItem of(FileSystemNode::Pointer node) { return {Kind::node, std::move(node)}; }
    static BrowserItem loading() { return {Kind::loading, nullptr}; }
    static BrowserItem placeholder() { return {Kind::placeholder, nullptr}; }

    bool isNode() const noexcept { return kind == Kind::node && node != nullptr; }
    bool isLoading() const noexcept { return kind == Kind::loading; }
};

/// The toolkit's side of the browser: column reloads and the one alert the
/// browser shows itself. Held weakly; every call comes on the main thread.
class SelectiveSyncBrowserView {
public:
    virtual ~SelectiveSyncBrowserView();

    /// The columns show the controller's answers again: every column from
    /// the first to the last when `all`, else the last two. Called from the
    /// main queue after the reload was asked for.
    virtual void reloadBrowserColumns(bool all) = 0;
    /// The first column is asked for again (and with it everything right of
    /// it): after a reset, and when offline.
    virtual void loadColumnZero() = 0;
    /// The rows of the columns 0 to `clickedColumn` show their new states,
    /// after a checkbox click.
    virtual void reloadColumnsAfterCheckboxClick(int clickedColumn) = 0;
    /// The no-connection alert, after a refresh while offline.
    virtual void presentNoConnectionAlert() = 0;
};

/// Told when the root level has loaded (the onboarding page).
class SelectiveSyncBrowserControllerDelegate {
public:
    virtual ~SelectiveSyncBrowserControllerDelegate();
    virtual void selectiveSyncBrowserControllerDidLoadRootNode(SelectiveSyncBrowserController& controller) = 0;
};

/// What the browser reads from the rest of the application. Every function
/// may be left empty; an empty one answers as the comment says.
struct SelectiveSyncBrowserEnvironment {
    /// Whether the device is online (empty: online).
    std::function<bool()> isConnected;
    /// The business sync facade's selective-sync items (empty: none, or no
    /// sync facade).
    std::function<business::SelectiveSyncItems()> selectiveSyncItems;
    /// Hands the items to the business sync facade; false when there is no
    /// sync facade (empty: false).
    std::function<bool(const business::SelectiveSyncItems&)> setSelectiveSyncItems;
    /// The setting `syncRoot`: the folder that holds the sync folder (empty:
    /// none).
    std::function<std::optional<std::filesystem::path>()> syncRoot;
    /// The signed-in user's home folder path on the server ("/users/anna";
    /// empty: none).
    std::function<std::optional<std::string>()> homeDirectoryPath;
    /// The setting `isAlreadyLaunched`, read by the select-all rule when the
    /// store counts no node (empty: the settings').
    std::function<bool()> isAlreadyLaunched;
    /// Presents an error of a load to the user (empty: logged only).
    std::function<void(const AppError&)> presentError;
    /// The free-space check over the cached remote folders and the sync root
    /// (empty: the file system's, `SelectiveSyncSizeCalculator::make`).
    std::function<SelectiveSyncSizeCalculator(SelectiveSyncSizeCalculator::RemoteItems, std::filesystem::path)>
        makeSizeCalculator;
};

/// The program's environment: the items of the business facade's sync
/// facade, read and written afresh on each use; the signed-in user's home
/// folder; the settings' `syncRoot` and `isAlreadyLaunched`; the online
/// state of `reachability` (online without one); errors to `presentError`.
SelectiveSyncBrowserEnvironment selectiveSyncBrowserEnvironment(
    std::shared_ptr<business::BusinessFacade> facade, std::shared_ptr<settings::SettingsManagerProtocol> settings,
    std::shared_ptr<ReachabilityController> reachability, std::function<void(const AppError&)> presentError);

/// The folder browser's logic, free of any toolkit: it answers a column
/// view's data-source questions from the selective-sync store, loads levels
/// from the server as the view asks for them, cycles the checkboxes, sets
/// everything on or off, and applies or drops the edits.
///
/// The cache (`cachedDirectoryNodes`) holds one row model per folder listed
/// since the last reset, keyed by path; levels are loaded on demand through
/// the store's listing operations. Nothing reaches the sync engine before
/// `applyChanges`.
///
/// Threads: everything runs on the main thread; completions of the store and
/// of the listings arrive there. Completions of loads, walks and counts hold
/// the controller weakly and do nothing once it is gone.
class SelectiveSyncBrowserController final : public std::enable_shared_from_this<SelectiveSyncBrowserController> {
    struct PrivateTag {};

public:
    using NodePairs = std::vector<HierarchyNodePair>;
    using DirectoryNodes = std::unordered_map<RemotePath, std::shared_ptr<ObjCDirectoryNode>>;
    using Flags = std::unordered_map<RemotePath, bool>;

    static std::shared_ptr<SelectiveSyncBrowserController> make(std::shared_ptr<StoreController> store,
                                                                SelectiveSyncBrowserEnvironment environment);
    SelectiveSyncBrowserController(PrivateTag, std::shared_ptr<StoreController> store,
                                   SelectiveSyncBrowserEnvironment environment);
    ~SelectiveSyncBrowserController();
    SelectiveSyncBrowserController(const SelectiveSyncBrowserController&) = delete;
    SelectiveSyncBrowserController& operator=(const SelectiveSyncBrowserController&) = delete;

    void setView(std::weak_ptr<SelectiveSyncBrowserView> view) { view_ = std::move(view); }
    void setDelegate(std::weak_ptr<SelectiveSyncBrowserControllerDelegate> delegate) { delegate_ = std::move(delegate); }

    /// The store holds selection changes not yet applied.
    Observable<bool> hasChanges{false};
    /// A level or the top-level count is loading.
    Observable<bool> isUpdating{false};
    /// The select-all checkbox: 1 on, 0 off, -1 mixed.
    Observable<int> selectAllState{selection::on};
    /// Whether the empty view shows in place of the columns (the root has no
    /// folders).
    Observable<bool> showsEmptyView{false};

    // The column view's data source.

    /// The first column's item: none while offline.
    std::optional<BrowserItem> rootItem();
    /// Rows below `item`; may start loading that folder's children.
    std::int64_t numberOfChildren(const BrowserItem& item);
    BrowserItem child(std::int64_t index, const BrowserItem& item);
    bool isLeafItem(const BrowserItem& item) const;
    /// The row model a cell draws; none for a placeholder or loading row.
    std::optional<ObjCDirectoryNode> objectValue(const BrowserItem& item) const;
    /// Loading rows cannot be selected.
    static bool canSelect(const BrowserItem& item) noexcept { return !item.isLoading(); }

    // Actions of the view.

    /// A mouse-up landed in the checkbox of `row` (none: in no checkbox). The
    /// browser's click (`doClick`) that follows toggles it.
    void didClickCheckbox(std::optional<ObjCDirectoryNode> row);
    /// The browser's click on a row of `clickedColumn` (-1: no row); moves
    /// `lastSelectedPath` below the selected folder and toggles a checkbox
    /// clicked just before.
    void doClick(const std::optional<ObjCDirectoryNode>& selectedRow, int clickedColumn);
    /// The select-all checkbox was clicked and now shows `buttonState` (1,
    /// 0 or -1); every node becomes on or off. Returns the state the checkbox
    /// is to show (mixed turns on).
    int toggleSelectAllFolders(int buttonState);
    /// The refresh button.
    void refreshSelectiveSyncBrowser();
    /// The connectivity changed; back online reloads.
    void reachabilityChanged(bool connected);
    void viewDidAppear();
    void viewDidDisappear();

    // Operations for the sheet and the onboarding page.

    /// Refreshes the cache along `lastSelectedPath`, then the select-all
    /// checkbox, the columns and the empty view.
    void reloadBrowser();
    /// Saves the store, hands the selection to the sync facade and resets
    /// the caches.
    void applyChanges(std::function<void()> completion);
    /// Drops the unsaved edits and resets the caches.
    void discardChanges();
    /// Whether the volume of the sync folder has room for the edited choice:
    /// true, false, or none when that cannot be told. Does nothing (and never
    /// completes) while an earlier call still waits for the cache.
    void hasEnoughFreeDiskSpaceToApplyChanges(std::function<void(std::optional<bool>)> completion);
    void updateSelectAllFoldersCheckbox();
    /// Asks the view to reload columns, from the main queue.
    void reloadBrowserColumns(bool all);
    void updateEmptyState(const FileSystemNode::Pointer& rootNode);
    /// Empties the caches and takes the current selection as the baseline.
    void resetCaches();

    // Cache loading.

    /// Refreshes the folders along `path` from `level` to the path's depth,
    /// one level after the other, then completes (not when the controller is
    /// gone by then).
    void updateCache(const std::string& path, std::size_t level, std::function<void()> completion);
    void updateCacheForSelectedPath(std::function<void()> completion);
    void loadRootLevel();
    void loadChildren(const FileSystemNode::Pointer& node, const std::shared_ptr<RemoteHierarchyNode>& remoteNode,
                      const RemotePath& key);
    void cacheDirectoryNodes(const std::optional<NodePairs>& pairs);

    // State, for the view and for tests.

    const std::string& lastSelectedPath() const noexcept { return lastSelectedPath_; }
    const FileSystemNode::Pointer& cachedLocalRootNode() const noexcept { return cachedLocalRootNode_; }
    const DirectoryNodes& cachedDirectoryNodes() const noexcept { return cachedDirectoryNodes_; }
    const Flags& loadingChildrenNodes() const noexcept { return loadingChildrenNodes_; }
    const Flags& loadedChildrenNodes() const noexcept { return loadedChildrenNodes_; }
    bool viewVisible() const noexcept { return viewVisible_; }
    bool isCalculatingFreeSpace() const noexcept { return isCalculatingFreeSpace_; }
    StoreController& store() const noexcept { return *store_; }

private:
    bool isConnected() const;
    business::SelectiveSyncItems currentSelectiveSyncItems() const;
    void presentError(const AppError& error) const;
    void updateLastSelectedPath(const std::optional<ObjCDirectoryNode>& selectedRow);
    void toggleCheckbox(const FileSystemNode::Pointer& node, ObjCDirectoryNode row, int clickedColumn);
    /// Marks the pairs' nodes cached and, while `controller` exists, puts
    /// their row models in its cache (and the root, when `touchesRoot`).
    static void registerPairs(SelectiveSyncBrowserController* controller, const NodePairs& pairs, bool touchesRoot);
    std::optional<bool> checkFreeDiskSpace(const std::vector<std::string>& pathsToSkip);
    static bool flag(const Flags& flags, const RemotePath& key);

    std::shared_ptr<StoreController> store_;
    SelectiveSyncBrowserEnvironment environment_;
    std::weak_ptr<SelectiveSyncBrowserView> view_;
    std::weak_ptr<SelectiveSyncBrowserControllerDelegate> delegate_;

    FileSystemNode::Pointer cachedLocalRootNode_;
    DirectoryNodes cachedDirectoryNodes_;
    Flags loadingChildrenNodes_;
    Flags loadedChildrenNodes_;
    std::string lastSelectedPath_ = "/";
    std::optional<ObjCDirectoryNode> checkboxClickedRow_;
    bool viewVisible_ = false;
    bool isCalculatingFreeSpace_ = false;
};

} // namespace korvana::app
