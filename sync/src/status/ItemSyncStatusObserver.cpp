/*
 * Waits for items to reach an expected sync status and then either logs it or deletes the local
 * copy. Observations are keyed by local identifier, and a counter per parent tells how many
 * children are still waiting, so a folder goes after its last child. Both maps are used on
 * observerQueue_: public calls enter it, while the OnQueue and private helpers expect to be on it
 * already. A deletion makes its checks before its first change to hashes, disk or database.
 */
#include <KorvanaSync/status/ItemSyncStatusObserver.h>

#include <KorvanaSync/core/PathSafety.h>
#include <KorvanaSync/core/SelectiveSyncHandlerInternal.h>
#include <KorvanaSync/core/SyncLog.h>
#include <KorvanaSync/local/LocalItem.h>
#include <KorvanaSync/persistence/LocalPersistableContainer.h>
#include <KorvanaSync/persistence/PersistenceManager.h>
#include <KorvanaSync/persistence/RemotePersistableContainer.h>
#include <KorvanaSync/status/UnsyncedLocalWork.h>

#include <algorithm>

namespace korvana::sync {

// The constructor is public for make_shared, but its PrivateTag steers creation through here.
// Shared ownership is required because statusChanged calls shared_from_this.
std::shared_ptr<ItemSyncStatusObserver> ItemSyncStatusObserver::make(
    std::shared_ptr<PersistenceManager> persistenceManager,
    std::shared_ptr<SelectiveSyncHandlerInternal> selectiveSyncHandler, URL rootDirectoryURL)
{
    return std::make_shared<ItemSyncStatusObserver>(PrivateTag{}, std::move(persistenceManager),
                                                    std::move(selectiveSyncHandler), std::move(rootDirectoryURL));
}

ItemSyncStatusObserver::ItemSyncStatusObserver(PrivateTag, std::shared_ptr<PersistenceManager> persistenceManager,
                                               std::shared_ptr<SelectiveSyncHandlerInternal> selectiveSyncHandler,
                                               URL rootDirectoryURL)
    : persistenceManager_(std::move(persistenceManager))
    , selectiveSyncHandler_(std::move(selectiveSyncHandler))
    , rootDirectoryURL_(std::move(rootDirectoryURL))
    , observerQueue_(platform::DispatchQueue::create("ItemSyncStatusObserver"))
{
}

void ItemSyncStatusObserver::addObservation(const ItemSyncStatusObservation& syncItemObservation)
{
    observerQueue_->sync([&] {
        observations_.insert_or_assign(syncItemObservation.itemIdenfier.string(), syncItemObservation);
        // Counting the child here is what makes its parent wait in reactToStatusChange.
        if (syncItemObservation.parentItemIdentifier) {
            ++parentChildrenCount_[syncItemObservation.parentItemIdentifier->string()];
        }
    });
}

bool ItemSyncStatusObserver::hasObservation(const std::string& localIdentifierString)
{
    return observerQueue_->sync([&] { return observations_.contains(localIdentifierString); });
}

bool ItemSyncStatusObserver::hasChildrenObserving(const std::string& localIdenfierString)
{
    return observerQueue_->sync([&] { return hasChildrenObservingOnQueue(localIdenfierString); });
}

// Must run on observerQueue_. It is separate from hasChildrenObserving so that reactToStatusChange
// can ask without a synchronous call into the queue it is already on.
bool ItemSyncStatusObserver::hasChildrenObservingOnQueue(const std::string& localIdentifierString) const
{
    const auto count = parentChildrenCount_.find(localIdentifierString);
    return count != parentChildrenCount_.end() && count->second > 0;
}

void ItemSyncStatusObserver::removeObservation(const std::string& localIdentifierString)
{
    observerQueue_->sync([&] { removeObservationAndCount(localIdentifierString); });
}

// Must run on observerQueue_. An unknown identifier returns before the counter is touched, so
// removing twice does not count a child down twice.
void ItemSyncStatusObserver::removeObservationAndCount(const std::string& localIdentifierString)
{
    const auto found = observations_.find(localIdentifierString);
    if (found == observations_.end()) {
        return;
    }
    // Copied before the erase, which invalidates `found`.
    const auto parent = found->second.parentItemIdentifier;
    observations_.erase(found);
    if (!parent) {
        return;
    }
    if (const auto count = parentChildrenCount_.find(parent->string()); count != parentChildrenCount_.end()) {
        // The entry stays in the map at 0, because reactToStatusChange looks for exactly that zero
        // to see that the last child has gone.
        count->second = std::max(0, count->second - 1);
    }
}

void ItemSyncStatusObserver::statusChanged(const ItemIdentifier& forLocalIdenfier,
                                           ItemSyncStatusCases itemSyncStatusCase)
{
    // Returns at once; the captured shared_ptr keeps the observer alive until the block has run.
    observerQueue_->async([self = shared_from_this(), forLocalIdenfier, itemSyncStatusCase] {
        self->reactToStatusChange(forLocalIdenfier, itemSyncStatusCase);
    });
}

void ItemSyncStatusObserver::statusesChanged(const std::vector<std::pair<ItemIdentifier, ItemSyncStatusCases>>& changes)
{
    if (changes.empty()) {
        return;
    }
    // The batch runs as one block in the given order, so children listed before their folder are
    // handled first.
    observerQueue_->async([self = shared_from_this(), changes] {
        for (const auto& [identifier, statusCase] : changes) {
            self->reactToStatusChange(identifier, statusCase);
        }
    });
}

void ItemSyncStatusObserver::reactToStatusChange(const ItemIdentifier& identifier, ItemSyncStatusCases statusCase)
{
    const auto log = SyncLog::itemStatus();
    const auto found = observations_.find(identifier.string());
    if (found == observations_.end()) {
        return;
    }
    // A copy, because deleteLocalItem erases the map entry while the parent identifier is still
    // needed below.
    const auto observation = found->second;
    // Another status leaves the observation in place to wait for a later change.
    if (statusCase != observation.syncStatusCaseToObserve) {
        log->info("Item sync status for local identifier {} with new status '{}' didn't match the observed status '{}'",
                  identifier.string(), toString(statusCase), toString(observation.syncStatusCaseToObserve));
        return;
    }
    if (observation.actionToPerform == ItemSyncStatusChangedAction::notify) {
        log->info("Item sync status for local identifier {} changed to {}", identifier.string(), toString(statusCase));
        // A notify observation is used up by its first match and deletes nothing.
        removeObservationAndCount(identifier.string());
        return;
    }

    // Some of its children are still waiting: the last of them brings it along.
    if (hasChildrenObservingOnQueue(identifier.string())) {
        return;
    }
    auto deleted = deleteLocalItem(identifier);
    if (deleted && observation.parentItemIdentifier) {
        const auto& parent = *observation.parentItemIdentifier;
        const auto count = parentChildrenCount_.find(parent.string());
        // A successful deletion has already counted this child down. For a parent with two
        // children the first leaves 1 and the second 0, which deletes the parent too. The step
        // goes up one level and does not look at the parent's own parent.
        if (count != parentChildrenCount_.end() && count->second == 0) {
            deleted = deleteLocalItem(parent);
        }
    }
    if (!deleted) {
        log->error("Failed local delete on status changed with error {}", deleted.error().description());
    }
}

// Must run on observerQueue_. On success the observation is dropped; on most errors it stays, so a
// later status change can try again.
common::Result<void, SyncResolverError> ItemSyncStatusObserver::deleteLocalItem(const ItemIdentifier& localIdentifier)
{
    const auto remoteIdentifier = persistenceManager_->fetchRemoteIdentifier(localIdentifier);
    if (!remoteIdentifier) {
        return std::unexpected(remoteIdentifier.error());
    }
    const auto localContainer = persistenceManager_->fetchLocalPersistableContainer(localIdentifier);
    if (!localContainer) {
        return std::unexpected(localContainer.error());
    }
    std::shared_ptr<RemotePersistableContainer> remoteContainer;
    if (*remoteIdentifier) {
        auto fetched = persistenceManager_->fetchRemotePersistableContainer(**remoteIdentifier);
        if (!fetched) {
            return std::unexpected(fetched.error());
        }
        remoteContainer = std::move(*fetched);
    }
    // A failed fetch has returned above; this handles fetches that worked but found nothing. An
    // item without a remote counterpart is thereby kept on disk.
    if (!*remoteIdentifier || !*localContainer || !remoteContainer) {
        return std::unexpected(
            SyncResolverError::unexpectedSituation("couldn't fetch the local/remote persistable containers"));
    }

    const auto& localItem = (*localContainer)->item();
    const auto url = localItem.url(rootDirectoryURL_);
    // A top-level folder names the sync root as its parent: the root itself
    // (and anything not below it) is never removed.
    if (!isStrictlyBelow(url, rootDirectoryURL_)) {
        return std::unexpected(
            SyncResolverError::unexpectedSituation("Item " + url.string() + " is not below the sync root"));
    }
    if (selectiveSyncHandler_->isURLInSubscriptions(url, localItem.type())) {
        // The item is wanted locally again, so its observation ends although the deletion is
        // refused. This also counts it down at its parent, which would otherwise go on waiting for
        // it.
        removeObservationAndCount(localIdentifier.string());
        return std::unexpected(SyncResolverError::unexpectedSituation(
            "Item " + url.string() + " is still in the selective sync, can't proceed with deletion"));
    }
    // A directory goes only as a whole that is on the server: local work
    // below it (never uploaded, waiting for an upload, unknown to the
    // database) keeps it on disk.
    if (localItem.type() == ItemType::directory) {
        if (const auto unsynced = findUnsyncedLocalWork(*persistenceManager_, url)) {
            return std::unexpected(SyncResolverError::unexpectedSituation(
                "Item " + url.string() + " holds local work not on the server yet (" + unsynced->string() +
                "), can't proceed with deletion"));
        }
        // Its observed children left it a moment ago, which changed its
        // time: the guarded delete compares with the folder as it is now,
        // once it is known to be the same folder.
        if (const auto onDisk = LocalItem::localIdentifier(url); onDisk && *onDisk == localItem.identifier()) {
            (void)(*localContainer)->updateLocalItem(url, rootDirectoryURL_);
        }
    }

    // Hashes go first, then the item on disk, then the remote record. An error at any step returns
    // at once and leaves the later ones undone.
    if (auto cleared = persistenceManager_->deleteLocalDirectoryContentHashes(localIdentifier, true); !cleared) {
        return std::unexpected(cleared.error());
    }
    if (auto removed = (*localContainer)->deleteItem(rootDirectoryURL_); !removed) {
        return std::unexpected(removed.error());
    }
    // Marked once the local item is gone: if deleteItem fails, the remote record is still
    // unmarked.
    remoteContainer->markForDeletion();
    if (auto dropped = persistenceManager_->deleteRemoteItem(remoteContainer->item().identifier(), true, true);
        !dropped) {
        return std::unexpected(dropped.error());
    }
    if (auto stored = persistenceManager_->persist(localContainer->get(), remoteContainer.get(), true); !stored) {
        return std::unexpected(stored.error());
    }
    // Comes last, so that the parent's counter drops only for a deletion that has been stored; the
    // caller reads that counter right afterwards.
    removeObservationAndCount(localIdentifier.string());
    return {};
}

} // namespace korvana::sync
