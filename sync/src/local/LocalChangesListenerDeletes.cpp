// The local-changes listener's deletions and the conflict handling of a
// replace.

#include <KorvanaSync/local/LocalChangesListenerImplementation.h>

#include <KorvanaSync/core/PathSafety.h>
#include <KorvanaSync/core/SelectiveSyncHandlerInternal.h>
#include <KorvanaSync/core/SyncLog.h>
#include <KorvanaSync/core/SyncStatusDelegate.h>
#include <KorvanaSync/local/HashUpdaterScheduling.h>
#include <KorvanaSync/local/LocalChangesListenerAPICommunicator.h>
#include <KorvanaSync/local/ParentDirectoryModificationTime.h>
#include <KorvanaSync/local/RenameItemContainer.h>
#include <KorvanaSync/persistence/PersistenceManager.h>

#include "SupportedItemKind.h"

#include <utility>


namespace korvana::sync {

// Last stop for errors of a deletion: a failure is logged and goes no further, so a caller that
// walks a list, as deleteItemsFoundGone does, carries on with its next item.
void LocalChangesListenerImplementation::deleteItem(const URL& url)
{
    if (auto result = deleteItemSteps(url); !result) {
        SyncLog::localChangesListener()->warning("Error while deleting item {} for {}", result.error().description(),
                                                 url.string());
    }
}

// Decides from the disk and the record whether an event still means a deletion. The record is
// looked up by parent path and name, because the number of a vanished item can no longer be read
// from the disk. Only a record that is not yet marked, and whose number is no longer at the URL,
// goes on to deleteStoredItem.
common::Result<void, SyncResolverError> LocalChangesListenerImplementation::deleteItemSteps(const URL& url)
{
    auto log = SyncLog::localChangesListener();
    if (liesOnAnotherFileSystem(url, rootDirectoryURL_)) {
        // A file system mounted over the path hides what is recorded there;
        // nothing was deleted.
        log->info("Item at url {} is on another file system than the sync root, nothing is deleted", url.string());
        return {};
    }
    // Nothing at the URL any more is the normal case: no identifier then.
    auto identifier = LocalItem::localIdentifier(url);
    auto parentPath = LocalItem::parentRelativePath(url, rootDirectoryURL_);
    if (!parentPath) {
        return std::unexpected(std::move(parentPath).error());
    }
    auto fetched = persistenceManager_->fetchLocalItem(normalizedFileName(url), *parentPath);
    if (!fetched) {
        return std::unexpected(std::move(fetched).error());
    }
    // An item that was never recorded, or whose row an earlier event has already removed, needs no
    // work and is no error.
    if (!*fetched) {
        log->debug("No local item in DB for item at url: {}", url.string());
        return {};
    }
    LocalItem item = std::move(**fetched);
    // The number decides, not the name. With 41 recorded and 41 on disk the item is still there
    // and its record stays. With 41 recorded and 57 on disk another item has taken the name, so
    // the deletion of 41 goes on.
    if (identifier && *identifier == item.identifier()) {
        removeSubscription(url, false, false);
        log->info("Item still exists at url {}, nothing to do", url.string());
        return {};
    }
    // sendDeleteRequest sets this mark before it queues its request; without the check a second
    // event for the same path would queue a second deletion.
    if (item.isMarkedForDeletion()) {
        log->info("Item at url {} is already being deleted, nothing more to do", url.string());
        return {};
    }
    return deleteStoredItem(std::move(item), url);
}

// Takes the items by value because the work runs later on the queue, when the caller's list may be
// gone. The stop flag is read once, before the work is submitted.
void LocalChangesListenerImplementation::deleteItemsFoundGone(std::vector<LocalItem> items)
{
    if (!shouldProcessEvents_.load()) {
        return;
    }
    // The whole list is one piece of work, so the checker that submit starts afterwards runs once
    // for the list and not once per item.
    submit([items = std::move(items)](LocalChangesListenerImplementation& self) {
        for (const LocalItem& item : items) {
            const URL url = item.url(self.rootDirectoryURL_);
            // An unmarked item takes the full path with its look at the disk. A marked one would
            // be turned away there as already being deleted, so it goes straight to
            // deleteStoredItem, which can queue its request again.
            if (!item.isMarkedForDeletion()) {
                self.deleteItem(url);
                continue;
            }
            if (auto deleted = self.deleteStoredItem(item, url); !deleted) {
                SyncLog::localChangesListener()->warning("Error while deleting item {} for {}",
                                                         deleted.error().description(), url.string());
            }
        }
    });
}

// Carries out a deletion that is already decided, with one of four ends. Below a read-only parent,
// or outside the subscriptions, only the local record goes. A folder subscribed without its
// subfolders is taken apart child by child. Anything else is deleted on the server through
// sendDeleteRequest. The caller must have made sure that the item is gone, since the disk is not
// asked about it again.
common::Result<void, SyncResolverError> LocalChangesListenerImplementation::deleteStoredItem(LocalItem item,
                                                                                              const URL& url)
{
    removeAllErrors(item.identifier());
    auto writable = item.isParentWritable(*persistenceManager_);
    if (!writable) {
        return std::unexpected(std::move(writable).error());
    }
    // No request is sent from a read-only folder: the record is dropped here and the server keeps
    // its item.
    if (!*writable) {
        file_manager::adjustParentDirectoryModificationTime(item, rootDirectoryURL_, *persistenceManager_);
        (void)persistenceManager_->deleteLocalItem(item.identifier(), true);
        // Only an item the server knows is reported as a deleted read-only item. One that was
        // never linked to a server item disappears without an event.
        if (item.remoteIdentifier()) {
            if (item.type() == ItemType::directory) {
                removeSubscription(url, true, true);
            }
            if (auto delegate = syncStatusDelegate_.lock()) {
                delegate->syncEventOccurred(SyncEvent::deletedReadOnlyItem(url));
            }
        }
        // The parent is scheduled, not the item, whose record has just been removed.
        if (hashUpdaterScheduler_) {
            hashUpdaterScheduler_->schedule(normalizedParentPath(url));
        }
        return {};
    }
    // Removing an entry changes the modification time of its folder on disk; the stored time is
    // brought in line, so the folder does not look changed for that reason alone.
    updateModificationTimeFromFileSystemToDatabase(normalizedParentPath(url));
    // Directories and files keep their content hashes apart, so the type picks the call. An item
    // of unknown type passes both branches and goes on without one.
    if (item.type() == ItemType::directory) {
        if (auto deleted = persistenceManager_->deleteDirectoryContentHashes(item.identifier(), HashLocation::local, true);
            !deleted) {
            return std::unexpected(std::move(deleted).error());
        }
    } else if (item.type() == ItemType::file) {
        if (auto deleted = persistenceManager_->deleteFileContentHashes(item.identifier(), HashLocation::local, true);
            !deleted) {
            return std::unexpected(std::move(deleted).error());
        }
    }
    // Without a selective sync handler everything counts as subscribed, and the deletion reaches
    // the server.
    const bool inSubscriptions = !selectiveSyncHandler_ || selectiveSyncHandler_->isURLInSubscriptions(url, item.type());
    // What lies outside the subscriptions loses only its local record; no request is made, so the
    // server item stays.
    if (!inSubscriptions) {
        if (auto deleted = persistenceManager_->deleteLocalItem(item.identifier(), true); !deleted) {
            return std::unexpected(std::move(deleted).error());
        }
        return {};
    }
    // Such a folder gets no delete request of its own. Its recorded children are handled one by
    // one, so that the request does not cover more than was synced here.
    if (item.type() == ItemType::directory && selectiveSyncHandler_ &&
        selectiveSyncHandler_->subscriptionStatus(url, item.type()) == SubscriptionType::subscribedNonRecursively) {
        deleteNonRecursiveItem(item, url, true);
        return {};
    }
    return sendDeleteRequest(std::move(item), url);
}

// Frees an inode number that the file system has handed on. If a.txt had number 57 and was
// deleted, a new b.txt may receive 57 as well; looked up by number it would pass for a renamed
// a.txt. The old record is therefore retired and its deletion finished first. Call this before
// anything is fetched or stored under the number for the new item.
common::Result<void, SyncResolverError> LocalChangesListenerImplementation::releaseReusedIdentifier(
    const URL& url, const ItemIdentifier& identifier)
{
    auto stored = persistenceManager_->fetchLocalItem(identifier);
    if (!stored) {
        return std::unexpected(std::move(stored).error());
    }
    // An unknown number, the root, and a record that isAnotherItemAt does not hold to be a
    // different item are left alone.
    if (!*stored || (*stored)->isRoot() || !(*stored)->isAnotherItemAt(url)) {
        return {};
    }
    const LocalItem& old = **stored;
    const URL oldURL = old.url(rootDirectoryURL_);
    SyncLog::localChangesListener()->info("{} holds the inode number {} of the deleted {}: it is a new item",
                                          url.string(), identifier.string(), oldURL.string());
    // An upload under the number is still the deleted file's: the new item's
    // own comes after it is recorded.
    localChangesListenerAPICommunicator_->cancelUpload(identifier);
    auto retired = persistenceManager_->retireLocalItem(old);
    if (!retired) {
        return std::unexpected(std::move(retired).error());
    }
    if (old.isMarkedForDeletion()) {
        // Its removal is already queued, and ends with the row of its remote item.
        return {};
    }
    // The deletion goes on with the item that retireLocalItem handed back, not with the old one,
    // under whose number the new item is about to be recorded. The old URL goes along, since the
    // new item's URL is a different place.
    return deleteStoredItem(std::move(*retired), oldURL);
}

// Marks first and queues second: if the mark cannot be stored, no request goes out, and once it is
// stored deleteItemSteps turns further events for the item away.
common::Result<void, SyncResolverError> LocalChangesListenerImplementation::sendDeleteRequest(LocalItem item,
                                                                                               const URL& url)
{
    if (auto marked = persistenceManager_->markLocalItemForDeletion(item); !marked) {
        return std::unexpected(std::move(marked).error());
    }
    // The completion holds only the URL, as the item itself is moved into the request. There is no
    // earliest time and no readiness check, so the request has nothing of its own to wait for.
    addRequest(LocalChangesListenerRequest{LocalItemAPIRequest::deleteRemoteItemWithLocalItem(std::move(item)),
                                           deleteCompletion(url), std::nullopt, nullptr});
    return {};
}

// Holds the listener weakly, so that a waiting request does not keep it alive; if the listener is
// gone, the answer is dropped. Success ends the subscription of the path, while failure schedules
// the hash updater for the parent folder.
LocalChangesListenerImplementation::Completion LocalChangesListenerImplementation::deleteCompletion(const URL& url)
{
    return [weakSelf = weak_from_this(), url](common::Result<void, SyncResolverError> result) {
        auto self = weakSelf.lock();
        if (!self) {
            return;
        }
        if (result) {
            self->removeSubscription(url, false, true);
        } else if (self->hashUpdaterScheduler_) {
            self->hashUpdaterScheduler_->schedule(normalizedParentPath(url));
        }
    };
}

// Walks down a folder that is subscribed without its subfolders. Say it holds a file f, a folder B
// covered recursively and a folder C that is not: f and B each get a delete request, C is entered
// in the same way, and then the records of C and of the folder itself are removed without a
// request.
void LocalChangesListenerImplementation::deleteNonRecursiveItem(const LocalItem& item, const URL& url,
                                                                bool isDeletionSource)
{
    auto children = persistenceManager_->fetchLocalItems(item.identifier());
    if (!children) {
        return;
    }
    for (LocalItem& child : *children) {
        const URL childURL = child.url(rootDirectoryURL_);
        // With no handler the child is given a recursive coverage of the whole tree, so it gets
        // its own request and is not entered.
        const std::optional<SubscribableItem> coverage =
            selectiveSyncHandler_ ? selectiveSyncHandler_->fetchSelectiveSyncItem(childURL, child.type())
                                  : std::optional<SubscribableItem>(SubscribableItem("/", true));
        if (!coverage || coverage->recursive() || child.type() != ItemType::directory) {
            // A child that cannot be marked is skipped without a request; its siblings are still
            // handled.
            if (!persistenceManager_->markLocalItemForDeletion(child)) {
                continue;
            }
            addRequest(LocalChangesListenerRequest{LocalItemAPIRequest::deleteRemoteItemWithLocalItem(child),
                                                   deleteCompletion(childURL), std::nullopt, nullptr});
        } else {
            deleteNonRecursiveItem(child, childURL, false);
        }
    }
    (void)persistenceManager_->deleteLocalItem(item.identifier(), true);
    // Only the folder the deletion began with asks for a refresh. Nested folders pass false, so
    // one deletion does not refresh once per level.
    removeSubscription(url, false, isDeletionSource);
}

// ---------------------------------------------------- replace conflicts

common::Result<void, SyncResolverError> LocalChangesListenerImplementation::deleteAndMoveItemOnConflict(
    const RenameItemContainer& renameItemContainer, ItemType itemType, std::optional<LocalItem> replacedItem)
{
    // Works in two stages. The first finds the moved item and its server identifier in the
    // database; the second runs when the server has told what stands at the destination. The moved
    // item itself or an item other than the replaced one is kept and the move is queued at once.
    // The replaced one is deleted first and the move follows.
    auto log = SyncLog::localChangesListener();
    const URL& newURL = renameItemContainer.newURL;
    // The item already stands at its new place on disk, so its number is read there and not at the
    // old URL.
    auto identifier = LocalItem::localIdentifier(newURL);
    if (!identifier) {
        return std::unexpected(std::move(identifier).error());
    }
    auto localItem = persistenceManager_->fetchLocalItem(*identifier);
    if (!localItem) {
        return std::unexpected(std::move(localItem).error());
    }
    if (!*localItem) {
        log->info("Fetching localItem from {} failed. Doing nothing.", newURL.string());
        return {};
    }
    auto movedRemoteItem = persistenceManager_->fetchRemoteItem(**localItem);
    if (!movedRemoteItem) {
        return std::unexpected(std::move(movedRemoteItem).error());
    }
    // Without the moved item's server identifier the answer below could not tell it from the item
    // it replaces.
    if (!*movedRemoteItem) {
        log->info("Fetching localItem from {} failed. Doing nothing.", newURL.string());
        return {};
    }
    const ItemIdentifier movedRemoteIdentifier = (*movedRemoteItem)->identifier();
    localChangesListenerAPICommunicator_->performMetadataForRemoteItem(
        (*localItem)->rootRelativePath(),
        [weakSelf = weak_from_this(), renameItemContainer, itemType, movedRemoteIdentifier,
         replacedItem = std::move(replacedItem)](
            common::Result<SyncAPICommunicator::ItemWithHashPointer, SyncResolverError> result) {
            auto self = weakSelf.lock();
            if (!self) {
                return;
            }
            auto innerLog = SyncLog::localChangesListener();
            const URL& destination = renameItemContainer.newURL;
            // A successful answer may still hold a null pointer. Both cases end here, without a
            // deletion and without a move.
            if (!result || !*result) {
                innerLog->info("Fetching metadate from {} failed with error {}. Doing nothing.", destination.string(),
                               result ? std::string("no item") : result.error().description());
                return;
            }
            const SyncAPIItemWithHash& apiItem = **result;
            if (!apiItem.readable() || !apiItem.writable()) {
                innerLog->info("The destination is readonly or not readable {}. Doing nothing.",
                               apiItem.remoteIdentifier());
                return;
            }
            const ItemIdentifier destinationIdentifier(apiItem.remoteIdentifier());
            // The server item at the destination is deleted only when it is the
            // one the user replaced: never the moved item itself, never an item
            // that was not known at that place.
            if (destinationIdentifier == movedRemoteIdentifier) {
                innerLog->info("The moved item already stands at {} on the server; nothing to delete",
                               destination.string());
                self->queueRenameOrMove(renameItemContainer, itemType);
                return;
            }
            // A replaced item without a server identifier also ends here: an empty optional never
            // equals the identifier the server gave.
            if (!replacedItem || replacedItem->remoteIdentifier() != destinationIdentifier) {
                innerLog->info("The server item at {} is not the replaced one; it is kept", destination.string());
                self->queueRenameOrMove(renameItemContainer, itemType);
                return;
            }
            LocalItem deletion = *replacedItem;
            // Clears the mark on the copy that travels with the request; the stored record is not
            // written here.
            deletion.setMarkedForDeletion(false);
            // The move is queued from the completion so that the name is free on the server by
            // then. The completion does not look at the result: a refused or canceled deletion is
            // followed by the move as well.
            self->addRequest(LocalChangesListenerRequest{
                LocalItemAPIRequest::deleteRemoteItemWithLocalItem(std::move(deletion)),
                [weakSelf, renameItemContainer, itemType](const common::Result<void, SyncResolverError>&) {
                    if (auto strong = weakSelf.lock()) {
                        strong->queueRenameOrMove(renameItemContainer, itemType);
                    }
                },
                std::nullopt, nullptr});
        });
    return {};
}

// Sends a move on to the handler for its type; an unknown type queues nothing.
void LocalChangesListenerImplementation::queueRenameOrMove(const RenameItemContainer& renameItemContainer,
                                                           ItemType itemType)
{
    switch (itemType) {
    case ItemType::directory: renameOrMoveDirectoryRequest(renameItemContainer); return;
    case ItemType::file:
        renameOrMoveFileRequest(renameItemContainer.localPersistableContainer, renameItemContainer.remoteItem,
                                renameItemContainer.oldName, renameItemContainer.oldURL, renameItemContainer.newURL,
                                renameItemContainer.hold);
        return;
    case ItemType::unknown: return;
    }
}

} // namespace korvana::sync
