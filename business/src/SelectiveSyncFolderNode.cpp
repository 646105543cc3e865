/*
 * Builds a tree of folder nodes for choosing what to sync, by listing directories level by level
 * from a starting node. directoryHierarchy() creates one Walk and hands it to walkLevel(), which
 * lists the node's directory, wraps each readable subdirectory in a child node and calls itself on
 * the children that have members. A node's children_ is set only once its branch has succeeded
 * down to the requested depth. Results travel up through the done callbacks, and the outermost one
 * posts the answer to the main queue.
 */
#include <KorvanaBusiness/SelectiveSyncFolderNode.h>

#include <KorvanaBusiness/BusinessLog.h>
#include <KorvanaBusiness/CancelableWrapper.h>
#include <KorvanaBusiness/ComponentProvider.h>
#include <KorvanaBusiness/KorvanaDispatchQueue.h>
#include <KorvanaBusiness/KorvanaItems.h>

#include <KorvanaPlatform/DispatchQueue.h>

namespace korvana::business {

/// One walk over a hierarchy: the listings in flight (cancelled together)
/// and whether the walk was cancelled.
class SelectiveSyncFolderNode::Walk final : public common::Cancelable {
public:
    /// Keeps `request` to be cancelled with the walk; a walk cancelled
    /// already cancels it at once.
    void track(const std::shared_ptr<common::Cancelable>& request)
    {
        if (!request) {
            return;
        }
        {
            // The flag is tested and the request stored under one lock, so a cancel() on another
            // thread either finds the request in the list or has already set the flag. With two
            // separate locks a request could slip in after the list was emptied and never be
            // cancelled.
            std::lock_guard lock(mutex_);
            if (!cancelled_) {
                requests_.push_back(request);
                return;
            }
        }
        // Runs with the mutex released: cancelling may run the request's completion at once, and
        // that calls isCancelled(), which would deadlock on this non-recursive mutex.
        request->cancel();
    }

    bool isCancelled() const
    {
        std::lock_guard lock(mutex_);
        return cancelled_;
    }

