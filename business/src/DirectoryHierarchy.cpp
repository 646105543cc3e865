/*
 * Walks directory trees through asynchronous listings, in two ways. One fetches a hierarchy level
 * by level from a starting node, with sibling directories listed in parallel and their handles
 * tracked by a HierarchyWalk so that one cancel reaches them all. The other climbs from a wanted
 * directory to its encrypted top-level directory, collecting the path, and then goes back down
 * through listings to obtain the wanted directory anew. Cancellation is checked before each
 * request, and the outcome is reported through the completion.
 */
#include <KorvanaBusiness/DirectoryHierarchy.h>

#include <KorvanaBusiness/BusinessLog.h>
#include <KorvanaBusiness/CancelableWrapper.h>
#include <KorvanaBusiness/DirectoryListing.h>
#include <KorvanaBusiness/FacadeServices.h>
#include <KorvanaBusiness/KorvanaItems.h>
#include <KorvanaBusiness/crypto/CryptoHelper.h>

namespace korvana::business {

namespace {

using DirectoryList = std::vector<std::shared_ptr<KorvanaDirectory>>;
using DirectoryResult = BusinessCompletion<std::shared_ptr<KorvanaDirectory>>;

/// The walk's handle again after a request: the handle holds the request,
/// which holds the completion, so completions hold the handle only weakly.
/// A handle the caller let go of can no longer be cancelled: the walk goes
/// on under a new one.
std::shared_ptr<CancelableWrapper> resumed(const std::weak_ptr<CancelableWrapper>& weak)
{
    auto wrapper = weak.lock();
    return wrapper ? wrapper : std::make_shared<CancelableWrapper>();
}

std::string descriptionOf(const std::shared_ptr<KorvanaDirectory>& directory)
{
    return directory ? directory->debugDescription() : std::string("nil");
}

/// The first sub-directory of `parent` with `identifier`, none when there is
/// none, from the listing (cache, then server) of its sub-directories.
void findSubDirectory(const std::shared_ptr<KorvanaDirectory>& parent, const ItemIdentifier& identifier,
                      const std::shared_ptr<CancelableWrapper>& cancelObject,
                      std::function<void(BusinessResult<std::shared_ptr<KorvanaDirectory>>)> completion)
{
    const auto services = parent->services();
    if (!services) {
        completion(std::unexpected(missingService("itemServices")));
        return;
    }
    DirectoryListing::Options options;
    options.skipOption = DirectoryListing::Options::SkipOption::none;
    options.members = DirectoryListing::Options::Members::directoriesOnly;
    options.limits = {0, 5000};
    // Shared by the two callbacks below: the first writes the match and the second reads it once
    // the listing ends. The outer pointer is the holder, the inner one the match, so resetting the
    // latter clears only an earlier result.
    auto found = std::make_shared<std::shared_ptr<KorvanaDirectory>>();
    KorvanaDirectoryManager::directoryContents(
        parent, options, DirectoryListing::SortOption::nameAscending, services, cancelObject,
        [found, identifier](DirectoryInfo info) {
            // The server's listing follows the cached one: the last one counts.
            found->reset();
            for (const auto& item : info.internalItems) {
                if (item->identifier() == identifier) {
                    *found = std::dynamic_pointer_cast<KorvanaDirectory>(item);
                    // An item with the right identifier that is not a KorvanaDirectory leaves the
                    // match null, and the search goes on.
                    if (*found) {
                        return;
                    }
                }
            }
        },
        [found, completion](common::Result<void, BusinessError> result) {
            // An error discards a match found in an earlier delivery, so a cached hit does not
            // hide a failed server listing.
            if (!result) {
                completion(std::unexpected(result.error()));
                return;
            }
            // Null is a successful result here and means that no sub-directory matched; the caller
            // has to test for it.
            completion(*found);
        });
}

/// Walks down `directories` (wanted first, the top-most last), `current`
/// standing in for the last element.
void browseDownDirectoryHierarchy(DirectoryList directories, std::shared_ptr<KorvanaDirectory> current,
                                  std::shared_ptr<CancelableWrapper> cancelObject, DirectoryResult completion)
{
    if (cancelObject->isCanceled()) {
        completion(std::unexpected(BusinessError::cancelled()));
        return;
    }
    // The last element is the one current stands for, so removing it leaves the next directory to
    // look for at the back. With [W, P, T, R] and R as current, T is sought in R, then P in T,
    // then W in P.
    if (!directories.empty()) {
        directories.pop_back();
    }
    // At least two elements are needed on entry: the one current replaces and one to look for
    // below it.
    if (directories.empty() || !current) {
        completion(std::unexpected(BusinessError::unfulfilledRequirement("unable to retrieve child directory")));
        return;
    }
    // Held separately so that its identifier and description stay available after the list has
    // moved into the callback.
    const auto sought = directories.back();
    findSubDirectory(current, sought->identifier(), cancelObject,
                     [directories = std::move(directories), current, sought,
                      weakCancel = std::weak_ptr<CancelableWrapper>(cancelObject),
                      completion](BusinessResult<std::shared_ptr<KorvanaDirectory>> match) mutable {
                         if (!match) {
                             completion(std::unexpected(match.error()));
                             return;
                         }
                         if (!*match) {
                             completion(std::unexpected(BusinessError::unfulfilledRequirement(
                                 "directory is nil. looking for " + descriptionOf(sought) + " in " +
                                 descriptionOf(current))));
                             return;
                         }
                         // More than one element left means that the directory just found is only
                         // a step on the path. The walk goes on from the object the listing
                         // delivered, not from the one collected on the way up. With one element
                         // left, the match is the wanted directory.
                         if (directories.size() > 1) {
                             browseDownDirectoryHierarchy(std::move(directories), *match, resumed(weakCancel),
                                                          std::move(completion));
                             return;
                         }
                         completion(*match);
                     });
}

// Missing services or a missing crypto helper count as not being top-level, so the climb in
// provideEncryptedDirectory goes on to the next parent.
bool isEncryptedTopLevel(const KorvanaDirectory& directory)
{
    const auto services = directory.services();
    return services && services->cryptoHelper && services->cryptoHelper->isRootDirectory(directory.plainName().fullName);
}

} // namespace

// The cancelled flag is tested and the handle registered under one lock. A handle is therefore
// either in the list that cancel takes over or returned already cancelled, and none slips between
// the two.
std::shared_ptr<CancelableWrapper> HierarchyWalk::listingHandle()
{
    auto handle = std::make_shared<CancelableWrapper>();
    {
        std::lock_guard lock(mutex_);
        if (!cancelled_) {
            listings_.push_back(handle);
            return handle;
        }
    }
    handle->cancel();
    return handle;
}

// Erasing a handle that is no longer listed does nothing, so this may follow a cancel that has
// already emptied the list.
void HierarchyWalk::finished(const std::shared_ptr<CancelableWrapper>& handle)
{
    std::lock_guard lock(mutex_);
    std::erase(listings_, handle);
}

bool HierarchyWalk::isCancelled() const
{
    std::lock_guard lock(mutex_);
    return cancelled_;
}

void HierarchyWalk::cancel()
{
    // The handles are swapped out and cancelled after the lock is released. Should cancelling a
    // listing run its completion at once, that completion calls finished, which takes the same
    // mutex; std::mutex cannot be locked twice by one thread.
    std::vector<std::shared_ptr<CancelableWrapper>> listings;
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        listings.swap(listings_);
    }
    for (const auto& listing : listings) {
        listing->cancel();
    }
}

