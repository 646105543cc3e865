// The second step's actions on one local item: creating a local-only item on
// the server, reacting to a remote item the server no longer has, deleting
// locally, cleaning up after a remote move out of the synced area, and the
// reports of items that cannot be synced.

#include <KorvanaSync/core/KvSecondStepSyncTask.h>

#include <KorvanaSync/core/PathSafety.h>
#include <KorvanaSync/core/SelectiveSyncHandlerInternal.h>
#include <KorvanaSync/core/SyncLog.h>
#include <KorvanaSync/core/SyncStatusDelegate.h>
#include <KorvanaSync/core/SyncTaskDelegate.h>
#include <KorvanaSync/local/HashUpdaterScheduling.h>
#include <KorvanaSync/persistence/LocalDirectoryContainer.h>
#include <KorvanaSync/persistence/LocalFileContainer.h>
#include <KorvanaSync/persistence/PersistenceManager.h>
#include <KorvanaSync/persistence/RemotePersistableContainer.h>
#include <KorvanaSync/remote/SyncAPICommunicatorWithLocalItems.h>
#include <KorvanaSync/status/SyncErrorGatherable.h>
#include <KorvanaSync/status/UnsyncedLocalWork.h>
#include <KorvanaSync/transfers/Uploader.h>

#include <KorvanaPlatform/DispatchQueue.h>

#include <string_view>
#include <unordered_set>

