// The local-changes listener's moves, renames and replaces, and the rename
// and move requests they queue.

#include <KorvanaSync/local/LocalChangesListenerImplementation.h>

#include <KorvanaSync/core/PathSafety.h>
#include <KorvanaSync/core/SelectiveSyncHandlerInternal.h>
#include <KorvanaSync/core/SyncLog.h>
#include <KorvanaSync/core/SyncStatusDelegate.h>
#include <KorvanaSync/core/SyncTaskDelegate.h>
#include <KorvanaSync/local/HashUpdaterScheduling.h>
#include <KorvanaSync/local/LocalChangesListenerAPICommunicator.h>
#include <KorvanaSync/local/ParentDirectoryModificationTime.h>
#include <KorvanaSync/local/RenameItemContainer.h>
#include <KorvanaSync/persistence/LocalDirectoryContainer.h>
#include <KorvanaSync/persistence/LocalFileContainer.h>
#include <KorvanaSync/persistence/PersistenceManager.h>

#include <utility>

namespace korvana::sync {

namespace {

// Decides between a rename and a move: /a/x.txt and /a/y.txt share a parent, so that change is a
// rename, while /a/x.txt and /b/x.txt do not. Both parents are compared in normalized form, so a
// mere difference in spelling that normalizing removes does not turn a rename into a move.
bool haveSameParent(const std::filesystem::path& lhs, const std::filesystem::path& rhs)
{
    return normalizedParentPath(lhs) == normalizedParentPath(rhs);
}

} // namespace

// The old name and the parent flag are derived from the members oldURL and newURL, not from the
// parameters, which have been moved from by then. That relies on both URLs being declared before
// the derived members, since members are initialized in the order of their declaration.
RenameItemContainer::RenameItemContainer(URL oldURL_, URL newURL_,
                                         std::shared_ptr<LocalPersistableContainer> localPersistableContainer_,
                                         RemoteItem remoteItem_)
    : oldURL(std::move(oldURL_))
    , newURL(std::move(newURL_))
    , localPersistableContainer(std::move(localPersistableContainer_))
    , remoteItem(std::move(remoteItem_))
    , oldName(normalizedFileName(oldURL))
    , parentChanged(!haveSameParent(oldURL, newURL))
{
}

// Looks up the stored row at the destination path, by name and parent, and returns it if it
// belongs to another item of the same kind. It has to run before the moved item is persisted at
// that path.
std::optional<LocalItem> LocalChangesListenerImplementation::replacedLocalItem(const URL& url,
                                                                               const ItemIdentifier& movedIdentifier,
                                                                               ItemType movedType)
{
    auto parentPath = LocalItem::parentRelativePath(url, rootDirectoryURL_);
    // A path for which no parent relative to the sync root can be found has no row to look up, so
    // nothing counts as replaced.
    if (!parentPath) {
        return std::nullopt;
    }
    auto stored = persistenceManager_->fetchLocalItem(normalizedFileName(url), *parentPath);
    // A failed read is handled like an empty place. A row with the moved item's own identifier is
    // that item already stored at its new path, not one it replaced, and a file does not count as
    // replacing a directory or the other way round.
    if (!stored || !*stored || (*stored)->identifier() == movedIdentifier || (*stored)->type() != movedType) {
        return std::nullopt;
    }
    return std::move(**stored);
}

bool LocalChangesListenerImplementation::takesThePlaceOfAnotherItem(const std::optional<LocalItem>& replaced,
                                                                    const URL& newURL, bool isReplacing)
{
    // A rename onto an existing item replaces it in one step, and the event
    // stream of this platform reports no removal for the item that was there:
    // the move alone arrives. The stored item of the same kind at the
    // destination tells that it was a replace. Events of one kind are handled
    // in the order they happened, so an item that moved away from there
    // earlier is already stored at its new place.
    if (isReplacing || !replaced) {
        // Either the event already said it was a replace, or no row was found at the destination;
        // in both cases the caller's flag stands as it came.
        return isReplacing;
    }
    SyncLog::localChangesListener()->info("{} took the place of another item: handled as a replace",
                                          newURL.string());
    return true;
}

// Has three outcomes: an error, an empty optional when there is nothing to do, or the identifier
// of the moved item. Callers must tell the empty value from an error, because they end with
// success on it.
common::Result<std::optional<ItemIdentifier>, SyncResolverError>
LocalChangesListenerImplementation::movedItemIdentifier(const URL& oldURL, const URL& newURL, std::string_view event)
{
    if (isSameLexicalPath(oldURL, newURL)) {
        SyncLog::localChangesListener()->error("Got a {} event with oldURL == newURL with value: {}. Doing nothing",
                                               event, newURL.string());
        return std::nullopt;
    }
    // The identifier is read at the new path, since the item is already there when the event is
    // handled. It is what ties the moved item to its stored row, which still carries the old path.
    auto identifier = LocalItem::localIdentifier(newURL);
    if (!identifier) {
        return std::unexpected(std::move(identifier).error());
    }
    // This runs before the callers fetch a container by the identifier, so their lookup sees the
    // database after a reused identifier has been released.
    if (auto released = releaseReusedIdentifier(newURL, *identifier); !released) {
        return std::unexpected(std::move(released).error());
    }
    // Errors recorded for the item before this move are dropped; a request queued for the move
    // records its own if it fails.
    removeAllErrors(*identifier);
    return *identifier;
}

// ------------------------------------------------------------- files

void LocalChangesListenerImplementation::renameFile(const URL& oldURL, const URL& newURL, bool isReplacing)
{
    // The steps return at the first failure, and the error ends here in the log. Nothing is passed
    // on to the caller of the event.
    if (auto result = renameFileSteps(oldURL, newURL, isReplacing); !result) {
        SyncLog::localChangesListener()->warning("Error while moving / renaming file: {}",
                                                 result.error().description());
    }
}

common::Result<void, SyncResolverError> LocalChangesListenerImplementation::renameFileSteps(const URL& oldURL,
                                                                                            const URL& newURL,
                                                                                            bool isReplacing)
{
    auto log = SyncLog::localChangesListener();
    auto moved = movedItemIdentifier(oldURL, newURL, "fileMovedOrRenamed");
    if (!moved) {
        return std::unexpected(std::move(moved).error());
    }
    const std::optional<ItemIdentifier> identifier = *moved;
    if (!identifier) {
        return {};
    }
    auto stored = persistenceManager_->fetchLocalFileContainer(*identifier);
    if (!stored) {
        return std::unexpected(std::move(stored).error());
    }
    // An identifier without a row means the file was not known under its old path either, so it is
    // treated as new at the destination and no rename is requested.
    if (!*stored) {
        log->info("No localItem in DB for {}. Forwarding to a fileAddedOrUpdated event", newURL.string());
        addOrUpdateFile(newURL);
        return {};
    }
    std::shared_ptr<LocalFileContainer> container = *stored;
    // The row of the item that stood at the destination goes when the moved
    // item is stored there; what it linked to is needed for the conflict.
    std::optional<LocalItem> replaced = replacedLocalItem(newURL, *identifier, ItemType::file);
    isReplacing = takesThePlaceOfAnotherItem(replaced, newURL, isReplacing);
    // A file without a server item that replaces a synced one is held as
    // well: its creation may be on its way, and the replace is finished when
    // it is answered.
    const bool waitsForCreation =
        isReplacing && !container->item().remoteIdentifier() && replaced && replaced->remoteIdentifier();
    // The hold is taken before the row changes and is handed on to the requests that finish the
    // replace. It stays null for a plain move, and also when neither the file nor the item it
    // replaced has a server identifier.
    std::shared_ptr<ItemHold> hold;
    // For example, an unlinked draft.tmp saved over a synced report.txt is held without a server
    // identifier. If draft.tmp is already linked, waitsForCreation is false and holdReplacingItem
    // holds it under its server identifier.
    if (waitsForCreation) {
        hold = localChangesListenerAPICommunicator_->holdItem(container->item(), std::nullopt);
    } else if (isReplacing) {
        hold = holdReplacingItem(container->item());
    }
    // The container takes on the new path before the read-only check, because that check reads the
    // destination folder from the item's current parent. The row itself is persisted only after
    // the check has let the move stand.
    if (auto updated = container->updateLocalItem(newURL, rootDirectoryURL_); !updated) {
        return std::unexpected(std::move(updated).error());
    }
    auto reverted = checkForReadyOnlyParentAndRevert(*container, oldURL, newURL);
    if (!reverted) {
        return std::unexpected(std::move(reverted).error());
    }
    // The check has already put the item back and stored it, so no request is queued and the steps
    // below, meant for a move that stands, are skipped.
    if (*reverted) {
        file_manager::adjustParentDirectoryModificationTime(container->item(), rootDirectoryURL_,
                                                            *persistenceManager_);
        return {};
    }
    // A move changes the contents of both folders, so both stored modification times are
    // refreshed. For a rename the two calls name the same folder.
    updateModificationTimeFromFileSystemToDatabase(normalizedParentPath(oldURL));
    updateModificationTimeFromFileSystemToDatabase(normalizedParentPath(newURL));
    if (auto persisted = persistenceManager_->persist(container.get(), nullptr, true); !persisted) {
        return std::unexpected(std::move(persisted).error());
    }
    if (auto deleted = persistenceManager_->deleteLocalDirectoryContentHashes(*identifier, true); !deleted) {
        return std::unexpected(std::move(deleted).error());
    }
    // The scheduler is optional. The folder scheduled here is the one the item left.
    if (hashUpdaterScheduler_) {
        hashUpdaterScheduler_->schedule(normalizedParentPath(oldURL));
    }
    if (const auto& remoteIdentifier = container->item().remoteIdentifier()) {
        auto remoteItem = persistenceManager_->fetchRemoteItem(*remoteIdentifier);
        if (!remoteItem) {
            return std::unexpected(std::move(remoteItem).error());
        }
        // A file that is linked but whose server item is not stored falls through to
        // addOrUpdateFile below, as there is nothing to base a rename or move request on.
        if (*remoteItem) {
            if (isReplacing) {
                // In a replace the server still has the other item at the destination, so the move
                // goes through the conflict path, which is given the replaced item and the hold. A
                // direct rename or move request is used only when no item was replaced.
                RenameItemContainer renameItemContainer(oldURL, newURL, container, **remoteItem);
                renameItemContainer.hold = hold;
                return deleteAndMoveItemOnConflict(renameItemContainer, ItemType::file, std::move(replaced));
            }
            renameOrMoveFileRequest(container, **remoteItem, normalizedFileName(oldURL), oldURL,
                                    newURL);
            return {};
        }
    }
    if (waitsForCreation) {
        // No server item yet: the file's creation may be on its way under its
        // old name (an editor's temporary file saved over the file). The
        // replaced server item can only go once that creation is answered,
        // right before the new item is renamed to this place. A creation that
        // starts from now on goes under this name and takes the place itself.
        log->info("{} took the place of a synced file before its own creation was answered: the replace is "
                  "finished once it is",
                  newURL.string());
        // Dereferencing replaced is fine here because waitsForCreation is true only if it holds a
        // value. The entry must be stored before the check is scheduled, since a check that finds
        // no entry ends without doing anything.
        rememberReplaceWaitingForCreation(*identifier, std::move(*replaced), hold);
        scheduleReplaceCheck(*identifier);
    }
    // Reached by files that are not linked, waiting or not, and by linked ones without a stored
    // server item.
    addOrUpdateFile(newURL);
    return {};
}

// Keeps at most one entry for each identifier, so a file that replaces several items before its
// creation is answered ends up with the last one replaced.
void LocalChangesListenerImplementation::rememberReplaceWaitingForCreation(const ItemIdentifier& identifier,
                                                                           LocalItem replaced,
                                                                           std::shared_ptr<ItemHold> hold)
{
    // Declared before the lock guard on purpose: locals are destroyed in reverse order, so the
    // mutex is released first and the old hold is let go after it.
    std::shared_ptr<ItemHold> dropped; // let go outside the lock
    std::lock_guard lock(replacesWaitingForCreationMutex_);
    auto found = replacesWaitingForCreation_.find(identifier);
    if (found == replacesWaitingForCreation_.end()) {
        replacesWaitingForCreation_.emplace(identifier, ReplaceWaitingForCreation{std::move(replaced), std::move(hold)});
        return;
    }
    // Replaced again: without a hold of its own the file keeps the earlier one.
    found->second.replaced = std::move(replaced);
    if (hold) {
        dropped = std::exchange(found->second.hold, std::move(hold));
    }
}

// Hands out the entry and erases it under the same lock, so if several checks are pending for one
// file, just one of them gets to finish the replace.
std::optional<LocalChangesListenerImplementation::ReplaceWaitingForCreation>
LocalChangesListenerImplementation::takeReplaceWaitingForCreation(const ItemIdentifier& identifier)
{
    std::lock_guard lock(replacesWaitingForCreationMutex_);
    auto found = replacesWaitingForCreation_.find(identifier);
    if (found == replacesWaitingForCreation_.end()) {
        return std::nullopt;
    }
    ReplaceWaitingForCreation waiting = std::move(found->second);
    replacesWaitingForCreation_.erase(found);
    return waiting;
}

void LocalChangesListenerImplementation::scheduleReplaceCheck(const ItemIdentifier& identifier)
{
    // The work item keeps a weak pointer, so a pending check does not keep the listener alive and
    // does nothing once the listener is gone.
    auto check = platform::DispatchWorkItem::create([weakSelf = weak_from_this(), identifier] {
        if (auto self = weakSelf.lock()) {
            self->finishReplaceAfterCreation(identifier);
        }
    });
    clock_->schedule(platform::DispatchQueue::main(), replaceCheckInterval, check);
}

// Polls until the creation is answered, then works out where the server put the file and queues
// the replace from there to the file's current place. Each run ends by scheduling another check,
// by giving the file up to the sync loop, or by finishing the replace.
void LocalChangesListenerImplementation::finishReplaceAfterCreation(const ItemIdentifier& identifier)
{
    {
        // The lock covers just this lookup and is released before the database is read. The entry
        // may therefore be taken by another check in the meantime, which is why the result of
        // taking it is tested again below.
        std::lock_guard lock(replacesWaitingForCreationMutex_);
        if (!replacesWaitingForCreation_.contains(identifier)) {
            return;
        }
    }
    auto log = SyncLog::localChangesListener();
    auto stored = persistenceManager_->fetchLocalFileContainer(identifier);
    // A failed read and a missing row both count as not linked. Where linked is true, the
    // container in stored is known to exist, and the code further down relies on that.
    const bool linked = stored && *stored && (*stored)->item().remoteIdentifier();
    // The entry stays in the map while the upload runs, so the next check finds it again. A file
    // that is linked goes on at once, whether or not an upload is still reported.
    if (!linked && localChangesListenerAPICommunicator_->isUploading(identifier)) {
        // Still being created (by this listener's request or by the sync loop's).
        scheduleReplaceCheck(identifier);
        return;
    }
    // From here on the entry belongs to this call. Each early return below drops it together with
    // its reference to the hold.
    std::optional<ReplaceWaitingForCreation> waiting = takeReplaceWaitingForCreation(identifier);
    if (!waiting) {
        return;
    }
    if (!linked) {
        log->info("The file {} that replaced another was not created on the server: the sync loop takes it from "
                  "here",
                  identifier.string());
        return;
    }
    std::shared_ptr<LocalFileContainer> container = *stored;
    const LocalItem& item = container->item();
    auto remoteItem = persistenceManager_->fetchRemoteItem(*item.remoteIdentifier());
    // Both parent identifiers are dereferenced below, so a missing one ends the attempt here, just
    // like a missing server item.
    if (!remoteItem || !*remoteItem || !(*remoteItem)->parentIdentifier() || !item.parentIdentifier()) {
        log->info("No stored server item for {}: the sync loop takes it from here", identifier.string());
        return;
    }
    const RemoteItem& created = **remoteItem;
    const URL newURL = item.url(rootDirectoryURL_);
    // Where the creation put the item: in the folder linked to its server
    // folder, under the name it had then.
    URL createdParentURL;
    // If the file's current local folder is linked to the server folder the file was created in,
    // its path is used directly. Otherwise the file has changed folders since, and the local
    // folder linked to that server folder gives the old place.
    if (auto parent = persistenceManager_->fetchLocalItem(*item.parentIdentifier());
        parent && *parent && (*parent)->remoteIdentifier() == created.parentIdentifier()) {
        createdParentURL = normalizedParentPath(newURL);
    } else if (auto folder = persistenceManager_->fetchLocalItemForRemoteIdentifier(*created.parentIdentifier());
               folder && *folder) {
        createdParentURL = (*folder)->url(rootDirectoryURL_);
    } else {
        log->info("The server folder of {} is not stored: the sync loop takes it from here", newURL.string());
        return;
    }
    const URL oldURL = createdParentURL / created.name();
    // Suppose the file was created as draft.tmp and is now report.txt in the same folder: the
    // names differ, so the replace goes on with draft.tmp as the old path. Had it been created as
    // report.txt, folder and name would both match and nothing would be left to do. Names are
    // compared in NFC form, so composed and decomposed accents count as equal.
    if (normalizedPath(createdParentURL) == normalizedParentPath(newURL) &&
        nfcNormalized(created.name()) == nfcNormalized(item.name())) {
        // Created under the new name: it took the place on the server itself.
        return;
    }
    log->info("The creation of {} was answered: the replaced server item goes and the new one moves to its place",
              newURL.string());
    RenameItemContainer renameItemContainer(oldURL, newURL, container, created);
    // The hold taken at the time of the replace is passed on, so the item is not let go in
    // between. If there was none, a new one can be taken now because the item has its server
    // identifier.
    renameItemContainer.hold = waiting->hold ? std::move(waiting->hold) : holdReplacingItem(item);
    if (auto done = deleteAndMoveItemOnConflict(renameItemContainer, ItemType::file, std::move(waiting->replaced));
        !done) {
        log->warning("Error while finishing the replace of {}: {}", newURL.string(), done.error().description());
    }
}

// -------------------------------------------------------- directories

void LocalChangesListenerImplementation::renameDirectory(const URL& oldURL, const URL& newURL, bool isReplacing)
{
    if (auto result = renameDirectorySteps(oldURL, newURL, isReplacing); !result) {
        SyncLog::localChangesListener()->warning("Error while moving / renaming directory: {}",
                                                 result.error().description());
    }
}

// Follows the order of the file steps, but has no waiting for a creation: a directory without a
// stored server item is created at its new place instead.
common::Result<void, SyncResolverError> LocalChangesListenerImplementation::renameDirectorySteps(const URL& oldURL,
                                                                                                 const URL& newURL,
                                                                                                 bool isReplacing)
{
    auto log = SyncLog::localChangesListener();
    auto moved = movedItemIdentifier(oldURL, newURL, "directoryMovedOrRenamed");
    if (!moved) {
        return std::unexpected(std::move(moved).error());
    }
    const std::optional<ItemIdentifier> identifier = *moved;
    if (!identifier) {
        return {};
    }
    auto stored = persistenceManager_->fetchLocalDirectoryContainer(*identifier);
    if (!stored) {
        return std::unexpected(std::move(stored).error());
    }
    if (!*stored) {
        log->info("No localItem in DB for {}. Forwarding to a directoryAdded event", newURL.string());
        // The subscription belongs to the old path, so it is removed before the directory is added
        // under the new one.
        removeSubscription(oldURL, false, true);
        addDirectory(newURL);
        return {};
    }
    std::shared_ptr<LocalDirectoryContainer> container = *stored;
    // A copy taken before the item is updated and put back before it is persisted, so the link to
    // the server directory survives whatever the update does to it.
    const std::optional<ItemIdentifier> remoteIdentifier = container->item().remoteIdentifier();
    std::optional<LocalItem> replaced = replacedLocalItem(newURL, *identifier, ItemType::directory);
    isReplacing = takesThePlaceOfAnotherItem(replaced, newURL, isReplacing);
    // Null for a plain move and for a directory that has no server identifier yet.
    const auto hold = isReplacing ? holdReplacingItem(container->item()) : nullptr;
    if (auto updated = container->updateLocalItem(newURL, rootDirectoryURL_); !updated) {
        return std::unexpected(std::move(updated).error());
    }
    auto reverted = checkForReadyOnlyParentAndRevert(*container, oldURL, newURL);
    if (!reverted) {
        return std::unexpected(std::move(reverted).error());
    }
    if (*reverted) {
        file_manager::adjustParentDirectoryModificationTime(container->item(), rootDirectoryURL_,
                                                            *persistenceManager_);
        return {};
    }
    updateModificationTimeFromFileSystemToDatabase(normalizedParentPath(oldURL));
    updateModificationTimeFromFileSystemToDatabase(normalizedParentPath(newURL));
    container->item().setRemoteIdentifier(remoteIdentifier);
    if (auto persisted = persistenceManager_->persist(container.get(), nullptr, true); !persisted) {
        return std::unexpected(std::move(persisted).error());
    }
    if (hashUpdaterScheduler_) {
        hashUpdaterScheduler_->schedule(normalizedParentPath(oldURL));
    }
    if (auto deleted = persistenceManager_->deleteLocalDirectoryContentHashes(*identifier, true); !deleted) {
        return std::unexpected(std::move(deleted).error());
    }
    if (remoteIdentifier) {
        auto remoteItem = persistenceManager_->fetchRemoteItem(*remoteIdentifier);
        if (!remoteItem) {
            return std::unexpected(std::move(remoteItem).error());
        }
        if (*remoteItem) {
            // The hold is filled in for a replace only; a plain rename or move passes the
            // container on without setting one.
            RenameItemContainer renameItemContainer(oldURL, newURL, container, **remoteItem);
            if (isReplacing) {
                renameItemContainer.hold = hold;
                return deleteAndMoveItemOnConflict(renameItemContainer, ItemType::directory, std::move(replaced));
            }
            renameOrMoveDirectoryRequest(renameItemContainer);
            return {};
        }
    }
    // Not created on the server yet: create it at its new place, unless its
    // creation is in flight right now.
    if (localChangesListenerAPICommunicator_->hasOngoingRequest(*identifier)) {
        return {};
    }
    // Also reached by a linked directory whose server item is not stored. The old path's
    // subscription goes first, as the request is made for the new path.
    removeSubscription(oldURL, false, true);
    createDirectoryRequest(newURL, container);
    return {};
}

// ------------------------------------------------- read-only revert

common::Result<bool, SyncResolverError> LocalChangesListenerImplementation::checkForReadyOnlyParentAndRevert(
    LocalPersistableContainer& container, const URL& oldURL, const URL& newURL)
{
    // Returns true if the move was undone and false if it may stand. An item without a stored
    // server item yields false, as there is no server state to go back to.
    auto remoteItem = persistenceManager_->fetchRemoteItem(container.item());
    if (!remoteItem) {
        return std::unexpected(std::move(remoteItem).error());
    }
    if (!*remoteItem) {
        return false;
    }
    // Expects the container to be updated to the new path already: the local item's parent is the
    // destination, while the stored server item still has the parent it was moved from.
    auto destinationWritable = container.item().isParentWritable(*persistenceManager_);
    if (!destinationWritable) {
        return std::unexpected(std::move(destinationWritable).error());
    }
    auto sourceWritable = (*remoteItem)->isParentWritable(*persistenceManager_);
    if (!sourceWritable) {
        return std::unexpected(std::move(sourceWritable).error());
    }
    // Both ends must be writable, since a move takes an item out of one folder and puts it into
    // another.
    if (*destinationWritable && *sourceWritable) {
        return false;
    }
    // A rename is undone by giving the item its server name again, a move by returning it to the
    // old path.
    if (haveSameParent(oldURL, newURL)) {
        if (auto renamed = container.rename((*remoteItem)->name(), rootDirectoryURL_, nullptr); !renamed) {
            return std::unexpected(std::move(renamed).error());
        }
    } else if (auto moved = container.move(normalizedPath(oldURL), rootDirectoryURL_, nullptr); !moved) {
        return std::unexpected(std::move(moved).error());
    }
    // The restored place is stored here because the callers return before their own persist when
    // the move was undone.
    if (auto persisted = persistenceManager_->persist(&container, nullptr, true); !persisted) {
        return std::unexpected(std::move(persisted).error());
    }
    // Reached only if at least one end is read-only, so a writable source means the destination is
    // the cause. If both are read-only, the source is reported.
    const MoveActionRevertReason reason =
        *sourceWritable ? MoveActionRevertReason::destinationReadOnly : MoveActionRevertReason::sourceReadOnly;
    // The delegate is told later on the main queue and is held weakly, so it may be gone by then.
    // The paths are copied into the task because the references may not outlive this call.
    platform::DispatchQueue::main()->async([delegate = syncStatusDelegate_, oldURL, newURL, reason] {
        if (auto strong = delegate.lock()) {
            strong->syncEventOccurred(SyncEvent::moveActionReverted(oldURL, newURL, reason));
        }
    });
    return true;
}

// --------------------------------------------- rename and move requests

LocalChangesListenerImplementation::Completion LocalChangesListenerImplementation::moveCompletion(
    const ItemIdentifier& identifier)
{
    // Success needs no handling. An error that did not come from the API is just logged, which
    // works without the listener; API errors are recorded for the item and so need the listener to
    // be alive.
    return [weakSelf = weak_from_this(), identifier](common::Result<void, SyncResolverError> result) {
        if (result) {
            return;
        }
        auto self = weakSelf.lock();
        const SyncResolverError& error = result.error();
        if (error.kind() != SyncResolverError::Kind::apiError) {
            SyncLog::localChangesListener()->info("Rename or move of {} failed with error {}", identifier.string(),
                                                  error.description());
            return;
        }
        if (!self) {
            return;
        }
        // A refusal by the server gets its own error kind, telling that the item is read-only
        // there. Other API errors are translated, and those without a matching sync error are not
        // recorded.
        if (error.apiErrorValue() && error.apiErrorValue()->kind() == SyncAPIError::Kind::forbidden) {
            self->recordError(SyncError::Kind::itemIsReadonlyOnRemote, identifier);
            return;
        }
        if (auto syncError = SyncError::from(error, self->rootDirectoryURL_)) {
            self->recordError(*syncError, identifier);
        }
    };
}

// Returns null for an item without a server identifier, so callers must be ready to pass on an
// empty hold.
std::shared_ptr<ItemHold> LocalChangesListenerImplementation::holdReplacingItem(const LocalItem& item)
{
    if (!item.remoteIdentifier()) {
        return nullptr;
    }
    return localChangesListenerAPICommunicator_->holdItem(item, item.remoteIdentifier());
}

// Picks the request from what changed: /a/x.txt to /a/y.txt is a rename, /a/x.txt to /b/x.txt a
// move, and /a/x.txt to /b/y.txt a rename followed by a move as long as the server still has the
// name x.txt.
void LocalChangesListenerImplementation::renameOrMoveFileRequest(
    const std::shared_ptr<LocalPersistableContainer>& container, const RemoteItem& remoteItem,
    const std::string& oldName, const URL& oldURL, const URL& newURL, std::shared_ptr<ItemHold> hold)
{
    // The identifier never changes for a container's item; reading it now
    // keeps the completion from touching a container another queue may change.
    Completion completion = moveCompletion(container->item().identifier());
    if (haveSameParent(oldURL, newURL)) {
        addRequest(
            LocalChangesListenerRequest{LocalItemAPIRequest::renameItem(container, remoteItem, oldName, std::move(hold)),
                                        std::move(completion), std::nullopt, nullptr});
    } else if (remoteItem.name() != container->item().name()) {
        renameAndThenMove(container, remoteItem, oldName, oldURL, std::move(completion), std::move(hold));
    } else {
        addRequest(
            LocalChangesListenerRequest{LocalItemAPIRequest::moveItem(container, remoteItem, oldURL, std::move(hold)),
                                        std::move(completion), std::nullopt, nullptr});
    }
}

void LocalChangesListenerImplementation::renameAndThenMove(const std::shared_ptr<LocalPersistableContainer>& container,
                                                           const RemoteItem& remoteItem, const std::string& oldName,
                                                           const URL& oldURL, Completion completion,
                                                           std::shared_ptr<ItemHold> hold)
{
    // A held item stays held from the rename to the end of the move: the
    // sync loop must not meet it renamed but not moved yet.
    if (hold) {
        // Must come before the rename is queued, so that the hold already covers the next request
        // when the rename ends.
        hold->spanNextRequest();
    }
    // The completion is copied into the lambda because it is called from one of two places: here
    // if the rename fails, or at the end of the move. It is not called after a successful rename,
    // as the move is still to come.
    auto afterRename = [weakSelf = weak_from_this(), container, remoteItem, oldURL, completion,
                        hold](common::Result<void, SyncResolverError> result) {
        // A failed rename ends the chain, so the move is never queued and the error is reported as
        // the result of the whole operation.
        if (!result) {
            completion(std::move(result));
            return;
        }
        if (auto self = weakSelf.lock()) {
            self->addRequest(
                LocalChangesListenerRequest{LocalItemAPIRequest::moveItem(container, remoteItem, oldURL, hold),
                                            completion, std::nullopt, nullptr});
        }
    };
    // Only the rename is queued here. The move is queued from its completion, which keeps the two
    // in order.
    addRequest(LocalChangesListenerRequest{LocalItemAPIRequest::renameItem(container, remoteItem, oldName, hold),
                                           std::move(afterRename), std::nullopt, nullptr});
}

void LocalChangesListenerImplementation::renameOrMoveDirectoryRequest(const RenameItemContainer& renameItemContainer)
{
    const auto& container = renameItemContainer.localPersistableContainer;
    Completion completion = moveCompletion(container->item().identifier());
    // The flag was worked out from the two URLs when the container was built. A move request needs
    // the full old path, a rename just the old name.
    if (renameItemContainer.parentChanged) {
        addRequest(LocalChangesListenerRequest{LocalItemAPIRequest::moveItem(container, renameItemContainer.remoteItem,
                                                                             renameItemContainer.oldURL,
                                                                             renameItemContainer.hold),
                                               std::move(completion), std::nullopt, nullptr});
    } else {
        addRequest(LocalChangesListenerRequest{LocalItemAPIRequest::renameItem(container, renameItemContainer.remoteItem,
                                                                               renameItemContainer.oldName,
                                                                               renameItemContainer.hold),
                                               std::move(completion), std::nullopt, nullptr});
    }
}

} // namespace korvana::sync