// Lists the sub-directories of one node and recurses into those that have members. The children
// are attached to the node only after the whole level below has succeeded, so a failure leaves
// this node's children unset by this call. Each level reports to the one above through its
// completion.
void KorvanaDirectoryManager::fetchRemoteDirectoryHierarchy(
    std::shared_ptr<HierarchyWalkNode> node, std::size_t currentLevel, std::size_t maxLevel,
    std::shared_ptr<HierarchyWalk> walk, std::function<void(common::Result<void, BusinessError>)> completion)
{
    if (walk->isCancelled()) {
        completion(std::unexpected(BusinessError::cancelled()));
        return;
    }
    const auto directory = node->walkedDirectory();
    const auto services = directory ? directory->services() : nullptr;
    if (!services) {
        completion(std::unexpected(missingService("itemServices")));
        return;
    }
    DirectoryListing::Options options;
    options.limits = {0, 5000};
    options.skipOption = DirectoryListing::Options::SkipOption::cache;
    options.members = DirectoryListing::Options::Members::directoriesOnly;
    // The holder is shared by both callbacks, and the optional inside it tells an empty listing
    // from one that was never delivered.
    auto listed = std::make_shared<std::optional<DirectoryInfo>>();
    auto handle = walk->listingHandle();
    directoryContents(
        directory, options, DirectoryListing::SortOption::nameAscending, services, handle,
        [listed](DirectoryInfo info) { *listed = std::move(info); },
        [node, directory, currentLevel, maxLevel, weakWalk = std::weak_ptr<HierarchyWalk>(walk),
         weakHandle = std::weak_ptr<CancelableWrapper>(handle), listed,
         completion = std::move(completion)](common::Result<void, BusinessError> result) {
            // The walk lists the handle, which holds the request and its callbacks, so capturing
            // the walk strongly would form a ring that keeps them all alive. When the caller has
            // dropped the walk, the work continues under a fresh one.
            auto running = weakWalk.lock();
            if (!running) {
                running = std::make_shared<HierarchyWalk>();
            }
            if (const auto ended = weakHandle.lock()) {
                running->finished(ended);
            }
            if (running->isCancelled()) {
                completion(std::unexpected(BusinessError::cancelled()));
                return;
            }
            // A listing that ends without error but delivered no information is treated as a
            // failure too.
            if (!result || !listed->has_value()) {
                const auto error = result ? BusinessError::unfulfilledRequirement("the listing delivered nothing")
                                          : result.error();
                BusinessLog::channel(BusinessLogChannel::directoryListing)
                    .error(error.description() + " for: " + directory->debugDescription());
                completion(std::unexpected(error));
                return;
            }
            std::vector<std::shared_ptr<HierarchyWalkNode>> children;
            std::vector<std::shared_ptr<HierarchyWalkNode>> toExpand;
            for (const auto& item : (*listed)->internalItems) {
                auto sub = std::dynamic_pointer_cast<KorvanaDirectory>(item);
                // Unreadable directories are left out of the tree altogether, not just left
                // unexpanded.
                if (!sub || !sub->metaData().permissions.isReadable) {
                    continue;
                }
                // Read before the next line moves sub away. A directory without members still
                // becomes a child node but costs no further request.
                const bool hasMembers = sub->itemCount() >= 1;
                auto child = node->makeChildNode(std::move(sub));
                if (hasMembers) {
                    toExpand.push_back(child);
                }
                children.push_back(std::move(child));
            }
            // maxLevel counts the listed levels: starting at level 0 with maxLevel 2, level 0
            // expands because 1 is below 2, and level 1 stops because 2 is not. At least one level
            // is listed even when maxLevel is 0.
            if (currentLevel + 1 >= maxLevel || toExpand.empty()) {
                node->setWalkedChildren(std::move(children));
                completion({});
                return;
            }
            // The levels below, in parallel; the last failure wins.
            struct FanOut {
                std::mutex mutex;
                std::size_t pending = 0;
                std::optional<BusinessError> error;
            };
            auto fan = std::make_shared<FanOut>();
            // The full count is set before the first request starts. Counting up inside the loop
            // could let a child that finishes at once bring it to zero while its siblings have yet
            // to start.
            fan->pending = toExpand.size();
            // The nodes in toExpand are the same objects as in this list, so the recursive calls
            // fill them in place. The list itself is moved out once, by the last callback.
            auto shared = std::make_shared<std::vector<std::shared_ptr<HierarchyWalkNode>>>(std::move(children));
            for (const auto& child : toExpand) {
                fetchRemoteDirectoryHierarchy(
                    child, currentLevel + 1, maxLevel, running,
                    [node, fan, child, shared, completion](common::Result<void, BusinessError> childResult) {
                        std::optional<BusinessError> error;
                        {
                            // The error and the count change under one lock, so exactly one
                            // callback sees the count reach zero. With three children and the
                            // second failing, the count goes 2, 1, 0 and the third callback
                            // reports the stored error. The error is copied out so that the
                            // completion runs without the lock. A failure does not stop the
                            // siblings.
                            std::lock_guard lock(fan->mutex);
                            if (!childResult) {
                                BusinessLog::channel(BusinessLogChannel::directoryListing)
                                    .error("error: " + childResult.error().description() + " for: " +
                                           child->walkedDirectory()->debugDescription());
                                fan->error = childResult.error();
                            }
                            if (--fan->pending > 0) {
                                return;
                            }
                            error = fan->error;
                        }
                        if (error) {
                            completion(std::unexpected(*error));
                            return;
                        }
                        node->setWalkedChildren(std::move(*shared));
                        completion({});
                    });
            }
        });
}

