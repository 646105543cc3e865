// Moves and renames of synced items on the server, and the local work after
// the server's answer: the local name aligned with the server's, the
// subscriptions of a directory moved along, and the stored rows below a moved
// or renamed directory rebuilt from the disk.

#include <KorvanaSync/remote/SyncAPICommunicatorImplementation.h>

#include "SyncAPICommunicatorActions.h"

#include <KorvanaSync/core/PathSafety.h>
#include <KorvanaSync/core/SelectiveSyncHandlerInternal.h>
#include <KorvanaSync/core/SyncLog.h>
#include <KorvanaSync/core/SyncStatusDelegate.h>
#include <KorvanaSync/core/UrlHelpers.h>
#include <KorvanaSync/persistence/KvLocalContainerUpdaterPersister.h>
#include <KorvanaSync/persistence/LocalContainerUpdater.h>
#include <KorvanaSync/persistence/PersistenceManager.h>

#include <set>
#include <system_error>
#include <utility>

namespace korvana::sync {

namespace {

// An empty time stands for three cases: no identifier given, a failed fetch, and an identifier
// without a stored row. A move or rename therefore still goes out when a parent's time cannot be
// read, just without that time.
std::optional<common::Date> storedModificationTime(PersistenceManager& persistenceManager,
                                                   const std::optional<ItemIdentifier>& identifier)
{
    if (!identifier) {
        return std::nullopt;
    }
    auto item = persistenceManager.fetchLocalItem(*identifier);
    // Two levels are checked: the fetch itself can fail, or it can succeed and find no row.
    if (!item || !*item) {
        return std::nullopt;
    }
    return (*item)->modificationTime();
}

} // namespace

// Fills in the destination and the old URL and leaves the old name empty; moveOrRename reads the
// destination when it issues a move, and applyMoveOrRename needs the old URL afterwards. The
// closing false means the request has to be admitted first.
void SyncAPICommunicatorImplementation::moveItem(std::shared_ptr<LocalPersistableContainer> localContainer,
                                                 const RemoteItem& remoteItem,
                                                 const ItemIdentifier& destinationRemoteIdentifier,
                                                 SyncItemExistBehavior onExist, const URL& oldURL,
                                                 ResolverCompletion completionHandler)
{
    moveOrRename({std::move(localContainer), remoteItem, onExist, destinationRemoteIdentifier, oldURL, {}, false},
                 std::move(completionHandler), false);
}

// The counterpart of moveItem: no destination and an empty URL, but the old name, which
// applyMoveOrRename hands to the local update once the server has agreed.
void SyncAPICommunicatorImplementation::renameItem(std::shared_ptr<LocalPersistableContainer> localContainer,
                                                   const RemoteItem& remoteItem, const std::string& oldName,
                                                   SyncItemExistBehavior onExist,
                                                   ResolverCompletion completionHandler)
{
    moveOrRename({std::move(localContainer), remoteItem, onExist, std::nullopt, {}, oldName, false},
                 std::move(completionHandler), false);
}

// Serves both kinds of change. With a destination the old URL is kept and the old name blanked;
// without one it is the other way round. With endsHold true, keepsRegistration becomes false and
// moveOrRename builds its handler with finishingStep; with false it uses stepFinishing.
void SyncAPICommunicatorImplementation::moveOrRenameHeldItem(
    std::shared_ptr<LocalPersistableContainer> localContainer, const RemoteItem& remoteItem,
    const std::optional<ItemIdentifier>& destinationRemoteIdentifier, const URL& oldURL, const std::string& oldName,
    SyncItemExistBehavior onExist, bool endsHold, ResolverCompletion completionHandler)
{
    // Admitted when the item was held: the request ends the hold's entry,
    // or on success leaves it to the next request of the change.
    moveOrRename({std::move(localContainer), remoteItem, onExist, destinationRemoteIdentifier,
                  destinationRemoteIdentifier ? oldURL : URL{}, destinationRemoteIdentifier ? std::string{} : oldName,
                  false, !endsHold},
                 std::move(completionHandler), true);
}

// Issues the server request for moves and renames alike. The parameter isRestart only skips
// admission, while the request's own field of that name marks the second attempt after a conflict
// and is read in handleMoveOrRenameConflict. A held item's first attempt has the parameter true
// and the field false, so it still gets its one retry with a free name.
void SyncAPICommunicatorImplementation::moveOrRename(MoveOrRename request, ResolverCompletion completionHandler,
                                                     bool isRestart)
{
    const LocalItem& item = request.container->item();
    // The container already describes the item at its target: its name, parent and path are what
    // the server is asked to adopt. The path is copied because the answer handlers need it later
    // for the conflict lookup and the log.
    const std::string rootRelativePath = item.rootRelativePath();
    const ItemIdentifier localIdentifier = item.identifier();
    const ItemIdentifier remoteIdentifier = request.remoteItem.identifier();

    // A restart after a conflict with an unreadable item runs under the entry
    // its first attempt registered, a held item's request under the hold's;
    // checking again would refuse them.
    if (!isRestart && !admitRequest(item, remoteIdentifier)) {
        // The plain handler is called, without a finishing step, so that a refused request does
        // not settle the entry of the one still running.
        completionHandler(std::unexpected(SyncResolverError::alreadyRunning()));
        return;
    }
    // The caller's handler is moved into the finishing step, so every later way out has to go
    // through finishing and must not touch completionHandler again.
    Finishing finishing = request.keepsRegistration
                              ? stepFinishing(localIdentifier, remoteIdentifier, std::move(completionHandler))
                              : finishingStep(localIdentifier, remoteIdentifier, std::move(completionHandler));

    const std::optional<common::Date> parentTime = storedModificationTime(*persistenceManager_, item.parentIdentifier());
    // The copied request keeps the container alive until the server answers. The finishing step is
    // copied, not moved, because the end for unknown types below still needs it. The weak
    // reference keeps a waiting request from prolonging the communicator's life.
    auto answerHandler = [weakSelf = weak_from_this(), request, rootRelativePath,
                          finishing](common::Result<ItemPointer, SyncAPIError> answer) {
        if (auto self = weakSelf.lock()) {
            self->handleMoveOrRenameAnswer(request, rootRelativePath, std::move(answer), finishing);
        }
    };

    if (request.isMove()) {
        std::optional<common::Date> sourceParentTime;
        // The item has left its old directory, so that directory is identified on disk through the
        // parent of the old URL. If this fails, the time stays empty and the move is sent all the
        // same.
        if (auto sourceParent = LocalItem::localIdentifier(request.oldURL.parent_path())) {
            sourceParentTime = storedModificationTime(*persistenceManager_, *sourceParent);
        }
        // Only directories are singled out, so an item of unknown type is moved with the file
        // call, whereas renaming such an item ends in the error at the bottom.
        if (item.type() == ItemType::directory) {
            apiCommunicator_->moveDirectory(remoteIdentifier.string(), request.destinationRemoteIdentifier->string(),
                                            item.name(), sourceParentTime, parentTime, request.onExist,
                                            std::move(answerHandler));
        } else {
            apiCommunicator_->moveFile(remoteIdentifier.string(), request.destinationRemoteIdentifier->string(),
                                       item.name(), sourceParentTime, parentTime, request.onExist,
                                       std::move(answerHandler));
        }
        return;
    }
    switch (item.type()) {
    case ItemType::file:
        apiCommunicator_->renameFile(remoteIdentifier.string(), item.name(), parentTime, request.onExist,
                                     std::move(answerHandler));
        return;
    case ItemType::directory:
        apiCommunicator_->renameDirectory(remoteIdentifier.string(), item.name(), parentTime, request.onExist,
                                          std::move(answerHandler));
        return;
    case ItemType::unknown: break;
    }
    // Nothing was sent for this item, so no answer will ever call the finishing step; it has to be
    // called here for the caller to hear of the failure.
    const std::string text = "Tried to rename unknown item type. " + item.debugDescription();
    SyncLog::syncAPICommunicatorImplementation()->error("{}", text);
    finishing(std::unexpected(SyncResolverError::unfulfilledRequirement(text)));
}

// Sorts the server's answer three ways: a success is applied locally, a conflict leads to a lookup
// of what occupies the target, and other errors are logged and translated for the caller.
void SyncAPICommunicatorImplementation::handleMoveOrRenameAnswer(const MoveOrRename& request,
                                                                 const std::string& rootRelativePath,
                                                                 common::Result<ItemPointer, SyncAPIError> answer,
                                                                 Finishing finishing)
{
    if (answer) {
        applyMoveOrRename(request, std::move(*answer), std::move(finishing));
        return;
    }
    const SyncAPIError& error = answer.error();
    if (error.kind() == SyncAPIError::Kind::conflict) {
        // Looks up by path, not by identifier: the question is which item holds the target path,
        // and the identifier of the moved item would lead back to that item itself. The lambda is
        // mutable so that the captured finishing step can be moved out of it.
        apiCommunicator_->itemMetadata(
            SyncAPIItemIdentifier::path(rootRelativePath),
            [weakSelf = weak_from_this(), request, finishing = std::move(finishing)](
                common::Result<ItemWithHashPointer, SyncAPIError> existing) mutable {
                if (auto self = weakSelf.lock()) {
                    self->handleMoveOrRenameConflict(request, std::move(finishing), std::move(existing));
                }
            });
        return;
    }
    if (request.isMove()) {
        SyncLog::syncAPICommunicatorImplementation()->warning("Error while moving item on backend for {}: {}",
                                                              rootRelativePath, error.description());
    } else {
        SyncLog::syncAPICommunicatorImplementation()->warning("Error while renaming item on backend for {} {}",
                                                              rootRelativePath, error.description());
    }
    finishing(std::unexpected(SyncResolverError::from(error)));
}

// Decides what a conflict means. A failed lookup is reported as the conflict, an unreadable item
// at the target leads to one retry under a free name, and a readable one counts as success only if
// it has the same content and metadata as the local item.
void SyncAPICommunicatorImplementation::handleMoveOrRenameConflict(
    const MoveOrRename& request, Finishing finishing, common::Result<ItemWithHashPointer, SyncAPIError> existing)
{
    if (!existing) {
        // The lookup's own failure is dropped: the caller learns of the conflict.
        finishing(std::unexpected(conflictError()));
        return;
    }
    const ItemWithHashPointer found = std::move(*existing);
    if (!found->readable()) {
        if (request.isRestart) {
            // Asked to choose a free name, the server still found a clash:
            // once is enough.
            finishing(std::unexpected(conflictError()));
            return;
        }
        // Issued again under this attempt's entry, letting the server choose a
        // free name; the restart settles the entry and ends in this finishing step.
        MoveOrRename restart = request;
        restart.onExist = SyncItemExistBehavior::rename;
        restart.isRestart = true;
        moveOrRename(std::move(restart), std::move(finishing), true);
        return;
    }
    const LocalItem& item = request.container->item();
    // The directory stays where it is on disk, so the old and new URL are the same and what the
    // handler newly learns is the remote identifier of the directory found. This comes before the
    // hash comparison, so it also happens when the conflict is reported in the end.
    if (found->type() == ItemType::directory) {
        const URL url = item.url(rootDirectoryURL_);
        selectiveSyncHandler_->checkAndUpdateSubscriptionForRenameDirectory(
            url, url, ItemIdentifier(found->remoteIdentifier()), true);
    }
    const std::optional<std::string> contentHash = request.container->topLevelContentHashValue();
    const std::optional<std::string> metaHash = request.container->metaHashValue();
    // Both hashes have to be present and equal. With content hash "a1" on both sides but metadata
    // hash "b1" here and "b2" on the server, the conflict error is reported; the same happens if
    // the container lacks either hash.
    if (contentHash && *contentHash == found->topLevelContentHash() && metaHash && *metaHash == found->metaHash()) {
        // The server already holds this very item at the target.
        applyMoveOrRename(request, found, std::move(finishing));
        return;
    }
    finishing(std::unexpected(conflictError()));
}

// Carries an accepted change over to the local side, either with the server's answer or with the
// equal item found after a conflict. The name is checked before the local update starts, so a
// refused answer never reaches updateLocalState.
void SyncAPICommunicatorImplementation::applyMoveOrRename(const MoveOrRename& request, ItemPointer answer,
                                                          Finishing finishing)
{
    const LocalItem& item = request.container->item();
    if (auto refused = refuseUnusableName(*answer, item)) {
        finishing(std::unexpected(std::move(*refused)));
        return;
    }
    // A move passes the old URL, since the item may come from another directory; a rename stays
    // within its directory, so the old name is enough.
    SyncAPICommunicatorActions action =
        request.isMove() ? SyncAPICommunicatorActions::move(request.oldURL, answer, request.container)
                         : SyncAPICommunicatorActions::rename(request.oldName, answer->name(), request.container, answer);
    // The previous remote item and the local identifier are copied, because the request is only
    // borrowed and may be gone when the callback runs. The strong reference keeps the communicator
    // alive until the remote item has been updated and the caller answered. The callback does not
    // look at its Result argument.
    updateLocalState(std::move(action), [self = shared_from_this(), answer, previous = request.remoteItem,
                                         localIdentifier = item.identifier(),
                                         finishing = std::move(finishing)](Result) mutable {
        self->updateRemoteItemAndComplete(answer, std::move(previous), localIdentifier, {}, std::move(finishing));
    });
}

// The order matters: the name is settled first, since the subscriptions and the rows below need
// the final URL. If that fails, the method returns before the subscriptions or the rows of
// children are touched, but the snapshot has already been dropped.
common::Result<void, SyncResolverError> SyncAPICommunicatorImplementation::updateLocalStateForMoveOrRename(
    const URL& oldURL, const std::string& newName, LocalPersistableContainer& container,
    const ItemIdentifier& remoteIdentifier)
{
    // The snapshot's name, path and hashes are stale after the change.
    (void)persistenceManager_->deleteAPIItemWithHash(remoteIdentifier);
    auto newURL = renameIfNeededOnConflict(newName, oldURL, container, remoteIdentifier);
    if (!newURL) {
        return std::unexpected(std::move(newURL).error());
    }
    // Needed even though renameIfNeededOnConflict also updates subscriptions: when the names
    // already match, that method returns early, and a directory that was moved under an unchanged
    // name would keep its subscriptions at the old URL.
    if (container.item().type() == ItemType::directory) {
        selectiveSyncHandler_->checkAndUpdateSubscriptionForRenameDirectory(*newURL, oldURL, remoteIdentifier, true);
    }
    updatePathInDatabaseForChildrenOf(*newURL);
    return {};
}

// Makes the local name follow the server's and returns the URL the item ends up with. The checks
// and database reads come first, then the rename on disk, then the row, then the event and the
// subscriptions.
common::Result<SyncAPICommunicatorImplementation::URL, SyncResolverError>
SyncAPICommunicatorImplementation::renameIfNeededOnConflict(const std::string& newName, const URL& oldURL,
                                                            LocalPersistableContainer& container,
                                                            const ItemIdentifier& remoteIdentifier)
{
    LocalItem& item = container.item();
    // Both names are normalized because one accented letter can be encoded in two ways: U+00E9
    // equals U+0065 followed by U+0301 after NFC. A plain byte comparison would rename the item to
    // a name that reads the same.
    if (nfcNormalized(item.name()) == nfcNormalized(newName)) {
        return item.url(rootDirectoryURL_);
    }
    if (!isUsableServerName(newName)) {
        return std::unexpected(
            SyncResolverError::unexpectedSituation("The server's name \"" + newName + "\" cannot be a local name"));
    }
    // Names of items the user cannot read are taken in that directory too.
    std::set<std::string> nonReadableNames;
    if (item.parentIdentifier()) {
        auto parent = persistenceManager_->fetchLocalItem(*item.parentIdentifier());
        // A failed read ends the method while the disk is still untouched; going on without the
        // list could give the item a name that is taken. A parent without a row is no failure and
        // merely adds no names.
        if (!parent) {
            return std::unexpected(std::move(parent).error());
        }
        if (*parent) {
            auto nonReadable = persistenceManager_->fetchNonReadableItems(**parent, std::nullopt);
            if (!nonReadable) {
                return std::unexpected(std::move(nonReadable).error());
            }
            for (const NonReadableItem& entry : *nonReadable) {
                nonReadableNames.insert(entry.name());
            }
        }
    }
    // Copied beforehand, because the rename changes the name held by the item that is passed
    // along.
    const std::string originalName = item.name();
    if (auto renamed = item.renameUntilFindingUnusedName(newName, originalName, rootDirectoryURL_, nonReadableNames);
        !renamed) {
        return std::unexpected(std::move(renamed).error());
    }
    if (auto persisted = persistenceManager_->persist(&container, nullptr, true); !persisted) {
        return std::unexpected(std::move(persisted).error());
    }
    // Computed again after the rename, since the name the item got can differ from both its old
    // name and newName.
    const URL newURL = item.url(rootDirectoryURL_);
    // Example: the server calls "a.txt" now "b.txt". If the item ends up as "b.txt", no event is
    // sent; if it had to take another name, the event carries that one.
    if (nfcNormalized(item.name()) != nfcNormalized(newName)) {
        // The server's name was taken here as well: the user is told about the
        // name the item got instead.
        if (auto event = SyncEvent::localItemRenamedDueToNameConflict(oldURL, rootDirectoryURL_, item.name())) {
            if (auto delegate = syncStatusDelegate()) {
                delegate->syncEventOccurred(*event);
            }
        }
    }
    if (item.type() == ItemType::directory) {
        selectiveSyncHandler_->checkAndUpdateSubscriptionForRenameDirectory(newURL, oldURL, remoteIdentifier, true);
    }
    return newURL;
}

// Walks the disk below the directory and updates the stored row of each item found to its present
// URL. Rows are reached through the identifier read from the disk, not through the old path, so
// this works after the directory has been moved. The directory's own row is not touched. A failure
// with one entry is logged and skipped; a failure of the walk itself ends it.
void SyncAPICommunicatorImplementation::updatePathInDatabaseForChildrenOf(const URL& parentURL)
{
    // Lets callers pass the URL of a file as well; there is nothing below it to update.
    if (!url_helpers::isDirectory(parentURL)) {
        return;
    }
    std::error_code error;
    // With no options set, the walk does not enter directories behind symbolic links, and a
    // directory that denies access is an error instead of being skipped.
    std::filesystem::recursive_directory_iterator enumerator(parentURL, std::filesystem::directory_options::none,
                                                              error);
    if (error) {
        SyncLog::syncAPICommunicatorImplementation()->error("Failed to get an item enumerator for url {}. Aborting...",
                                                            parentURL.string());
        return;
    }
    LocalContainerUpdater updater(rootDirectoryURL_,
                                  std::make_shared<KvLocalContainerUpdaterPersister>(persistenceManager_));
    // Advances with increment(error) because the ++ operator reports a failure by throwing. A
    // directory is visited before its contents.
    for (; enumerator != std::filesystem::recursive_directory_iterator(); enumerator.increment(error)) {
        if (error) {
            SyncLog::syncAPICommunicatorImplementation()->warning("Cannot enumerate below {} {}", parentURL.string(),
                                                                  error.message());
            return;
        }
        const URL url = enumerator->path();
        auto identifier = LocalItem::localIdentifier(url);
        if (!identifier) {
            SyncLog::syncAPICommunicatorImplementation()->warning("Cannot find item at URL {} {}", url.string(),
                                                                  identifier.error().description());
            continue;
        }
        auto container = persistenceManager_->fetchLocalPersistableContainer(*identifier);
        if (!container) {
            SyncLog::syncAPICommunicatorImplementation()->warning("Cannot find item at URL {} {}", url.string(),
                                                                  container.error().description());
            continue;
        }
        // An item on disk without a row has no stored path to correct, so it is passed over
        // without a log line.
        if (!*container) {
            continue;
        }
        if (auto updated = updater.update(**container, url, LocalContainerUpdater::PersistCondition::itemChanged);
            !updated) {
            SyncLog::syncAPICommunicatorImplementation()->warning("Cannot find item at URL {} {}", url.string(),
                                                                  updated.error().description());
        }
    }
    // A failing increment turns the iterator into the end iterator, which leaves the loop without
    // another pass, so the error has to be looked at once more here.
    if (error) {
        SyncLog::syncAPICommunicatorImplementation()->warning("Cannot enumerate below {} {}", parentURL.string(),
                                                              error.message());
    }
}

} // namespace korvana::sync
