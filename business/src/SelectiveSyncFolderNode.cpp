#include <KorvanaBusiness/SelectiveSyncFolderNode.h>

#include <KorvanaBusiness/BusinessLog.h>
#include <KorvanaBusiness/CancelableWrapper.h>
#include <KorvanaBusiness/ComponentProvider.h>
#include <KorvanaBusiness/KorvanaDispatchQueue.h>
#include <KorvanaBusiness/KorvanaItems.h>

#include <KorvanaPlatform/DispatchQueue.h>

namespace korvana::business {

SelectiveSyncFolderNode::Pointer SelectiveSyncFolderNode::make(std::shared_ptr<KorvanaDirectory> directory,
                                                               std::weak_ptr<BusinessSyncFacade> syncFacade)
{
    return std::make_shared<SelectiveSyncFolderNode>(PrivateTag{}, std::move(directory), std::move(syncFacade), false);
}

SelectiveSyncFolderNode::Pointer SelectiveSyncFolderNode::root(const ItemContext& context,
                                                               std::weak_ptr<BusinessSyncFacade> syncFacade)
{
    return std::make_shared<SelectiveSyncFolderNode>(PrivateTag{}, KorvanaDirectory::root(context),
                                                     std::move(syncFacade), true);
}

SelectiveSyncFolderNode::Pointer SelectiveSyncFolderNode::root(const ComponentProvider& componentProvider)
{
    return root(componentProvider.itemContext(), componentProvider.syncFacade());
}

SelectiveSyncFolderNode::SelectiveSyncFolderNode(PrivateTag, std::shared_ptr<KorvanaDirectory> directory,
                                                 std::weak_ptr<BusinessSyncFacade> syncFacade, bool isRoot)
    : directory_(std::move(directory))
    , syncFacade_(std::move(syncFacade))
    , isRoot_(isRoot)
{
}

std::optional<std::string> SelectiveSyncFolderNode::path() const
{
    // The root directory item names itself by its listed name; in the choice
    // the whole sync folder is "/".
    if (isRoot_) {
        return std::string("/");
    }
    return directory_->path();
}

ItemNameComponents SelectiveSyncFolderNode::name() const
{
    return directory_->name();
}

std::optional<SelectiveSyncFolderNode::Children> SelectiveSyncFolderNode::loadedChildren() const
{
    std::lock_guard lock(mutex_);
    return children_;
}

std::shared_ptr<BusinessSyncFacade> SelectiveSyncFolderNode::syncFacade() const
{
    return syncFacade_.lock();
}

void SelectiveSyncFolderNode::setChildren(std::optional<Children> children)
{
    std::lock_guard lock(mutex_);
    children_ = std::move(children);
}

bool SelectiveSyncFolderNode::hasChildren() const
{
    std::lock_guard lock(mutex_);
    return children_ && !children_->empty();
}

std::shared_ptr<HierarchyWalkNode> SelectiveSyncFolderNode::makeChildNode(
    std::shared_ptr<KorvanaDirectory> directory) const
{
    return make(std::move(directory), syncFacade_);
}

void SelectiveSyncFolderNode::setWalkedChildren(std::vector<std::shared_ptr<HierarchyWalkNode>> children)
{
    Children nodes;
    nodes.reserve(children.size());
    for (auto& child : children) {
        if (auto node = std::dynamic_pointer_cast<SelectiveSyncFolderNode>(child)) {
            nodes.push_back(std::move(node));
        }
    }
    setChildren(std::move(nodes));
}

void SelectiveSyncFolderNode::filterOutUnencryptableChildren()
{
    std::lock_guard lock(mutex_);
    if (!children_) {
        return;
    }
    std::erase_if(*children_, [](const std::shared_ptr<DirectoryHierarchyNode>& child) {
        const auto node = std::dynamic_pointer_cast<SelectiveSyncFolderNode>(child);
        return node && node->directory_->error().has_value();
    });
}

std::shared_ptr<common::Cancelable> SelectiveSyncFolderNode::directoryHierarchy(std::size_t levels,
                                                                               bool excludeUnencryptableChildren,
                                                                               HierarchyCompletion completion)
{
    auto walk = std::make_shared<HierarchyWalk>();
    auto self = shared_from_this();
    auto deliver = [self, excludeUnencryptableChildren, weakWalk = std::weak_ptr<HierarchyWalk>(walk),
                    completion = std::move(completion)](common::Result<void, BusinessError> result) {
        if (!completion) {
            return;
        }
        common::Result<Pointer, BusinessError> answer = self;
        if (const auto running = weakWalk.lock(); running && running->isCancelled()) {
            answer = std::unexpected(BusinessError::cancelled());
        } else if (!result) {
            answer = std::unexpected(result.error());
        } else if (excludeUnencryptableChildren) {
            self->filterOutUnencryptableChildren();
        }
        platform::DispatchQueue::main()->async([completion, answer = std::move(answer)] { completion(answer); });
    };
    KorvanaDispatchQueue::businessProcessingQueue()->async([self, walk, levels, deliver = std::move(deliver)] {
        if (walk->isCancelled()) {
            deliver(std::unexpected(BusinessError::cancelled()));
            return;
        }
        KorvanaDirectoryManager::fetchRemoteDirectoryHierarchy(self, 0, levels, walk, deliver);
    });
    return walk;
}

} // namespace korvana::business