// Each call fetches the parent of the last element, appends it and repeats until that parent is an
// encrypted top-level directory. For W in P in T in R, with T top-level, the list grows from [W]
// to [W, P] and [W, P, T]; R is then added and the walk down begins there.
void KorvanaDirectoryManager::provideEncryptedDirectory(DirectoryList directories,
                                                        std::shared_ptr<DirectoryManager> manager,
                                                        std::shared_ptr<CancelableWrapper> cancelObject,
                                                        DirectoryResult completion)
{
    if (cancelObject->isCanceled()) {
        completion(std::unexpected(BusinessError::cancelled()));
        return;
    }
    const auto last = directories.empty() ? nullptr : directories.back();
    const auto parent = last ? last->parentDirectory() : nullptr;
    // This also ends a climb that runs out of parents without meeting an encrypted top-level
    // directory.
    if (!parent) {
        completion(std::unexpected(BusinessError::unfulfilledRequirement(
            "no directory passed or no parent directory: " + descriptionOf(last))));
        return;
    }
    if (!manager) {
        completion(std::unexpected(missingService("directoryManager")));
        return;
    }
    manager->fetchRemoteDirectory(
        parent, cancelObject,
        [directories = std::move(directories), manager, weakCancel = std::weak_ptr<CancelableWrapper>(cancelObject),
         completion](BusinessResult<std::shared_ptr<KorvanaDirectory>> fetched) mutable {
            if (!fetched) {
                completion(std::unexpected(fetched.error()));
                return;
            }
            directories.push_back(*fetched);
            if (!isEncryptedTopLevel(**fetched)) {
                provideEncryptedDirectory(std::move(directories), std::move(manager), resumed(weakCancel),
                                          std::move(completion));
                return;
            }
            // The top-level directory opens with the account's key pair when
            // it is listed in its own parent: the walk down starts there.
            const auto above = (*fetched)->parentDirectory();
            if (!above) {
                completion(std::unexpected(BusinessError::unfulfilledRequirement(
                    "no directory passed or no parent directory: " + descriptionOf(*fetched))));
                return;
            }
            // The extra element is what browseDownDirectoryHierarchy removes first, as it expects
            // its starting directory at the back of the list.
            directories.push_back(above);
            browseDownDirectoryHierarchy(std::move(directories), above, resumed(weakCancel), std::move(completion));
        });
}

} // namespace korvana::business
