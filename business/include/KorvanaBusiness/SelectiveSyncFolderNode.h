#pragma once

#include <KorvanaBusiness/BusinessError.h>
#include <KorvanaBusiness/DirectoryHierarchy.h>
#include <KorvanaBusiness/DirectoryHierarchyNode.h>

#include <KorvanaCommon/Cancelable.h>
#include <KorvanaCommon/Result.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace korvana::business {

class ComponentProvider;
class KorvanaDirectory;
struct ItemContext;

/// One folder of the account's remote storage as the selective-sync folder
/// picker shows it: a `DirectoryHierarchyNode` over a listed directory. Its
/// sub-folders are absent until a walk (`directoryHierarchy`) has listed
/// them from the server; the picker lays the three-state marks of
/// `DirectoryHierarchyStateNode` over what is loaded.
///
/// The node refers to the account's sync facade weakly: a tree that outlives
/// the sync set-up reads as having no facade. Members are safe to call from
/// any thread; completions run on the main queue.
class SelectiveSyncFolderNode final : public DirectoryHierarchyNode,
                                      public HierarchyWalkNode,
                                      public std::enable_shared_from_this<SelectiveSyncFolderNode> {
    struct PrivateTag {};

public:
    using Pointer = std::shared_ptr<SelectiveSyncFolderNode>;
    using Children = std::vector<std::shared_ptr<DirectoryHierarchyNode>>;
    using HierarchyCompletion = std::function<void(common::Result<Pointer, BusinessError>)>;

    /// The node of `directory`, whose tree reads the choice of `syncFacade`.
    static Pointer make(std::shared_ptr<KorvanaDirectory> directory, std::weak_ptr<BusinessSyncFacade> syncFacade);
    /// The node of the storage's root, for the picker's top: its path is "/",
    /// the path of the whole sync folder in the selective-sync choice.
    static Pointer root(const ItemContext& context, std::weak_ptr<BusinessSyncFacade> syncFacade);
    /// The same with the provider's item context and sync facade.
    static Pointer root(const ComponentProvider& componentProvider);

    SelectiveSyncFolderNode(PrivateTag, std::shared_ptr<KorvanaDirectory> directory,
                            std::weak_ptr<BusinessSyncFacade> syncFacade, bool isRoot);

    const std::shared_ptr<KorvanaDirectory>& directory() const noexcept { return directory_; }

    std::optional<std::string> path() const override;
    ItemNameComponents name() const override;
    std::optional<Children> loadedChildren() const override;
    std::shared_ptr<BusinessSyncFacade> syncFacade() const override;

    /// Replaces the loaded sub-folders; none marks them as not loaded.
    void setChildren(std::optional<Children> children);
    /// True when loaded sub-folders exist (false while none are loaded).
    bool hasChildren() const;

    /// Lists the sub-folders from the server, `levels` levels deep (0 and 1
    /// both list one level), by the directory manager's hierarchy walk
    /// (`KorvanaDirectoryManager::fetchRemoteDirectoryHierarchy`): each level
    /// keeps, in name order, the readable sub-directories; only those with
    /// members are walked further, in parallel. A node's children are
    /// replaced only when its whole walk succeeded; any failure ends the walk
    /// with the error of the child that failed last. With
    /// `excludeUnencryptableChildren`, this node's own children whose crypto
    /// information failed are left out (deeper levels keep theirs).
    /// Completes once, on the main queue, with this node. Cancelling the
    /// handle stops every listing in flight and completes with `cancelled`.
    std::shared_ptr<common::Cancelable> directoryHierarchy(std::size_t levels, bool excludeUnencryptableChildren,
                                                           HierarchyCompletion completion);

    // HierarchyWalkNode
    std::shared_ptr<KorvanaDirectory> walkedDirectory() const override { return directory_; }
    std::shared_ptr<HierarchyWalkNode> makeChildNode(std::shared_ptr<KorvanaDirectory> directory) const override;
    void setWalkedChildren(std::vector<std::shared_ptr<HierarchyWalkNode>> children) override;

private:
    void filterOutUnencryptableChildren();

    std::shared_ptr<KorvanaDirectory> directory_;
    std::weak_ptr<BusinessSyncFacade> syncFacade_;
    bool isRoot_;
    mutable std::mutex mutex_;
    std::optional<Children> children_;
};

} // namespace korvana::business
