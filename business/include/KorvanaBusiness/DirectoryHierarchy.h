#pragma once

#include <KorvanaBusiness/APIFacade.h>

#include <KorvanaCommon/Cancelable.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace korvana::business {

class CancelableWrapper;
class DirectoryManager;
class KorvanaDirectory;

/// What the hierarchy walk needs of the nodes of the tree it builds.
class HierarchyWalkNode {
public:
    virtual ~HierarchyWalkNode() = default;
    /// The directory listed for the node's children.
    virtual std::shared_ptr<KorvanaDirectory> walkedDirectory() const = 0;
    /// A new node for one listed sub-directory.
    virtual std::shared_ptr<HierarchyWalkNode> makeChildNode(std::shared_ptr<KorvanaDirectory> directory) const = 0;
    /// Replaces the node's children with those of a successful walk.
    virtual void setWalkedChildren(std::vector<std::shared_ptr<HierarchyWalkNode>> children) = 0;
};

/// The cancel handle of one hierarchy walk: cancelling it cancels every
/// listing in flight, including those started after the cancel. It holds
/// the listings' handles; the listings hold it only weakly, so a walk whose
/// handle the caller let go of runs to its end, no longer cancellable.
class HierarchyWalk final : public common::Cancelable {
public:
    /// A handle for one listing of the walk, cancelled with it.
    std::shared_ptr<CancelableWrapper> listingHandle();
    /// The listing of `handle` has ended.
    void finished(const std::shared_ptr<CancelableWrapper>& handle);
    bool isCancelled() const;
    void cancel() override;

private:
    mutable std::mutex mutex_;
    bool cancelled_ = false;
    std::vector<std::shared_ptr<CancelableWrapper>> listings_;
};

/// The walks over the remote directory tree.
namespace KorvanaDirectoryManager {

/// One level of a hierarchy walk below `node`, `currentLevel` levels below
/// the node the caller asked for: lists the node's sub-directories from the
/// server (one page of 5000 in name order); its children are the readable
/// ones. While the next level is still below `maxLevel` (0 and 1 both fetch
/// one level), the children with members are walked the same way, all at
/// once. A node's children are set only when its whole walk succeeded; a
/// failure of any child fails the node with the error of the child that
/// failed last. Listing failures are logged on the listing channel.
/// Completes once, on any queue; `cancelled` once the walk is.
void fetchRemoteDirectoryHierarchy(std::shared_ptr<HierarchyWalkNode> node, std::size_t currentLevel,
                                   std::size_t maxLevel, std::shared_ptr<HierarchyWalk> walk,
                                   std::function<void(common::Result<void, BusinessError>)> completion);

/// Turns a directory known only by identifier and parent identifier into
/// one that can be used inside an encrypted area. Walks up from the last of
/// `directories` through freshly fetched parents (`manager`) until the
/// account's encrypted top-level directory, which the directory's crypto
/// helper tells by its name; then walks back down, finding each directory
/// again by identifier in the freshly listed parent, so that each comes with
/// its crypto information. The top-level directory itself is found in the
/// listing of its own parent, where its key pair opens it. A fetched parent
/// without a parent object has a stand-in made from its "parent_id", so the
/// walk climbs any number of levels. Fails with `unfulfilledRequirement`
/// when the chain ends without the top-level directory or a directory is no
/// longer where it was; `cancelled` once `cancelObject` is. Completes once,
/// on "BusinessProcessing" after a request, on the calling thread for a
/// failure found before the first.
void provideEncryptedDirectory(std::vector<std::shared_ptr<KorvanaDirectory>> directories,
                               std::shared_ptr<DirectoryManager> manager,
                               std::shared_ptr<CancelableWrapper> cancelObject,
                               BusinessCompletion<std::shared_ptr<KorvanaDirectory>> completion);

} // namespace KorvanaDirectoryManager

} // namespace korvana::business