    void cancel() override
    {
        // Swapped out so that the requests are cancelled without holding the lock; a second
        // cancel() finds the list empty.
        std::vector<std::weak_ptr<common::Cancelable>> requests;
        {
            std::lock_guard lock(mutex_);
            cancelled_ = true;
            requests.swap(requests_);
        }
        for (const auto& weak : requests) {
            if (auto request = weak.lock()) {
                request->cancel();
            }
        }
    }

private:
    mutable std::mutex mutex_;
    bool cancelled_ = false;
    // Weak, so the walk neither keeps finished listings alive nor forms a reference cycle with
    // completions that hold the walk.
    std::vector<std::weak_ptr<common::Cancelable>> requests_;
};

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

// Copies the list under the lock; the nodes in it stay shared. nullopt means not loaded, an empty
// list means loaded without any readable subfolder.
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

// False both before loading and after a listing that gave no children; loadedChildren() tells the
// two apart.
bool SelectiveSyncFolderNode::hasChildren() const
{
    std::lock_guard lock(mutex_);
    return children_ && !children_->empty();
}

// With levels 1 only this node's own subfolders are listed, with 2 theirs as well; 0 acts like 1,
// because the first listing is made before the depth is tested. The returned walk cancels the
// listings of every level.
std::shared_ptr<common::Cancelable> SelectiveSyncFolderNode::directoryHierarchy(std::size_t levels,
                                                                               HierarchyCompletion completion)
{
    auto walk = std::make_shared<Walk>();
    auto self = shared_from_this();
    walkLevel(walk, 0, levels, [self, walk, completion = std::move(completion)](common::Result<void, BusinessError> result) {
        if (!completion) {
            return;
        }
        common::Result<Pointer, BusinessError> answer = self;
        // Tested before the result, so a cancelled walk answers cancelled even when a listing
        // failed with another error or all of them had finished.
        if (walk->isCancelled()) {
            answer = std::unexpected(BusinessError::cancelled());
        } else if (!result) {
            answer = std::unexpected(result.error());
        }
        platform::DispatchQueue::main()->async([completion, answer = std::move(answer)] { completion(answer); });
    });
    return walk;
}

void SelectiveSyncFolderNode::walkLevel(const std::shared_ptr<Walk>& walk, std::size_t level, std::size_t levels,
                                        std::function<void(common::Result<void, BusinessError>)> done)
{
    if (walk->isCancelled()) {
        done(std::unexpected(BusinessError::cancelled()));
        return;
    }
    DirectoryListing::Options options;
    options.skipOption = DirectoryListing::Options::SkipOption::cache;
    options.members = DirectoryListing::Options::Members::directoriesOnly;
    // The listing hands its server answer to the data handler, then ends.
    auto listed = std::make_shared<std::optional<DirectoryInfo>>();
    auto self = shared_from_this();
    walk->track(directory_->contents(
        options, DirectoryListing::SortOption::nameAscending, [listed](DirectoryInfo info) { *listed = std::move(info); },
        [self, walk, level, levels, listed, done = std::move(done)](common::Result<void, BusinessError> result) {
            // A listing that succeeds without delivering data counts as a failure too, because
            // *listed is dereferenced further down.
            if (!result || !listed->has_value()) {
                const auto error = result ? BusinessError::unfulfilledRequirement("the listing delivered nothing")
                                          : result.error();
                BusinessLog::channel(BusinessLogChannel::directoryListing)
                    .error(error.description() + " for: " + self->directory_->debugDescription());
                done(std::unexpected(error));
                return;
            }
            Children children;
            std::vector<Pointer> toExpand;
            for (const auto& item : (*listed)->internalItems) {
                auto directory = std::dynamic_pointer_cast<KorvanaDirectory>(item);
                if (!directory || !directory->metaData().permissions.isReadable) {
                    continue;
                }
                // Must be read before the pointer is moved into the child, which leaves directory
                // null.
                const bool hasMembers = directory->itemCount() >= 1;
                auto child = make(std::move(directory), self->syncFacade_);
                if (hasMembers) {
                    toExpand.push_back(child);
                }
                children.push_back(std::move(child));
            }
            // With levels 2, the node at level 0 goes on (1 < 2) and its children at level 1 stop
            // here (2 >= 2). The test for an empty toExpand is needed because without a child to
            // call back, done would never run. Children not expanded keep their own list unset.
            if (level + 1 >= levels || toExpand.empty()) {
                self->setChildren(std::move(children));
                done({});
                return;
            }
            // The levels below, in parallel; the last failure wins. Every
            // completion of a listing runs on the main queue, so the shared
            // state needs no lock.
            struct Fan {
                std::size_t pending;
                std::optional<BusinessError> error;
            };
            // pending holds the full number before the first child starts, since walkLevel() calls
            // done before returning when the walk is cancelled. Counting up inside the loop could
            // reach zero too early and call the parent's done more than once.
            auto fan = std::make_shared<Fan>(Fan{toExpand.size(), std::nullopt});
            for (const auto& child : toExpand) {
                child->walkLevel(walk, level + 1, levels,
                                 [self, fan, child, children, done](common::Result<void, BusinessError> childResult) {
                                     if (!childResult) {
                                         BusinessLog::channel(BusinessLogChannel::directoryListing)
                                             .error("error: " + childResult.error().description() + " for: " +
                                                    child->directory_->debugDescription());
                                         fan->error = childResult.error();
                                     }
                                     // A failure does not end the wait: with three children, the
                                     // first two callbacks leave 2 and 1 pending and return, and
                                     // the third alone reports for all of them.
                                     if (--fan->pending > 0) {
                                         return;
                                     }
                                     if (fan->error) {
                                         done(std::unexpected(*fan->error));
                                         return;
                                     }
                                     // Set last, so whoever sees this list finds the levels below
                                     // already loaded. After a failure in the branch the node
                                     // keeps the list it had before.
                                     self->setChildren(children);
                                     done({});
                                 });
            }
        }));
}

} // namespace korvana::business
