#pragma once

#include <KorvanaAppCore/SelectiveSyncStatistics.h>

#include <KorvanaAppCore/FileSystemNode.h>

#include <KorvanaBusiness/SelectiveSyncItem.h>

#include <KorvanaCommon/Result.h>

#include <KorvanaPlatform/sqlite/DatabaseError.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korvana::platform {
class DatabasePool;
}

namespace korvana::business {
class BusinessFacade;
}

namespace korvana::app {

class AppError;
class RemoteHierarchyNode;
struct HierarchyNodePair;

/// Why a selective-sync operation found nothing to work on.
enum class SelectiveSyncError { unknownLocalNode, unknownRemoteNode };

/// The selective-sync node store: the tree of `FileSystemNode`s in memory
/// over the SQLite file "Model.sqlite" (table "FileSystemNode", one row per
/// node with its parent's row in "parent_id").
///
/// The whole tree is read when the store opens. Lookups, counts and walks
/// work on the tree in memory, so they see nodes inserted and changes made
/// since the last save; `save()` writes every change in one transaction and
/// `reset()` forgets the unsaved ones. A batch delete works on the file
/// instead: it removes the stored rows it matches and the nodes loaded from
/// them, and leaves nodes inserted since the last save alone.
///
/// Threads: the store and its nodes are owned by the main queue. Every call
/// is made on the main thread (checked in debug builds); there is no lock.
///
/// A file that cannot be read as a store (corrupt, not a database) is
/// reported through the load-error handler, moved aside as
/// "Model.sqlite.corrupt" with its "-wal" and "-shm" files, and the store
/// starts empty; the next merge of the selection builds the tree again.
class StoreController : public std::enable_shared_from_this<StoreController> {
    struct PrivateTag {};

public:
    using Pointer = FileSystemNode::Pointer;
    using LoadErrorHandler = std::function<void(const platform::DatabaseError&)>;
    using RemotePointer = std::shared_ptr<RemoteHierarchyNode>;
    using RemoteChildren = std::vector<RemotePointer>;
    /// Node pairs of one level (`SelectiveSyncHierarchy.h`) or the failure.
    using HierarchyCompletion = std::function<void(const common::Result<std::vector<HierarchyNodePair>, AppError>&)>;
    /// The signed-in user's remote root, or none.
    using RootDirectoryProvider = std::function<RemotePointer()>;

    static constexpr std::string_view storeFileName = "Model.sqlite";
    static constexpr std::string_view corruptSuffix = ".corrupt";
    static constexpr std::string_view rootPath = "/";

    /// `$XDG_DATA_HOME/korvana/<appBundleIdentifier>/Model.sqlite` (an
    /// absolute `XDG_DATA_HOME` only, else `~/.local/share`).
    static std::filesystem::path defaultStorePath(std::string_view appBundleIdentifier);

    /// The store over the file at `path` (its folder is created, 0700; the
    /// file is 0600). Never fails: see the class comment for a bad file; when
    /// not even a new file can be made the store lives in memory only and
    /// every save fails.
    static std::shared_ptr<StoreController> open(std::filesystem::path path, LoadErrorHandler onLoadError = {});

    /// The store of the process, over `defaultStorePath` of the application's
    /// bundle identifier, opened on first use; `onLoadError` counts only then.
    /// Its remote root is that of the user signed in to the program's
    /// business facade (`BusinessFacadeHolder::shared()`).
    static StoreController& shared(LoadErrorHandler onLoadError = {});

    StoreController(PrivateTag, std::filesystem::path path);
    ~StoreController();
    StoreController(const StoreController&) = delete;
    StoreController& operator=(const StoreController&) = delete;

    /// The file; the factory reset deletes it and the error report copies it.
    const std::filesystem::path& storePath() const noexcept { return path_; }
    /// Forgets every node, deletes the file with its "-wal" and "-shm" files
    /// and starts again on a new, empty file. False when a file could not be
    /// removed.
    bool deleteStore();

    // Object-graph operations.

    /// A new node of this store with the stored defaults (not yet saved).
    Pointer insertNode();
    /// Marks the node deleted: lookups no longer find it and it leaves its
    /// parent at once; its descendants still linked to it when the store
    /// saves are deleted with it.
    void deleteObject(const Pointer& node);
    /// Whether anything was inserted, changed or deleted since the last save.
    bool hasChanges() const noexcept;
    /// Writes every change in one transaction; on failure nothing is written
    /// and the changes stay unsaved.
    std::expected<void, platform::DatabaseError> save();
    /// Forgets every unsaved change and every node handed out: the tree is
    /// read again from the file.
    void reset();

