/*
 * Keeps a tree of sync states (on, off or mixed) over a directory hierarchy. make gives each
 * loaded node its starting state from the selective sync items and its parent. Later, setState
 * pushes on or off down to the children and reports upwards, where childChanged may adjust the
 * parent through setState again. Setting a state a node already has does nothing, which ends the
 * recursion.
 */
#include <KorvanaBusiness/DirectoryHierarchyStateNode.h>

#include <KorvanaBusiness/BusinessLog.h>
#include <KorvanaBusiness/BusinessSyncFacade.h>

#include <algorithm>

namespace korvana::business {

// An entry for the exact path wins over the parent's state. With one recursive entry for /a, the
// node /a is on, /a/b inherits on and /c is off; a non-recursive entry gives mixed, even below a
// parent that is on.
SelectiveSyncItemState stateForNode(const SelectiveSyncItems& items, const std::optional<std::string>& nodePath,
                                    const DirectoryHierarchyStateNode* parent)
{
    if (nodePath) {
        const auto match = std::find_if(items.begin(), items.end(),
                                        [&](const SelectiveSyncItem& item) { return item.path == *nodePath; });
        if (match != items.end()) {
            return match->isRecursive ? SelectiveSyncItemState::on : SelectiveSyncItemState::mixed;
        }
    }
    if (parent && parent->state() == SelectiveSyncItemState::on) {
        return SelectiveSyncItemState::on;
    }
    return SelectiveSyncItemState::off;
}

DirectoryHierarchyStateNode::DirectoryHierarchyStateNode(PrivateTag, std::shared_ptr<DirectoryHierarchyNode> item,
                                                         std::weak_ptr<DirectoryHierarchyStateNode> parent)
    : hierarchyNode_(std::move(item))
    , parent_(std::move(parent))
{
}

std::shared_ptr<DirectoryHierarchyStateNode> DirectoryHierarchyStateNode::make(
    std::shared_ptr<DirectoryHierarchyNode> item, const SelectiveSyncItems& selectiveSyncItems,
    const std::shared_ptr<DirectoryHierarchyStateNode>& parent)
{
    auto node = std::make_shared<DirectoryHierarchyStateNode>(PrivateTag{}, std::move(item), parent);
    // Set before the children are made, because each of them reads its parent's state.
    node->syncState_ = stateForNode(selectiveSyncItems, node->hierarchyNode_->path(), parent.get());
    if (auto loaded = node->hierarchyNode_->loadedChildren()) {
        node->children_.reserve(loaded->size());
        for (auto& child : *loaded) {
            if (child) {
                node->children_.push_back(make(std::move(child), selectiveSyncItems, node));
            }
        }
    }
    return node;
}

std::shared_ptr<DirectoryHierarchyStateNode> DirectoryHierarchyStateNode::fromHierarchy(
    std::shared_ptr<DirectoryHierarchyNode> item)
{
    // Without a sync facade the list stays empty, so every node starts as off.
    SelectiveSyncItems items;
    if (const auto facade = item->syncFacade()) {
        items = facade->selectiveSyncItems();
    } else {
        BusinessLog::channel(BusinessLogChannel::sync)
            .error("unable to unwrap sync facade from " + item->path().value_or("<no path>"));
    }
    return make(std::move(item), items);
}

std::string DirectoryHierarchyStateNode::path() const
{
    return hierarchyNode_->path().value_or(std::string());
}

ItemNameComponents DirectoryHierarchyStateNode::name() const
{
    return hierarchyNode_->name();
}

bool DirectoryHierarchyStateNode::allChildrenOn() const
{
    // True for a node without children.
    return std::all_of(children_.begin(), children_.end(), [](const auto& child) {
        return child->state() == SelectiveSyncItemState::on;
    });
}

void DirectoryHierarchyStateNode::setState(SelectiveSyncItemState state)
{
    if (state == syncState_) {
        return;
    }
    // Assigned before the children are visited: each child that changes reports back, and must
    // find the new state here. If the parent still read off, the first of two children turning on
    // would make it mixed.
    syncState_ = state;
    // Mixed describes the node alone, so the children keep their own states.
    if (state != SelectiveSyncItemState::mixed) {
        // Copied: a child's own parent update comes back here and must not
        // see the list change under it.
        const auto children = children_;
        for (const auto& child : children) {
            child->setState(state);
        }
    }
    if (const auto parent = parent_.lock()) {
        parent->childChanged(syncState_);
    }
}

void DirectoryHierarchyStateNode::childChanged(SelectiveSyncItemState childState)
{
    using State = SelectiveSyncItemState;
    switch (syncState_) {
    case State::off:
        // With two children, the first turning on makes the parent mixed; an only child turning on
        // makes it on.
        if (childState == State::on) {
            setState(allChildrenOn() ? State::on : State::mixed);
        } else if (childState == State::mixed) {
            setState(State::mixed);
        }
        break;
    case State::on:
        if (childState != State::on) {
            setState(State::mixed);
        }
        break;
    case State::mixed:
        // A child turning off leaves a mixed parent mixed, even if no child is on any more.
        if (childState == State::on && allChildrenOn()) {
            setState(State::on);
        }
        break;
    }
}

} // namespace korvana::business
