/*
 * Carries local changes to the server: uploads, new folders, moves, renames and deletions, plus a
 * metadata lookup by path. Requests first check that the API can be called and otherwise complete
 * with an error. An ItemHold stands for an item's registration with the sync communicator; a move
 * or rename may run under it or take it over, and a registration still held is released when the
 * hold is destroyed. After an upload or a deletion the server accepted, the name hash and then the
 * remaining hashes are brought up to date.
 */
#include <KorvanaSync/local/LocalChangesListenerAPICommunicator.h>

#include <KorvanaSync/core/KorvanaSync.h>
#include <KorvanaSync/core/SyncLog.h>
#include <KorvanaSync/local/HashUpdaterScheduling.h>
#include <KorvanaSync/local/NameHashUpdating.h>
#include <KorvanaSync/persistence/LocalDirectoryContainer.h>
#include <KorvanaSync/persistence/LocalFileContainer.h>
#include <KorvanaSync/persistence/PersistenceManager.h>
#include <KorvanaSync/persistence/RemoteFileContainer.h>
#include <KorvanaSync/remote/SyncAPICommunicatorWithLocalItems.h>
#include <KorvanaSync/transfers/Downloader.h>
#include <KorvanaSync/transfers/Uploader.h>

#include <utility>

namespace korvana::sync {

namespace {

SyncResolverError apiNotReady()
{
    return SyncResolverError::apiNotReady(LocalChangesListenerAPICommunicator::apiNotReadyMessage());
}

/// How the request of `remoteItem` runs under the hold: a hold of that very
/// remote item is passed on, and so is a hold of the local item alone (taken
/// while its server item was still being created).
ItemHold::Use heldUse(const std::shared_ptr<ItemHold>& hold, const RemoteItem& remoteItem)
{
    // use() spends either a spanned request or the hold itself, so it is called only after the
    // hold is known to match. A null hold gives none, and the request goes out the ordinary way.
    return hold && (!hold->remoteIdentifier() || hold->remoteIdentifier() == remoteItem.identifier())
               ? hold->use()
               : ItemHold::Use::none;
}

/// A request that runs under the hold and fails settles the registration
/// itself: the hold lets go of it without ending it a second time.
LocalChangesListenerAPICommunicator::Completion relinquishingOnFailure(const std::shared_ptr<ItemHold>& hold,
                                                                      LocalChangesListenerAPICommunicator::Completion
                                                                          completion)
{
    // The captured pointer keeps the hold alive until the request has finished, so its destructor
    // cannot release the item in the middle of the request.
    return [hold, completion = std::move(completion)](common::Result<void, SyncResolverError> result) {
        if (!result) {
            // Done before the completion runs, so that code reacting to the failure finds the hold
            // already given up.
            hold->relinquish();
        }
        completion(std::move(result));
    };
}

std::string describe(const std::optional<ItemIdentifier>& identifier)
{
    return identifier ? identifier->string() : std::string("nil");
}

} // namespace

ItemHold::ItemHold(std::weak_ptr<SyncAPICommunicatorWithLocalItems> communicator, ItemIdentifier localIdentifier,
                   std::optional<ItemIdentifier> remoteIdentifier)
    : communicator_(std::move(communicator))
    , localIdentifier_(std::move(localIdentifier))
    , remoteIdentifier_(std::move(remoteIdentifier))
{
}

// Does nothing if the hold was taken over, relinquished or released before.
ItemHold::~ItemHold() { release(); }

// Lets one more request run under the hold without ending it. After a single call, the first use()
// returns runsUnder, the second takesOver and the third none.
void ItemHold::spanNextRequest() { spannedRequests_.fetch_add(1); }

ItemHold::Use ItemHold::use()
{
    if (!held_.load()) {
        return Use::none;
    }
    for (int spanned = spannedRequests_.load(); spanned > 0;) {
        // On failure compare_exchange_weak reloads spanned, so the loop tests the current count
        // again. Concurrent callers can therefore never spend the same spanned request twice or
        // take the count below zero.
        if (spannedRequests_.compare_exchange_weak(spanned, spanned - 1)) {
            return Use::runsUnder;
        }
    }
    // The exchange lets exactly one caller take over; another one arriving at the same time gets
    // none.
    return held_.exchange(false) ? Use::takesOver : Use::none;
}

// Drops the hold without telling the communicator, for cases where the registration has already
// been settled elsewhere.
void ItemHold::relinquish() noexcept { held_.store(false); }

void ItemHold::release()
{
    // Whoever flips the flag does the release, so an explicit release followed by the destructor
    // calls releaseItem() just once.
    if (!held_.exchange(false)) {
        return;
    }
    if (const auto communicator = communicator_.lock()) {
        communicator->releaseItem(localIdentifier_, remoteIdentifier_);
    }
}

const std::string& LocalChangesListenerAPICommunicator::apiNotReadyMessage()
{
    static const std::string message = "Should not call the api as it is not ready";
    return message;
}

// The processing queue is serial, so the database clean-ups after deletions run one at a time, in
// the order they were queued.
LocalChangesListenerAPICommunicator::LocalChangesListenerAPICommunicator(
    const SyncDependencies& syncDependencies, std::shared_ptr<HashUpdaterScheduling> hashUpdaterScheduler,
    URL rootDirectoryURL, std::shared_ptr<NameHashUpdating> nameHashUpdater)
    : syncAPICommunicator_(syncDependencies.syncAPICommunicator)
    , persistenceManager_(syncDependencies.persistenceManager)
    , uploadManager_(syncDependencies.uploader)
    , downloadManager_(syncDependencies.downloader)
    , hashUpdaterScheduler_(std::move(hashUpdaterScheduler))
    , nameHashUpdater_(std::move(nameHashUpdater))
    , processingQueue_(platform::DispatchQueue::create("LocalChangesListenerAPICommunicator",
                                                       platform::DispatchQueue::Attribute::serial,
                                                       KorvanaSync::Queue::apiQueue()))
    , rootDirectoryURL_(std::move(rootDirectoryURL))
{
}

bool LocalChangesListenerAPICommunicator::hasOngoingRequest(const ItemIdentifier& forIdentifier) const
{
    return syncAPICommunicator_ && syncAPICommunicator_->hasOngoingRequest(forIdentifier);
}

// Returns null when there is no communicator or when it refuses the hold. The move and rename
// methods accept a null hold and then send an ordinary request.
std::shared_ptr<ItemHold> LocalChangesListenerAPICommunicator::holdItem(
    const LocalItem& localItem, const std::optional<ItemIdentifier>& remoteIdentifier)
{
    if (!syncAPICommunicator_ || !syncAPICommunicator_->holdItem(localItem, remoteIdentifier)) {
        return nullptr;
    }
    return std::make_shared<ItemHold>(syncAPICommunicator_, localItem.identifier(), remoteIdentifier);
}

void LocalChangesListenerAPICommunicator::performFileUpload(std::shared_ptr<LocalFileContainer> container,
                                                            UploadPriority priority, Completion completionHandler)
{
    // An upload refused here must still complete: the request queue keeps it
    // in flight until its completion arrives.
    if (!canCallAPI() || !uploadManager_) {
        completionHandler(std::unexpected(apiNotReady()));
        return;
    }
    uploadManager_->uploadFile(
        std::move(container), priority,
        [weakSelf = weak_from_this(), completionHandler = std::move(completionHandler)](
            common::Result<std::shared_ptr<RemoteFileContainer>, SyncResolverError> result) {
            if (!result) {
                completionHandler(std::unexpected(std::move(result).error()));
                return;
            }
            // The caller hears of the success first, and does so even if this object is gone by
            // then. The hash update needs both the object and a remote container in the result.
            completionHandler({});
            if (auto self = weakSelf.lock(); self && *result) {
                self->triggerHashesUpdaters((*result)->item().identifier());
            }
        });
}

void LocalChangesListenerAPICommunicator::performAddDirectory(std::shared_ptr<LocalDirectoryContainer> container,
                                                              Completion completionHandler)
{
    if (!canCallAPI()) {
        completionHandler(std::unexpected(apiNotReady()));
        return;
    }
    syncAPICommunicator_->createDirectory(std::move(container), SyncItemExistBehavior::rename,
                                          std::move(completionHandler));
}

void LocalChangesListenerAPICommunicator::performMoveItem(std::shared_ptr<LocalPersistableContainer> container,
                                                          const RemoteItem& remoteItem, const URL& oldURL,
                                                          Completion completionHandler,
                                                          const std::shared_ptr<ItemHold>& hold)
{
    if (!canCallAPI()) {
        completionHandler(std::unexpected(apiNotReady()));
        return;
    }
    const std::optional<ItemIdentifier> parentIdentifier = container->item().parentIdentifier();
    std::optional<ItemIdentifier> destinationRemoteIdentifier;
    if (parentIdentifier) {
        // A failed lookup is treated like a missing remote identifier and ends in the same error
        // below.
        if (auto fetched = persistenceManager_->fetchRemoteIdentifier(*parentIdentifier)) {
            destinationRemoteIdentifier = std::move(*fetched);
        }
    }
    // The server can only move an item into a folder it knows, so a parent without a remote
    // identifier, such as one not yet created there, stops the move here.
    if (!parentIdentifier || !destinationRemoteIdentifier) {
        completionHandler(std::unexpected(SyncResolverError::unfulfilledRequirement(
            "No parentIdentifier: " + describe(parentIdentifier) +
            " OR destinationRemoteIdentifier. Unfulfilled requirements")));
        return;
    }
    // Asked only after the requirements are met, because asking spends the hold. A move refused
    // above leaves the hold as it was.
    if (const auto use = heldUse(hold, remoteItem); use != ItemHold::Use::none) {
        sendHeld(use, hold, std::move(container), remoteItem, *destinationRemoteIdentifier, oldURL, {},
                 std::move(completionHandler));
        return;
    }
    syncAPICommunicator_->moveItem(std::move(container), remoteItem, *destinationRemoteIdentifier,
                                   SyncItemExistBehavior::rename, oldURL, std::move(completionHandler));
}

void LocalChangesListenerAPICommunicator::performRenameItem(std::shared_ptr<LocalPersistableContainer> container,
                                                            const RemoteItem& remoteItem, const std::string& oldName,
                                                            Completion completionHandler,
                                                            const std::shared_ptr<ItemHold>& hold)
{
    if (!canCallAPI()) {
        completionHandler(std::unexpected(apiNotReady()));
        return;
    }
    // A held rename uses the same call as a held move: it passes no destination and an empty old
    // URL, where a move passes an empty old name.
    if (const auto use = heldUse(hold, remoteItem); use != ItemHold::Use::none) {
        sendHeld(use, hold, std::move(container), remoteItem, std::nullopt, {}, oldName, std::move(completionHandler));
        return;
    }
    syncAPICommunicator_->renameItem(std::move(container), remoteItem, oldName, SyncItemExistBehavior::rename,
                                     std::move(completionHandler));
}

// Expects a use other than none, and then a non-null hold. When the request takes over, it ends
// the registration itself. When it runs under the hold, the hold outlasts a success and is
// relinquished on failure.
void LocalChangesListenerAPICommunicator::sendHeld(ItemHold::Use use, const std::shared_ptr<ItemHold>& hold,
                                                   std::shared_ptr<LocalPersistableContainer> container,
                                                   const RemoteItem& remoteItem,
                                                   const std::optional<ItemIdentifier>& destinationRemoteIdentifier,
                                                   const URL& oldURL, const std::string& oldName,
                                                   Completion completionHandler)
{
    const bool endsHold = use == ItemHold::Use::takesOver;
    if (!endsHold) {
        completionHandler = relinquishingOnFailure(hold, std::move(completionHandler));
    }
    syncAPICommunicator_->moveOrRenameHeldItem(std::move(container), remoteItem, destinationRemoteIdentifier, oldURL,
                                               oldName, SyncItemExistBehavior::rename, endsHold,
                                               std::move(completionHandler));
}

// Tells whether the deleted item's local identifier now belongs to something else. A row under
// that identifier that is not marked for deletion, or is marked but has a different remote
// identifier, gives true. No row, or a failed lookup, gives false.
bool LocalChangesListenerAPICommunicator::isTakenByAnotherItem(const LocalItem& deleted) const
{
    auto stored = persistenceManager_->fetchLocalItem(deleted.identifier());
    return stored && *stored && (!(*stored)->isMarkedForDeletion() || (*stored)->remoteIdentifier() != deleted.remoteIdentifier());
}

void LocalChangesListenerAPICommunicator::cancelUpload(const ItemIdentifier& localIdentifier)
{
    if (uploadManager_) {
        uploadManager_->cancelUpload(localIdentifier);
    }
}

bool LocalChangesListenerAPICommunicator::isUploading(const ItemIdentifier& localIdentifier) const
{
    return uploadManager_ && uploadManager_->isUploading(localIdentifier);
}

void LocalChangesListenerAPICommunicator::performDeleteRemoteItem(const LocalItem& localItem,
                                                                  Completion completionHandler)
{
    if (!canCallAPI()) {
        completionHandler(std::unexpected(apiNotReady()));
        return;
    }
    // A new file may have taken over the identifier of the deleted one. Cancelling by identifier
    // would then stop the upload of the new file.
    if (!isTakenByAnotherItem(localItem)) {
        cancelUpload(localItem.identifier());
    }
    // Comes after the cancelled upload on purpose: an item that never reached the server has no
    // remote identifier, but its upload may still be under way.
    if (!localItem.remoteIdentifier()) {
        SyncLog::localChangesListener()->debug("No remoteIdentifier for {}. Nothing to delete.",
                                               localItem.debugDescription());
        completionHandler(std::unexpected(SyncResolverError::notFoundOnAPI()));
        return;
    }
    const ItemIdentifier remoteIdentifier = *localItem.remoteIdentifier();
    // There is no point in fetching content for an item that is about to be deleted.
    if (downloadManager_) {
        downloadManager_->cancelDownload(remoteIdentifier);
    }
    syncAPICommunicator_->deleteItem(
        localItem, remoteIdentifier,
        [weakSelf = weak_from_this(), localItem, remoteIdentifier,
         completionHandler = std::move(completionHandler)](common::Result<void, SyncResolverError> result) mutable {
            auto self = weakSelf.lock();
            if (result) {
                SyncLog::localChangesListener()->debug("Item deleted with identifier {}, path {}",
                                                       remoteIdentifier.string(), localItem.rootRelativePath());
                if (self) {
                    // The completion moves along and is called once the local records have been
                    // cleaned up.
                    self->deleteAndComplete(localItem, std::move(completionHandler));
                }
                return;
            }
            const SyncResolverError& error = result.error();
            // The server refused the deletion and still has the item. Only the local row is
            // dropped, without cascading to the remote one, and the caller still receives the
            // error.
            if (self && error.isForbidden()) {
                (void)self->forgetDeletedItem(localItem, false);
            }
            SyncLog::localChangesListener()->warning(
                "Error while deleting item. Remote identifier {}, path {}, error: {}", remoteIdentifier.string(),
                localItem.rootRelativePath(), error.description());
            completionHandler(std::move(result));
        });
}

// Removes the records after the server has confirmed the deletion. The database work runs on the
// processing queue, and the completion is posted to the main queue.
void LocalChangesListenerAPICommunicator::deleteAndComplete(const LocalItem& item, Completion completionHandler)
{
    processingQueue_->async([weakSelf = weak_from_this(), item, completionHandler = std::move(completionHandler)] {
        auto self = weakSelf.lock();
        if (!self) {
            return;
        }
        // An item that was not marked for deletion keeps its row, yet the completion still reports
        // success and the hashes are still updated.
        if (item.isMarkedForDeletion()) {
            // The remote row goes as well, since the item no longer exists on the server. If this
            // fails, the caller gets the error and no hash update is triggered.
            auto deleted = self->forgetDeletedItem(item, true);
            if (!deleted) {
                platform::DispatchQueue::main()->async(
                    [completionHandler, error = std::move(deleted).error()] { completionHandler(std::unexpected(error)); });
                return;
            }
            if (item.remoteIdentifier()) {
                (void)self->persistenceManager_->deleteNonReadableItem(*item.remoteIdentifier(), true);
            }
        }
        platform::DispatchQueue::main()->async([completionHandler] { completionHandler({}); });
        // Without a remote identifier there is nothing to address the hash update to.
        if (item.remoteIdentifier()) {
            self->triggerHashesUpdaters(*item.remoteIdentifier());
        }
    });
}

common::Result<void, SyncResolverError> LocalChangesListenerAPICommunicator::forgetDeletedItem(
    const LocalItem& item, bool cascadeToRemoteItem)
{
    // A marked row is found by its remote item: it may have let go of its
    // inode number meanwhile, for a new item that took the number.
    if (item.isMarkedForDeletion() && item.remoteIdentifier()) {
        return persistenceManager_->deleteLocalItemMarkedForDeletion(*item.remoteIdentifier(), cascadeToRemoteItem);
    }
    // An unmarked row, or one that has no remote identifier, is looked up by its local identifier
    // instead.
    return persistenceManager_->deleteLocalItem(item.identifier(), cascadeToRemoteItem);
}

// Runs the name hash update first and schedules the other hashes when it is done.
void LocalChangesListenerAPICommunicator::triggerHashesUpdaters(const ItemIdentifier& forRemoteIdentifier)
{
    // Captures the scheduler and the identifier rather than this object, so the step still works
    // if the communicator is destroyed while the name hash update is running.
    auto scheduleHashes = [scheduler = hashUpdaterScheduler_, forRemoteIdentifier] {
        if (scheduler) {
            scheduler->schedule(forRemoteIdentifier);
        }
    };
    if (!nameHashUpdater_) {
        scheduleHashes();
        return;
    }
    // The result is ignored on purpose: a failed name hash update does not keep the other hashes
    // from being scheduled.
    nameHashUpdater_->perform(forRemoteIdentifier,
                              [scheduleHashes](const common::Result<void, SyncResolverError>&) { scheduleHashes(); });
}

void LocalChangesListenerAPICommunicator::performMetadataForRemoteItem(const std::string& rootRelativePath,
                                                                       MetadataCompletion completionHandler)
{
    if (!canCallAPI()) {
        completionHandler(std::unexpected(apiNotReady()));
        return;
    }
    syncAPICommunicator_->itemMetadata(
        SyncAPIItemIdentifier::path(rootRelativePath),
        [completionHandler = std::move(completionHandler)](
            common::Result<SyncAPICommunicator::ItemWithHashPointer, SyncAPIError> result) {
            if (!result) {
                // Callers of this class deal with SyncResolverError only, so the API error is
                // converted before it is passed on.
                completionHandler(std::unexpected(SyncResolverError::from(result.error())));
                return;
            }
            completionHandler(std::move(*result));
        });
}

} // namespace korvana::sync