    /// Deletes the stored rows (all of them, or those whose path is not in
    /// `keptPaths`) in the file, and the nodes loaded from them, which leave
    /// their parents; nodes inserted since the last save are not touched.
    std::expected<void, platform::DatabaseError> batchDeleteStoredNodes(
        const std::optional<std::vector<std::string>>& keptPaths = std::nullopt);

    /// Every node of the tree, stored or inserted, not deleted.
    std::vector<Pointer> allNodes() const;

    // Selective-sync operations.

    /// The first node with exactly this path; none (logged) when there is none.
    void fetchNode(std::string_view relativePath, const std::function<void(Pointer)>& completion);
    void nodeForRelativePath(std::string_view relativePath, const std::function<void(Pointer)>& completion);
    Pointer storedRootNode() const;
    std::optional<SelectiveSyncStatistics> selectiveSyncStatistics() const;
    /// True when a node with a baseline has a state other than its baseline.
    bool hasSelectionChanges() const;
    void resetStore();
    /// Deletes every stored node (and saves); failures are logged.
    void resetSelectiveSyncItems();
    static std::int64_t childCount(const FileSystemNode& node, std::int16_t syncState);
    /// Recomputes the ancestors' states: a parent becomes 1 when all its
    /// children are 1, else -1; the root always becomes -1.
    static void updateParentSyncStates(const FileSystemNode& node);
    /// Copies the node's state down its subtree (0 below a node in -1).
    static void updateChildSyncStates(const FileSystemNode& node);

    // Repairs of the tree after a listing (unsaved until the next save).

    /// Deletes the first node with exactly this path.
    std::expected<void, SelectiveSyncError> deleteNode(std::string_view relativePath);
    /// Inserts one node with the path, remote identifier and parent and hands
    /// it to `completion` before returning. A node other than the root needs
    /// a parent with a path or in a store: without one the completion gets
    /// none (logged).
    void createNodeForPath(std::string_view path, std::optional<std::string> remoteIdentifier, const Pointer& parent,
                           const std::function<void(Pointer)>& completion);
    /// Several nodes of one path: those whose path has exactly the bytes of
    /// `path` take the state (and baseline) of the first node not in state 0
    /// (0 without one), its remote identifier and its children; those
    /// written in another Unicode normalisation are deleted.
    void mergeDuplicatedNodes(const std::vector<Pointer>& nodes, std::string_view path);

    // The selection as the engine's subscriptions, and back.

    /// The subscriptions the tree stands for: the root's item first ("/",
    /// recursive when every child of the root is on), then, when it is not
    /// recursive, the items below it depth first (a node on gives a
    /// recursive item, a mixed one a non-recursive item followed by those
    /// below it, any other state nothing for its whole subtree). Saves the
    /// store (a failure is ignored). Empty without a root node. The
    /// completion has run when the call returns.
    void selectiveSyncItems(const std::function<void(const business::SelectiveSyncItems&)>& completion);
    business::SelectiveSyncItem rootDirectorySelectiveSyncItem(const FileSystemNode& rootNode);
    /// The items below `node`, depth first, siblings in the children's order.
    business::SelectiveSyncItems selectiveSyncItems(const FileSystemNode& node);
    /// Writes subscriptions into the tree: every item's node (found, or
    /// created with its missing ancestors) is on (recursive) or mixed; then
    /// every stored node that is neither an item's nor an ancestor of one is
    /// deleted and the store saved. No list: the completion runs at once and
    /// nothing changes; else it runs later on the main queue. Items whose
    /// path is not a clean absolute path are skipped (logged).
    void merge(const std::optional<business::SelectiveSyncItems>& items, std::function<void()> completion);
    /// Deletes every stored node whose path is neither an item's path nor
    /// the path of an ancestor of one, then saves; nodes inserted since the
    /// last save stay.
    void removeOrphanedSelectiveSyncItems(const business::SelectiveSyncItems& modifiedItems);
    /// Inserts a node for the path with the identifier, and first any
    /// missing ancestors (no identifier, stored defaults).
    Pointer createNode(std::string_view path, const std::optional<std::string>& remoteIdentifier);
    /// The node's parent; else the node of its parent path; else a new node
    /// for the parent path in state -1 (baseline -1). None for the root or a
    /// node without a path.
    Pointer resolveParent(const FileSystemNode& node);
    /// The node of the path's parent folder, or none.
    Pointer parentNode(std::string_view path);

    // The tree from remote listings (`SelectiveSyncHierarchy.h` holds the
    // remote side). Every completion runs once, on the main queue, after the
    // call has returned.

