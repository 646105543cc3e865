#pragma once

#include <KorvanaAppCore/AppError.h>
#include <KorvanaAppCore/FileSystemNode.h>
#include <KorvanaAppCore/SelectiveSyncSizeCheck.h>

#include <KorvanaBusiness/BusinessError.h>
#include <KorvanaBusiness/SelectiveSyncItem.h>

#include <KorvanaCommon/Cancelable.h>
#include <KorvanaCommon/Result.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korvana::business {
class BusinessFacade;
class DirectoryHierarchyNode;
class SelectiveSyncFolderNode;
} // namespace korvana::business

namespace korvana::app {

/// A remote folder as the selective-sync store and browser read it: its
/// place, its permissions and its sub-folders as the last listing found
/// them. Lives on the main queue: read it, and list it, on the main thread.
class RemoteHierarchyNode : public SelectiveSyncSizeCalculatorRemoteItem {
public:
    using Pointer = std::shared_ptr<RemoteHierarchyNode>;
    using Children = std::vector<Pointer>;
    using ListingCompletion = std::function<void(common::Result<Pointer, business::BusinessError>)>;

    ~RemoteHierarchyNode() override;

    /// The folder's path in the user's storage, beginning with "/" ("/" is
    /// the root), already decoded; none when unknown.
    virtual std::optional<std::string> path() const = 0;
    /// The remote folder's identifier.
    virtual std::string identifier() const = 0;
    /// The folder's full name (name and extension).
    virtual std::string fullName() const = 0;
    /// Whether the user may write into the folder.
    virtual bool isWritable() const = 0;
    /// The sub-folders found by the last listing; none before one succeeded.
    virtual std::optional<Children> children() const = 0;
    /// True when the last listing found at least one sub-folder.
    bool hasChildren() const;
    /// Lists the sub-folders `levels` levels deep and completes once, on the
    /// main queue, with this folder (its `children` filled) or the error.
    /// With `excludeUnencryptableChildren`, folders that cannot be encrypted
    /// are left out. Cancelling the handle fails the listing.
    virtual std::shared_ptr<common::Cancelable> directoryHierarchy(std::size_t levels,
                                                                   bool excludeUnencryptableChildren,
                                                                   ListingCompletion completion) = 0;
    /// For log lines.
    virtual std::string description() const;
};

/// One level of the browser: a stored node with the remote folder it stands
/// for.
struct HierarchyNodePair {
    FileSystemNode::Pointer node;
    RemoteHierarchyNode::Pointer remote;
};

using HierarchyNodePairs = std::vector<HierarchyNodePair>;
using HierarchyResult = common::Result<HierarchyNodePairs, AppError>;

/// Whether the browser shows, stores and counts a listed sub-folder: a
/// writable one, one named "root" or "users" (exactly), or one whose path
/// has no components. Read-only folders of other names never show.
bool isVisibleHierarchyChild(const RemoteHierarchyNode& child);

/// Whether `path` is "/" or "/" followed by components separated by "/",
/// none of them empty, "." or "..", and no NUL: a path a node may hold.
bool isWellFormedNodePath(std::string_view path);
/// The path without its last component ("/" for a top-level folder).
std::string parentNodePath(std::string_view path);

/// The state a new child node starts in: its parent's when that is 1 or 0;
/// below a mixed parent, 1 or -1 as the subscription that names the child
/// says (recursive or not), where one naming its remote identifier beats one
/// naming its path; 0 without one.
std::int16_t initialChildSyncState(std::int16_t parentSyncState, const std::string& remoteIdentifier,
                                   const std::string& path, const business::SelectiveSyncItems& items);

/// The business layer's listing of a remote folder as a `RemoteHierarchyNode`.
/// The same listed sub-folder always reads as the same child object.
class FolderNodeHierarchy final : public RemoteHierarchyNode,
                                  public std::enable_shared_from_this<FolderNodeHierarchy> {
    struct PrivateTag {};

public:
    static std::shared_ptr<FolderNodeHierarchy> make(std::shared_ptr<business::SelectiveSyncFolderNode> folder);

    FolderNodeHierarchy(PrivateTag, std::shared_ptr<business::SelectiveSyncFolderNode> folder);
    ~FolderNodeHierarchy() override;

    const std::shared_ptr<business::SelectiveSyncFolderNode>& folder() const noexcept { return folder_; }

    std::optional<std::string> path() const override;
    std::string identifier() const override;
    std::string fullName() const override;
    bool isWritable() const override;
    std::optional<std::int64_t> remoteFolderSize() const override;
    std::optional<Children> children() const override;
    std::shared_ptr<common::Cancelable> directoryHierarchy(std::size_t levels, bool excludeUnencryptableChildren,
                                                           ListingCompletion completion) override;
    std::string description() const override;

private:
    std::shared_ptr<business::SelectiveSyncFolderNode> folder_;
    /// The wrapper of each listed sub-folder, kept for the same object.
    mutable std::unordered_map<const business::DirectoryHierarchyNode*, std::shared_ptr<FolderNodeHierarchy>> wrapped_;
};

/// The remote root of the facade's signed-in user as the selective-sync
/// store lists it; none when nobody is signed in or the facade cannot list.
RemoteHierarchyNode::Pointer signedInUserRootDirectory(const business::BusinessFacade& facade);

} // namespace korvana::app
