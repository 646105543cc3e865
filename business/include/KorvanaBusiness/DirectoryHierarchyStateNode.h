#pragma once

#include <KorvanaBusiness/DirectoryHierarchyNode.h>
#include <KorvanaBusiness/SelectiveSyncItem.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvana::business {

/// How much of a folder the selective-sync choice covers.
enum class SelectiveSyncItemState { on, off, mixed };

class DirectoryHierarchyStateNode;

/// The state a new node gets: the first item whose path equals `nodePath`
/// decides (`on` when recursive, `mixed` when not); without a matching item
/// the node is `on` below an `on` parent and `off` otherwise. A node without
/// a path matches no item.
SelectiveSyncItemState stateForNode(const SelectiveSyncItems& items, const std::optional<std::string>& nodePath,
                                    const DirectoryHierarchyStateNode* parent);

/// A three-state selection mark laid over a loaded directory hierarchy for a
/// folder picker. Each node owns its children and refers to its parent
/// weakly; the tree is built once from an item list and never writes the
/// stored choice. Not thread-safe: one thread at a time.
class DirectoryHierarchyStateNode : public std::enable_shared_from_this<DirectoryHierarchyStateNode> {
    struct PrivateTag {};

public:
    /// The node of `item` and, below it, of all its loaded descendants.
    using Pointer = std::shared_ptr<DirectoryHierarchyStateNode>;
    static Pointer make(std::shared_ptr<DirectoryHierarchyNode> item, const SelectiveSyncItems& selectiveSyncItems,
                        const Pointer& parent = nullptr);

    /// The tree of `item` from the current choice of the item's sync facade.
    /// Without a sync facade an error is logged and every node is `off`.
    static std::shared_ptr<DirectoryHierarchyStateNode> fromHierarchy(std::shared_ptr<DirectoryHierarchyNode> item);

    DirectoryHierarchyStateNode(PrivateTag, std::shared_ptr<DirectoryHierarchyNode> item,
                                std::weak_ptr<DirectoryHierarchyStateNode> parent);

    const std::shared_ptr<DirectoryHierarchyNode>& hierarchyNode() const noexcept { return hierarchyNode_; }
    const std::vector<std::shared_ptr<DirectoryHierarchyStateNode>>& children() const noexcept { return children_; }
    std::shared_ptr<DirectoryHierarchyStateNode> parent() const { return parent_.lock(); }
    /// The hierarchy node's path, or "" when it has none.
    std::string path() const;
    ItemNameComponents name() const;

    SelectiveSyncItemState state() const noexcept { return syncState_; }
    /// Changes the state and carries the change through the tree: `on` and
    /// `off` reach every loaded descendant; the parent becomes `mixed` when a
    /// child leaves `on`, `mixed` when a child of an `off` parent turns `on`
    /// or `mixed`, and `on` exactly when every one of its children is `on`.
    /// Setting the state a node already has changes nothing.
    void setState(SelectiveSyncItemState state);

private:
    /// True when every child of this node is `on`.
    bool allChildrenOn() const;
    void childChanged(SelectiveSyncItemState childState);

    std::shared_ptr<DirectoryHierarchyNode> hierarchyNode_;
    std::vector<std::shared_ptr<DirectoryHierarchyStateNode>> children_;
    std::weak_ptr<DirectoryHierarchyStateNode> parent_;
    SelectiveSyncItemState syncState_ = SelectiveSyncItemState::off;
};

} // namespace korvana::business