    /// Where `currentRootDirectory()` reads the signed-in user's remote root.
    void setRootDirectoryProvider(RootDirectoryProvider provider);
    /// The provider of the program: the remote root of whoever is signed in
    /// to `facade`, read at every use; none once the facade is gone.
    void followSignedInUser(std::weak_ptr<business::BusinessFacade> facade);
    /// The signed-in user's remote root; none without a provider or a user.
    RemotePointer currentRootDirectory() const;
    /// Finds or creates the node of the remote root, lists its sub-folders
    /// and completes with the root pair first, then its visible children in
    /// listing order. Fails with `StoreError::invalidRootNode` when there is
    /// no remote root (or it has no path) or its node cannot be created, and
    /// with the listing's error.
    void rootNode(const business::SelectiveSyncItems& selectiveSyncItems, HierarchyCompletion completion);
    /// Lists one level below `remoteNode`, brings the children of `node` in
    /// line with it (new nodes start by `initialChildSyncState`; existing
    /// ones keep their state and take it as their baseline; duplicates are
    /// repaired and vanished children deleted, but only when the listing
    /// held a children array) and completes with the pairs of the visible
    /// children. A store gone meanwhile completes nothing.
    void selectiveSyncHierarchy(const Pointer& node, const RemotePointer& remoteNode,
                                const business::SelectiveSyncItems& selectiveSyncItems, HierarchyCompletion completion);
    /// Finds or creates one node below `parent` per visible child, in the
    /// children's order; the new nodes are written to the file at once, the
    /// rest of the store's unsaved edits stay unsaved. Completes later on the
    /// main queue, each node's baseline set to its state.
    void createChildNodesIfNeededInBackground(const RemoteChildren& children, const Pointer& parent,
                                              const business::SelectiveSyncItems& selectiveSyncItems,
                                              std::function<void(std::vector<HierarchyNodePair>)> completion);
    /// Repairs children of `parent` that share a path (while the listing has
    /// fewer entries than `parent` has children).
    void cleanupDuplicatedNodes(const RemoteChildren& apiChildren, const Pointer& parent);
    /// Deletes the children of `parent` without a visible listed counterpart
    /// (all of them when nothing listed is visible).
    void removeVanishedNodes(const RemoteChildren& apiChildren, const Pointer& parent);
    /// The number of visible sub-folders of the remote root; 0 without a
    /// root or when the listing fails.
    void rootNodeChildrenCount(std::function<void(std::int64_t)> completion);

private:
    friend class FileSystemNode;

    void loadFromFile(const LoadErrorHandler& onLoadError);
    void openFreshFile();
    void loadRows();
    void registerNode(const Pointer& node);
    void unregisterNode(FileSystemNode* node);
    void indexPath(FileSystemNode* node);
    void unindexPath(FileSystemNode* node);
    /// Unlinks every node this store knows of (so no chain of nodes owns the
    /// next one) and forgets them.
    void forgetAllNodes();
    void nodePathChanging(FileSystemNode* node, const std::optional<std::string>& newPath);
    void nodeChanged(FileSystemNode* node);
    /// The first node with exactly this path, without a log line; none.
    Pointer firstNodeWithPath(std::string_view path) const;
    /// Writes the given inserted nodes, and the inserted ancestors they hang
    /// from, and nothing else; other unsaved changes stay unsaved.
    /// One transaction: deletes the rows of `doomed`, inserts `inserted`
    /// (numbered in the order they were made), updates `updated`.
    std::expected<void, platform::DatabaseError> writeRows(const std::vector<Pointer>& doomed,
                                                           std::vector<FileSystemNode*> inserted,
                                                           const std::vector<FileSystemNode*>& updated);
    std::expected<void, platform::DatabaseError> saveInsertedNodes(const std::vector<Pointer>& nodes);

    std::filesystem::path path_;
    std::shared_ptr<platform::DatabasePool> pool_;
    std::unordered_map<FileSystemNode*, Pointer> registered_;
    /// Nodes of each path, the stored ones in row order first.
    std::unordered_map<std::string, std::vector<FileSystemNode*>> pathIndex_;
    /// Stored nodes deleted since the last save.
    std::vector<Pointer> deleted_;
    /// Nodes removed by a batch delete, still linked until the next save.
    std::vector<Pointer> removed_;
    std::uint64_t nextInsertSequence_ = 0;
    RootDirectoryProvider rootDirectoryProvider_;
    /// The list of the last subscription derivation.
    business::SelectiveSyncItems syncItems_;
};

} // namespace korvana::app