namespace korvana::sync {

namespace {

/// The local place of a server path below the sync root ("a/b" or "/a/b"),
/// or none when a component is not a usable name or the place would not lie
/// strictly below the root.
std::optional<std::filesystem::path> localURLOfServerPath(const std::filesystem::path& rootDirectoryURL,
                                                          std::string_view path)
{
    std::filesystem::path url = rootDirectoryURL;
    std::size_t start = 0;
    bool any = false;
    // The bound is <= so that the end of the path closes the last component. For "/a/b" the empty
    // part before the first "/" is skipped, then "a" (1 to 2) and "b" (3 to 4) are added, and
    // start becomes 5, past the size of 4.
    while (start <= path.size()) {
        const auto end = std::min(path.find('/', start), path.size());
        const auto component = path.substr(start, end - start);
        if (!component.empty()) {
            // One refused name gives up the whole path. Leaving out just that component would name
            // a different place.
            if (!isAcceptableItemName(component)) {
                return std::nullopt;
            }
            url /= std::string(component);
            any = true;
        }
        start = end + 1;
    }
    // Paths such as "" and "/" have no component and would give the root itself; `any` stays false
    // for them. The built place is then checked once more as a whole.
    if (!any || !isStrictlyBelow(url, rootDirectoryURL)) {
        return std::nullopt;
    }
    return url;
}

/// The form in which subscriptions compare a URL: directories end in "/".
std::filesystem::path subscriptionForm(const std::filesystem::path& url, ItemType type)
{
    // Dividing by an empty path adds the separator: "root/a" becomes "root/a/". A file's URL
    // passes unchanged.
    return type == ItemType::directory ? url / "" : url;
}

} // namespace

// Chooses by the container's dynamic type. A file is first looked up by path, and its upload is
// queued only if the server has nothing there. A directory is created without a lookup, and the
// rename behavior covers a name already in use. Each way through calls the completion once, as
// long as the asynchronous calls answer once; a new way out has to do the same, or the walk waits
// for this item.
void KvSecondStepSyncTask::createItemOnBackend(const ContainerPointer& container, AnalyseCompletion completion)
{
    const LocalItem& item = container->item();
    if (auto file = std::dynamic_pointer_cast<LocalFileContainer>(container)) {
        // The callback owns the task and the file container, so both live until the answer. `item`
        // is a reference into the container and is not used in the callback.
        itemFetcher_.fetchItemFromAPI(
            item.rootRelativePath(),
            [self = shared_from_this(), file, completion = std::move(completion)](SecondStepItemFetcher::Result found) {
                if (found) {
                    completion(std::unexpected(SyncResolverError::unfulfilledRequirement(
                        "Another item with the same path already exists. It will be handled by the first step")));
                    return;
                }
                // Only notFoundOnAPI shows that the path is free. After another error the server
                // may still have an item there, so nothing is uploaded.
                if (found.error().kind() != SyncResolverError::Kind::notFoundOnAPI) {
                    completion(std::unexpected(found.error()));
                    return;
                }
                SyncLog::syncLoopAction()->debug("Found new local file at path {}. Starting upload...",
                                                 file->item().debugDescription());
                // Its outcome does not come back here: the upload queue runs it
                // on its own schedule.
                self->uploader_->uploadFile(file, UploadPriority::high, nullptr);
                completion(std::pair{DirectoryBrowseAction::hardStop, HashCalculationAction::none});
            });
        return;
    }
    if (auto directory = std::dynamic_pointer_cast<LocalDirectoryContainer>(container)) {
        SyncLog::syncLoopAction()->debug("Found new local directory at path {}. Creating directory...",
                                         item.debugDescription());
        syncAPICommunicator_->createDirectory(
            directory, SyncItemExistBehavior::rename,
            [self = shared_from_this(), completion = std::move(completion)](common::Result<void, SyncResolverError> created) {
                // The completion moves to the processing queue, whichever queue the communicator
                // answered on. browseChildren is given after the server has confirmed the
                // directory, so its children are not handled before their parent exists there.
                self->processingQueue_->async([completion, created = std::move(created)] {
                    if (created) {
                        completion(std::pair{DirectoryBrowseAction::browseChildren, HashCalculationAction::none});
                    } else {
                        completion(std::unexpected(created.error()));
                    }
                });
            });
        return;
    }
    // A container that is neither file nor directory still gets an answer, so the caller is not
    // left waiting.
    completion(std::unexpected(SyncResolverError::unfulfilledRequirement(
        "Cannot create item on backend for unknown type: " + item.rootRelativePath())));
}

// Turns a failed fetch into the item's result. For notFoundOnAPI, canItemBeDeletedWithoutLoss
// decides between deleting the item and keeping it for a new creation; if that works, the answer
// is hardStop with a recalculated hash. Other errors change nothing and are returned as they came.
KvSecondStepSyncTask::AnalyseResult KvSecondStepSyncTask::processErrorFromFetchItemFromAPI(
    const ContainerPointer& container, const SyncResolverError& error)
{
    const auto path = container->item().rootRelativePath();
    // Starts as the incoming error and is replaced when keeping or deleting fails, so that the
    // caller gets the later cause and not notFoundOnAPI.
    SyncResolverError failure = error;
    if (error.kind() == SyncResolverError::Kind::notFoundOnAPI) {
        SyncLog::syncDecision()->debug("Found item deleted remotely at path {}. Deleting locally...", path);
        switch (canItemBeDeletedWithoutLoss(*container)) {
        case Deletability::canceled:
            // Left before anything was changed: a canceled check has not shown whether deleting
            // would lose something.
            return std::unexpected(SyncResolverError::canceled());
        case Deletability::unsafe: {
            // Local work would go with it: the item stays, and without its
            // link the next run creates it on the server again.
            SyncLog::syncDecision()->info("Keeping item at path {} that was deleted remotely: it holds local changes "
                                          "that are not on the server. It will be created on the server again",
                                          path);
            auto kept = keepItemForRecreation(*container, fetchRemoteIdentifier(*container));
            if (kept) {
                return std::pair{DirectoryBrowseAction::hardStop, HashCalculationAction::recalculate};
            }
            failure = kept.error();
            break;
        }
        case Deletability::safe: {
            auto deleted = deleteItem(*container, true);
            if (deleted) {
                return std::pair{DirectoryBrowseAction::hardStop, HashCalculationAction::recalculate};
            }
            failure = deleted.error();
            break;
        }
        }
    }
    SyncLog::sync()->info("Caught error while processing error from fetchItemFromAPI {}: {}", path,
                          failure.description());
    return std::unexpected(failure);
}

// Works in a fixed order: the local item, the mark on its remote record, the database, the
// subscription. Each step runs only if the ones before it succeeded. With andRemote false the
// remote record is neither read nor marked, and persist gets a null pointer for it.
common::Result<void, SyncResolverError> KvSecondStepSyncTask::deleteItem(LocalPersistableContainer& container,
                                                                         bool andRemote)
{
    if (auto deleted = container.deleteItem(rootDirectoryURL_); !deleted) {
        return deleted;
    }
    std::shared_ptr<RemotePersistableContainer> remote;
    if (andRemote) {
        // An item without a link, or one whose remote record is not found, leaves `remote` null
        // and the deletion goes on with the local side alone. A failed read, in contrast, ends it.
        if (const auto& remoteIdentifier = container.item().remoteIdentifier()) {
            auto fetched = persistenceManager_->fetchRemotePersistableContainer(*remoteIdentifier);
            if (!fetched) {
                return std::unexpected(fetched.error());
            }
            remote = std::move(*fetched);
        }
        SyncLog::syncLoopAction()->info("Deleting locally item {}. RemoteItem counterpart: {}",
                                        container.item().debugDescription(),
                                        remote ? remote->item().debugDescription() : std::string("nil"));
        if (remote) {
            remote->markForDeletion();
        }
    }
    // Both containers go into one call, so the mark has to be set before this line.
    if (auto persisted = persistenceManager_->persist(&container, remote.get(), true); !persisted) {
        return persisted;
    }
    // The subscription goes last, after the database took the deletion. The lookup needs the
    // subscription form: without the closing "/" a directory would not match.
    const auto url = subscriptionForm(container.item().url(rootDirectoryURL_), container.item().type());
    if (selectiveSyncHandler_ && selectiveSyncHandler_->isURLInSubscriptions(url, container.item().type())) {
        selectiveSyncHandler_->removeSubscription(url, false, true);
    }
    return {};
}

// Cuts the tie between a local item and the server item that vanished, leaving the local content
// alone. The old remote record is marked for deletion, the link cleared and both persisted; then
// what is stored under `remoteIdentifier` is removed. That identifier is passed separately because
// an item without a link can still have one that the caller found elsewhere.
common::Result<void, SyncResolverError> KvSecondStepSyncTask::keepItemForRecreation(
    LocalPersistableContainer& container, const std::optional<ItemIdentifier>& remoteIdentifier)
{
    std::shared_ptr<RemotePersistableContainer> remote;
    // Read before the link is cleared below; afterwards it would be false for each item.
    const bool wasLinked = container.item().remoteIdentifier().has_value();
    if (const auto& linked = container.item().remoteIdentifier()) {
        auto fetched = persistenceManager_->fetchRemotePersistableContainer(*linked);
        if (!fetched) {
            // A failed read returns while the link is still in place, so the item is left as it
            // was.
            return std::unexpected(fetched.error());
        }
        remote = std::move(*fetched);
        if (remote) {
            remote->markForDeletion();
        }
    }
    // A null container clears the link. Without one, canItemBeSafelyDeletedLocally answers unsafe,
    // which also protects the item from deletion in later checks.
    container.linkToRemoteContainer(nullptr);
    if (auto persisted = persistenceManager_->persist(&container, remote.get(), true); !persisted) {
        return persisted;
    }
    // The results of these removals are ignored: the item is already kept and persisted, and that
    // is what the caller is told.
    if (remoteIdentifier) {
        // What is stored of the vanished server item would otherwise stand in
        // the way of the new one (a stored item at the same path blocks the
        // creation; a non-readable record would link the item again).
        (void)persistenceManager_->deleteAPIItemWithHash(*remoteIdentifier);
        // For an item without a link the identifier may come from a non-readable record, so that
        // record is removed here.
        if (!wasLinked) {
            (void)persistenceManager_->deleteNonReadableItem(*remoteIdentifier, false);
        }
    }
    return {};
}

// Removes an item locally when its parent on the server has no local counterpart. The tests go
// from cheap to expensive, and each early return leaves the item on disk. Deletion needs a server
// parent that is known and not synced, a remote record, a server path usable as a local place, no
// writable subscription there, and no local work that would be lost.
void KvSecondStepSyncTask::handleItemRemotelyMovedToLocallyNotSyncedParent(const SyncAPIItemWithHash& apiItem,
                                                                           const ContainerPointer& container)
{
    const auto cannotFind = [&] {
        SyncLog::sync()->info("Cannot find RemoteItem for {}", apiItem.remoteIdentifier());
    };
    // Nearly every item of a walk stays where its synced parent is: that one
    // read answers first, and the item's remote record with its hashes is
    // read only for an item that may have to go.
    if (!apiItem.parentRemoteIdentifier()) {
        return;
    }
    ItemIdentifier serverParent(*apiItem.parentRemoteIdentifier());
    // In a folder of 500 files with the same synced parent, the first file costs a read and the
    // other 499 stop here. Only a synced parent is remembered; one that is not synced is looked up
    // again for each item.
    if (folder_.syncedServerParent == serverParent) {
        // A sibling found it synced: the folder's items share their parent.
        return;
    }
    const auto parent = persistenceManager_->fetchLocalItemForRemoteIdentifier(serverParent);
    // A failed read must not pass for a parent that is not synced, because that finding leads
    // towards deletion.
    if (!parent) {
        return cannotFind();
    }
    if (*parent) {
        // The new parent is synced: the first step carries out the move.
        folder_.syncedServerParent = std::move(serverParent);
        return;
    }
    auto remote = persistenceManager_->fetchRemotePersistableContainer(ItemIdentifier(apiItem.remoteIdentifier()));
    if (!remote) {
        return cannotFind();
    }
    // Without a remote record there is nothing to mark, and the item stays.
    if (!*remote) {
        return;
    }
    const LocalItem& item = container->item();
    const auto url = localURLOfServerPath(rootDirectoryURL_, apiItem.path());
    if (!url) {
        SyncLog::syncDecision()->info("Not judging the remote move of {}: the server path cannot be a local place",
                                      item.rootRelativePath());
        return;
    }
    // The place asked about is the one the server now gives, not the item's present local place. A
    // subscribed item that is not writable is still a candidate for deletion.
    if (selectiveSyncHandler_ && selectiveSyncHandler_->isURLInSubscriptions(subscriptionForm(*url, item.type()), item.type()) &&
        apiItem.writable()) {
        return;
    }
    // Comes last because it may read the database for the whole subtree and search the disk.
    switch (canItemBeDeletedWithoutLoss(*container)) {
    case Deletability::canceled:
        return;
    case Deletability::unsafe:
        // Only a file can be queued for upload. A directory with local work just stays where it
        // is.
        if (auto file = std::dynamic_pointer_cast<LocalFileContainer>(container)) {
            // The local content goes up again rather than being lost.
            uploader_->uploadFile(file, UploadPriority::normal, nullptr);
        }
        return;
    case Deletability::safe:
        break;
    }
    // Read before the deletion and used after it, so the value does not depend on what deleteItem
    // does to the item.
    const auto parentURL = item.url(rootDirectoryURL_).parent_path();
    if (auto deleted = container->deleteItem(rootDirectoryURL_); !deleted) {
        return cannotFind();
    }
    (*remote)->markForDeletion();
    if (auto persisted = persistenceManager_->persist(container.get(), remote->get(), true); !persisted) {
        return cannotFind();
    }
    // Scheduled after persist, so that the parent's hash is not worked out from rows that still
    // hold the item. An item without a parent has no hash above it to renew.
    if (item.parentIdentifier() && hashUpdaterScheduler_) {
        hashUpdaterScheduler_->schedule(parentURL);
    }
}

// Judges an item and its whole subtree by the database and the upload queue, without looking at
// the disk; canItemBeDeletedWithoutLoss adds that. Missing rows and failed reads count as unsafe,
// so doubt keeps the item. In a folder of three files, a single one waiting for upload makes the
// whole folder unsafe.
KvSecondStepSyncTask::Deletability KvSecondStepSyncTask::canItemBeSafelyDeletedLocally(
    const LocalPersistableContainer& container)
{
    const LocalItem& item = container.item();
    // isOnServer would refuse this item too, but here the upload queue need not be asked.
    if (!item.remoteIdentifier()) {
        return Deletability::unsafe;
    }
    // One question to the upload queue for the whole subtree.
    std::unordered_set<ItemIdentifier> uploading;
    for (auto& identifier : uploader_->uploadingOrQueuedItems()) {
        uploading.insert(std::move(identifier));
    }
    // An item counts as on the server if it is linked, is not in the upload queue, and has a
    // remote record whose pending transfer is not an upload. A record that cannot be read counts
    // against it.
    const auto isOnServer = [&](const LocalItem& local) {
        if (!local.remoteIdentifier() || uploading.contains(local.identifier())) {
            return false;
        }
        const auto remote = persistenceManager_->fetchRemoteItem(*local.remoteIdentifier());
        return remote && *remote && (*remote)->pendingTransfer() != PendingTransfer::upload;
    };
    if (!isOnServer(item)) {
        return Deletability::unsafe;
    }
    const auto descendants = persistenceManager_->fetchAllChildrenLocalIdentifiers(item.identifier());
    if (!descendants) {
        return Deletability::unsafe;
    }
    for (const auto& identifier : *descendants) {
        // Asked for each descendant, since each costs up to two database reads and a subtree can
        // be large.
        if (isCanceling()) {
            return Deletability::canceled;
        }
        const auto local = persistenceManager_->fetchLocalItem(identifier);
        // A descendant whose row is gone or unreadable cannot be vouched for, so the whole item
        // stays.
        if (!local || !*local || !isOnServer(**local)) {
            return Deletability::unsafe;
        }
    }
    return Deletability::safe;
}

// The check to use before a deletion: first the stored state, then what is really on disk. Both
// must agree that nothing would be lost.
KvSecondStepSyncTask::Deletability KvSecondStepSyncTask::canItemBeDeletedWithoutLoss(
    const LocalPersistableContainer& container)
{
    const auto stored = canItemBeSafelyDeletedLocally(container);
    if (stored != Deletability::safe) {
        return stored;
    }
    const auto url = container.item().url(rootDirectoryURL_);
    std::error_code error;
    // symlink_status does not follow links, so a link with a missing target still counts as
    // present. With the error code it does not throw, and a failure other than "not found" goes on
    // to the search below.
    if (std::filesystem::symlink_status(url, error).type() == std::filesystem::file_type::not_found) {
        return Deletability::safe;
    }
    // Entries on disk the database does not know, and files changed since the
    // server last had them, are local work too.
    if (const auto unsynced = findUnsyncedLocalWork(*persistenceManager_, url, [this] { return isCanceling(); },
                                                      ChangedFiles::count)) {
        // Cancellation is looked at before the finding. Otherwise a search cut short could pass
        // for unsafe, and callers answer that with an upload or by unlinking the item.
        if (isCanceling()) {
            return Deletability::canceled;
        }
        SyncLog::syncDecision()->info("{} is not on the server yet: {} is not deleted locally", unsynced->string(),
                                      container.item().rootRelativePath());
        return Deletability::unsafe;
    }
    return Deletability::safe;
}

// Both delegate and gatherer may be missing; the error is then dropped without notice.
void KvSecondStepSyncTask::addLoopError(const SyncError& error, const LocalItem& item)
{
    if (const auto taskDelegate = syncTaskDelegate_.lock()) {
        if (const auto gatherer = taskDelegate->syncErrorGatherer()) {
            gatherer->addError(error, item.identifier(), SyncErrorCategory::loop);
        }
    }
}

// The result is the same whether or not an error is reported: the walk stops at this item and its
// hash is recalculated. The status delegate decides about the report, and without a delegate there
// is none.
KvSecondStepSyncTask::AnalyseResult KvSecondStepSyncTask::reportLocalItemInReadonlyParent(
    const LocalPersistableContainer& container)
{
    const LocalItem& item = container.item();
    if (const auto statusDelegate = syncStatusDelegate_.lock();
        statusDelegate && statusDelegate->isRegularRemoteDirectory(item.name(), item.parentDirectoryPath())) {
        SyncLog::syncDecision()->info(
            "Found item locally at path {} in read-only directory: Reporting the error to the user...",
            item.rootRelativePath());
        addLoopError(SyncError::Kind::itemIsInReadonlyDirectory, item);
    }
    return std::pair{DirectoryBrowseAction::hardStop, HashCalculationAction::recalculate};
}

// A stored record is enough for a report; without one the status delegate is asked. The category
// then picks the error, and the result is hardStop with recalculate in each case.
KvSecondStepSyncTask::AnalyseResult KvSecondStepSyncTask::reportNonReadableItem(
    const LocalPersistableContainer& container, const std::optional<NonReadableItem>& nonReadableItem)
{
    const LocalItem& item = container.item();
    bool report = nonReadableItem.has_value();
    if (!report) {
        const auto statusDelegate = syncStatusDelegate_.lock();
        report = statusDelegate && statusDelegate->isRegularRemoteDirectory(item.name(), item.parentDirectoryPath());
    }
    if (report) {
        SyncLog::syncDecision()->info("Found non readable item locally at path {}: Reporting the error to the user...",
                                      item.rootRelativePath());
        std::optional<SyncError> error;
        // Here the delegate alone asked for the report, and there is no category to choose by.
        if (!nonReadableItem) {
            error = SyncError::Kind::itemIsReadonlyOnRemote;
        } else {
            switch (nonReadableItem->category()) {
            case NonReadableItemCategory::unknown:
            case NonReadableItemCategory::unsupportedItem:
            case NonReadableItemCategory::selectivelyNotSynced:
                break;
            case NonReadableItemCategory::nonReadableRemotely:
                error = SyncError::from(SyncResolverError::remoteItemIsReadOnly(), rootDirectoryURL_);
                break;
            case NonReadableItemCategory::duplicatedNameRemotely:
                error = SyncError::from(SyncResolverError::anotherItemWithSameNameOnFileSystem(), rootDirectoryURL_);
                break;
            }
        }
        // Still empty for unknown, unsupported and selectively unsynced items: these are logged,
        // but no error reaches the gatherer.
        if (error) {
            addLoopError(*error, item);
        }
    }
    return std::pair{DirectoryBrowseAction::hardStop, HashCalculationAction::recalculate};
}

} // namespace korvana::sync
