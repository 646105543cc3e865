#pragma once

#include <KorvanaSync/persistence/PersistableContainer.h>
#include <KorvanaSync/persistence/RemoteItem.h>

#include <KorvanaCommon/Date.h>
#include <KorvanaCommon/Result.h>

namespace korvana::sync {

class LocalPersistableContainer;
class SyncAPIItem;
class SyncAPIItemWithHash;

/// A server item with its server-side content and meta hash. Every hash record
/// the container creates has location remote.
class RemotePersistableContainer : public PersistableContainer {
public:
    const RemoteItem& item() const noexcept { return item_; }
    bool isMarkedForDeletion() const noexcept { return isMarkedForDeletion_; }

    /// The item as the server lists it now; the meta hash is dropped. A server
    /// item with hashes also brings its hashes (files only).
    virtual common::Result<void, SyncResolverError> updateWith(const SyncAPIItem& syncAPIItem) = 0;
    /// The modification time, cut to whole seconds.
    void updateModificationTime(common::Date date) { item_.setModificationTime(date); }
    void setPendingTransfer(PendingTransfer transfer) { item_.setPendingTransfer(transfer); }
    /// The item after an upload or a local change, with the local hashes.
    virtual common::Result<void, SyncResolverError> updateWith(const LocalPersistableContainer& localContainer,
                                                               const SyncAPIItemWithHash& apiItem) = 0;
    /// From now on `persist` only deletes.
    void markForDeletion() { isMarkedForDeletion_ = true; }
    /// Whether the container was made from the item's stored row. Its record
    /// is then written first as an update of that row where it stands, which
    /// falls back to the whole write when the row is gone or moved; a
    /// container made otherwise goes to the whole write at once. Either way
    /// the tables end the same: the mark only chooses the cheaper way first.
    bool wasReadFromStore() const noexcept { return wasReadFromStore_; }
    void markReadFromStore() noexcept { wasReadFromStore_ = true; }
    /// Takes the other container's content hash (same kind only).
    virtual common::Result<void, SyncResolverError> updateContentHash(const RemotePersistableContainer& other) = 0;

protected:
    explicit RemotePersistableContainer(RemoteItem item)
        : item_(std::move(item))
    {
    }
    void setItem(RemoteItem item) { item_ = std::move(item); }

private:
    RemoteItem item_;
    bool isMarkedForDeletion_ = false;
    bool wasReadFromStore_ = false;
};

/// The container for a server item: a file container for a file (which fails
/// without a size), a directory container otherwise.
common::Result<std::shared_ptr<RemotePersistableContainer>, SyncResolverError> toRemotePersistableContainer(
    const SyncAPIItem& item, PendingTransfer pendingTransfer);

} // namespace korvana::sync
