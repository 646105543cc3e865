#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvana::app {

class StoreController;

/// One remote folder of the selective-sync choice: a node of the tree that
/// `StoreController` keeps in memory and writes to its file on `save()`.
///
/// Selection states (`syncState`): 1 = the folder and its whole subtree are
/// synced, 0 = not synced, -1 = mixed (the folder itself, its sub-folders as
/// their own states say). `initialSyncState` is the baseline the browser
/// compares against; -2 means that no baseline was taken.
///
/// A node belongs to the main queue, as its store does: it is read and
/// changed on the main thread only. Every setter marks the node changed in
/// its store; nothing reaches the file before the store saves.
class FileSystemNode : public std::enable_shared_from_this<FileSystemNode> {
    struct PrivateTag {};

public:
    using Pointer = std::shared_ptr<FileSystemNode>;

    /// Stored defaults of a node inserted without values.
    static constexpr std::int16_t defaultSyncState = 0;
    static constexpr std::int16_t noBaseline = -2;

    explicit FileSystemNode(PrivateTag) {}
    FileSystemNode(const FileSystemNode&) = delete;
    FileSystemNode& operator=(const FileSystemNode&) = delete;

    const std::optional<std::vector<std::uint8_t>>& bookmarkData() const noexcept { return bookmarkData_; }
    void setBookmarkData(std::optional<std::vector<std::uint8_t>> data);

    /// The folder's path relative to the sync root, beginning with "/"; "/"
    /// is the root.
    const std::optional<std::string>& cachedRelativePath() const noexcept { return cachedRelativePath_; }
    void setCachedRelativePath(std::optional<std::string> path);

    std::int16_t initialSyncState() const noexcept { return initialSyncState_; }
    void setInitialSyncState(std::int16_t state);

    bool isCached() const noexcept { return isCached_; }
    void setIsCached(bool cached);

    std::int16_t syncState() const noexcept { return syncState_; }
    void setSyncState(std::int16_t state);

    const std::optional<std::string>& remoteIdentifier() const noexcept { return remoteIdentifier_; }
    void setRemoteIdentifier(std::optional<std::string> identifier);

    Pointer parent() const { return parent_.lock(); }
    /// Sets the parent and keeps the inverse: the node leaves the old
    /// parent's children and joins the new parent's. Refused (false, nothing
    /// changes) when `parent` is this node or one of its descendants, or
    /// belongs to another store.
    bool setParent(const Pointer& parent);

    /// The sub-folders, in the order they joined (an unordered set: callers
    /// must not rely on the order).
    const std::vector<Pointer>& children() const noexcept { return children_; }

    /// The children sorted by path, case-insensitively, computed on the first
    /// read after a clearing and then kept as it is: later changes of
    /// `children` do not show until `clearSortedChildren()`. Children without
    /// a path come last, in the children's order.
    const std::vector<Pointer>& sortedChildren();
    void clearSortedChildren() noexcept { sortedChildren_.reset(); }

    /// The store the node lives in; none once it has been deleted, removed
    /// by a batch delete or forgotten by a reset.
    StoreController* store() const noexcept { return store_; }
    /// The node's row in the store's file; none before its first save.
    std::optional<std::int64_t> storedIdentifier() const noexcept { return storedIdentifier_; }
    bool isInserted() const noexcept { return store_ != nullptr && !storedIdentifier_; }
    bool isUpdated() const noexcept { return isUpdated_; }
    bool isDeleted() const noexcept { return isDeleted_; }
    bool hasChanges() const noexcept { return isInserted() || isUpdated_ || isDeleted_; }

private:
    friend class StoreController;
    static Pointer make() { return std::make_shared<FileSystemNode>(PrivateTag{}); }
    void markUpdated() noexcept;
    /// Removes `child` from `children_` (and from nothing else).
    void removeChild(const FileSystemNode* child) noexcept;

    std::optional<std::vector<std::uint8_t>> bookmarkData_;
    std::optional<std::string> cachedRelativePath_;
    std::int16_t initialSyncState_ = noBaseline;
    bool isCached_ = false;
    std::int16_t syncState_ = defaultSyncState;
    std::optional<std::string> remoteIdentifier_;
    std::weak_ptr<FileSystemNode> parent_;
    std::vector<Pointer> children_;
    std::optional<std::vector<Pointer>> sortedChildren_;

    StoreController* store_ = nullptr;
    std::optional<std::int64_t> storedIdentifier_;
    /// Order of insertion, so that new rows are numbered as they were made.
    std::uint64_t insertSequence_ = 0;
    bool isUpdated_ = false;
    bool isDeleted_ = false;
};

} // namespace korvana::app
