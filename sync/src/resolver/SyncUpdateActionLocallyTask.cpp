/*
 * Applies the server's changes to the local item and then brings the stored records in line, and
 * holds the helpers shared with SyncActionReverterTask. perform runs the list through runInOrder:
 * applyLocally changes the disk, and the store step then copies the result into the remote
 * container and persists both containers. Downloads are only started here and skip that step. The
 * two containers are shared by all actions of a run, so a later action sees what an earlier one
 * left behind.
 */
#include <KorvanaSync/resolver/SyncUpdateActionLocallyTask.h>

#include "LocalActionSupport.h"

#include <KorvanaSync/core/PathSafety.h>
#include <KorvanaSync/core/SelectiveSyncHandlerInternal.h>
#include <KorvanaSync/core/SyncEvent.h>
#include <KorvanaSync/core/SyncLog.h>
#include <KorvanaSync/core/SyncStatusDelegate.h>
#include <KorvanaSync/local/LocalItem.h>
#include <KorvanaSync/local/ParentDirectoryModificationTime.h>
#include <KorvanaSync/persistence/LocalFileContainer.h>
#include <KorvanaSync/persistence/PersistenceManager.h>
#include <KorvanaSync/persistence/RemotePersistableContainer.h>
#include <KorvanaSync/remote/SyncAPIItem.h>
#include <KorvanaSync/resolver/APIItemResolver.h>
#include <KorvanaSync/resolver/CachedRemoteNamesFetcher.h>
#include <KorvanaSync/transfers/Downloader.h>

#include <KorvanaCommon/Date.h>

namespace korvana::sync {

namespace {

// An item without a parent identifier has no folder whose names could be fetched, so the caller
// gets null and passes it on to move and rename as it is.
std::unique_ptr<CachedRemoteNamesFetcher> namesFetcher(const SyncAPIItem& apiItem,
                                                       const std::shared_ptr<PersistenceManager>& persistenceManager)
{
    if (!apiItem.parentRemoteIdentifier()) {
        return nullptr;
    }
    return std::make_unique<CachedRemoteNamesFetcher>(ItemIdentifier(*apiItem.parentRemoteIdentifier()),
                                                      persistenceManager);
}

} // namespace

namespace local_action {

// Both checks come before the cut, so a directory or a missing size leaves the disk and the meta
// hash as they were.
common::Result<void, SyncResolverError> truncateToServerSize(LocalPersistableContainer& localContainer,
                                                             const SyncAPIItemWithHash& apiItem,
                                                             const std::filesystem::path& rootDirectoryURL)
{
    const LocalItem& item = localContainer.item();
    auto* file = dynamic_cast<LocalFileContainer*>(&localContainer);
    if (file == nullptr) {
        return std::unexpected(SyncResolverError::unexpectedSituation(
            "Cannot truncate item as it is not a file - type: " + std::string(toStoredString(item.type())) +
            " and local path " + item.rootRelativePath()));
    }
    // Tests whether a size is present, not whether it is zero: a server size of 0 passes and cuts
    // the file to nothing, while an absent size fails.
    if (!apiItem.size()) {
        const std::string text = "Cannot truncate, size not set for item with type: " +
                                 std::string(toStoredString(item.type())) + " and local path " +
                                 item.rootRelativePath();
        SyncLog::sync()->warning("{}", text);
        return std::unexpected(SyncResolverError::unexpectedSituation(text));
    }
    // If the cut fails the function returns before the hash is dropped, so the hash stays with the
    // unchanged record.
    if (auto cut = file->item().truncate(*apiItem.size(), rootDirectoryURL); !cut) {
        return cut;
    }
    // The hash was made for the content before the cut and no longer describes the file. The
    // caller's store step comes later and so persists the container without it.
    file->setMetaHash(nullptr);
    return {};
}

// Two cases are refused: a server path that cannot be turned into a local one, and one that leads
// to the sync root itself. Both are recorded through recordRefusedItem before the error is
// returned, so callers need not record them again.
common::Result<std::filesystem::path, SyncResolverError> serverTarget(const SyncAPIItemWithHash& apiItem,
                                                                      const std::filesystem::path& rootDirectoryURL,
                                                                      PersistenceManager& persistenceManager)
{
    auto target = item_resolver::localURLForServerPath(apiItem, rootDirectoryURL);
    if (!target || *target == normalizedPath(rootDirectoryURL)) {
        // Nothing on disk changes for a path or name that cannot be a local one.
        const SyncResolverError refused =
            target ? SyncResolverError::unexpectedSituation("The sync root cannot be moved or renamed") : target.error();
        item_resolver::recordRefusedItem(apiItem, refused, persistenceManager);
        return std::unexpected(refused);
    }
    return target;
}

// There is no rollback. With move followed by truncate, a failing truncate leaves the move done
// and stored, and the completion gets the truncate error. An empty list succeeds unless a cancel
// was already set.
void runInOrder(const SyncUpdateActions& actions, const std::atomic<bool>& isCanceled,
                const std::function<common::Result<bool, SyncResolverError>(SyncUpdateAction)>& apply,
                const std::function<common::Result<void, SyncResolverError>()>& store,
                const std::function<void(common::Result<void, SyncResolverError>)>& completion)
{
    for (const SyncUpdateAction action : actions) {
        if (isCanceled.load()) {
            completion(std::unexpected(SyncResolverError::canceled()));
            return;
        }
        auto applied = apply(action);
        if (!applied) {
            completion(std::unexpected(std::move(applied).error()));
            return;
        }
        // Storing after each action rather than once at the end keeps the records in step with the
        // disk if a later action fails or the run is canceled.
        if (*applied) {
            if (auto stored = store(); !stored) {
                completion(std::unexpected(std::move(stored).error()));
                return;
            }
        }
    }
    // A cancel that arrives during the last action still gives canceled, although that action has
    // been applied and, where asked for, stored. The completion's error therefore does not mean
    // that nothing changed.
    if (isCanceled.load()) {
        completion(std::unexpected(SyncResolverError::canceled()));
        return;
    }
    SyncLog::sync()->info("No more remote action to perform");
    completion({});
}

} // namespace local_action

// std::make_shared can only call a public constructor, so PrivateTag marks that constructor as
// meant for this function.
std::shared_ptr<SyncUpdateActionLocallyTask> SyncUpdateActionLocallyTask::make(
    std::shared_ptr<LocalPersistableContainer> localPersistableContainer,
    std::shared_ptr<RemotePersistableContainer> remotePersistableContainer,
    std::shared_ptr<const SyncAPIItemWithHash> apiItem, URL localURL, URL rootDirectoryURL, Collaborators collaborators)
{
    return std::make_shared<SyncUpdateActionLocallyTask>(
        PrivateTag{}, std::move(localPersistableContainer), std::move(remotePersistableContainer), std::move(apiItem),
        std::move(localURL), std::move(rootDirectoryURL), std::move(collaborators));
}

// The names fetcher reads apiItem_ and collaborators_, not the moved-from parameters. Both members
// must therefore be declared before remoteNamesFetcher_, as declaration order decides
// initialization order.
SyncUpdateActionLocallyTask::SyncUpdateActionLocallyTask(
    PrivateTag, std::shared_ptr<LocalPersistableContainer> localPersistableContainer,
    std::shared_ptr<RemotePersistableContainer> remotePersistableContainer,
    std::shared_ptr<const SyncAPIItemWithHash> apiItem, URL localURL, URL rootDirectoryURL, Collaborators collaborators)
    : localPersistableContainer_(std::move(localPersistableContainer))
    , remotePersistableContainer_(std::move(remotePersistableContainer))
    , apiItem_(std::move(apiItem))
    , localURL_(std::move(localURL))
    , rootDirectoryURL_(std::move(rootDirectoryURL))
    , collaborators_(std::move(collaborators))
    , remoteNamesFetcher_(namesFetcher(*apiItem_, collaborators_.persistenceManager))
{
}

SyncUpdateActionLocallyTask::~SyncUpdateActionLocallyTask() = default;

// The flag is read between actions, so the current one is not interrupted and a started download
// is not stopped here.
void SyncUpdateActionLocallyTask::cancel()
{
    isCanceled_.store(true);
}

// Everything runs on the calling thread before this returns, which is why the lambdas can capture
// this and refer to the by-value action list.
void SyncUpdateActionLocallyTask::perform(SyncUpdateActions syncActions, Completion completionHandler)
{
    local_action::runInOrder(
        syncActions, isCanceled_,
        [this](SyncUpdateAction action) {
            auto applied = applyLocally(action);
            // Runs whether the action succeeded or failed, and its outcome does not alter the
            // result. It must follow the action: after a move, item() gives the new place.
            file_manager::adjustParentDirectoryModificationTime(localPersistableContainer_->item(), rootDirectoryURL_,
                                                                *collaborators_.persistenceManager);
            return applied;
        },
        [this]() -> common::Result<void, SyncResolverError> {
            // The remote container has to take over the local state and the server's record first,
            // because the persist call below writes it as it stands. If the update fails, neither
            // container is persisted.
            if (auto updated = remotePersistableContainer_->updateWith(*localPersistableContainer_, *apiItem_);
                !updated) {
                return updated;
            }
            return collaborators_.persistenceManager->persist(localPersistableContainer_.get(),
                                                              remotePersistableContainer_.get(), true);
        },
        completionHandler);
}

// Returns true when the item was changed and both records are to be stored, false when a download
// was only asked for. An error ends the run in runInOrder.
common::Result<bool, SyncResolverError> SyncUpdateActionLocallyTask::applyLocally(SyncUpdateAction action)
{
    const std::string& remoteIdentifier = apiItem_->remoteIdentifier();
    common::Result<void, SyncResolverError> done;
    switch (action) {
    case SyncUpdateAction::updateData:
        if (const auto& log = SyncLog::syncLoopAction(); log->isEnabled(platform::LogLevel::debug)) {
            log->debug("Triggering download for localURL {}, for remote identifier {}", localURL_.string(),
                       remoteIdentifier);
        }
        collaborators_.downloader->downloadFile(apiItem_, localURL_, nullptr);
        // Storing now would write the server's values for content that this task has only
        // requested, so the store step is skipped.
        return false;
    case SyncUpdateAction::truncate:
        SyncLog::syncLoopAction()->debug("Local truncate for localURL {}, for remote identifier {}: target size {}",
                                         localURL_.string(), remoteIdentifier,
                                         apiItem_->size() ? std::to_string(*apiItem_->size()) : std::string("nil"));
        done = local_action::truncateToServerSize(*localPersistableContainer_, *apiItem_, rootDirectoryURL_);
        break;
    case SyncUpdateAction::modifiedTime:
        SyncLog::syncLoopAction()->debug(
            "Update local modifiedTime for localURL {}, for remote identifier {}: target date {}", localURL_.string(),
            remoteIdentifier, common::secondsSince1970(apiItem_->modificationTime()));
        done = localPersistableContainer_->updateModifiedTime(apiItem_->modificationTime(), rootDirectoryURL_);
        break;
    case SyncUpdateAction::move:
    case SyncUpdateAction::rename: done = moveOrRename(action); break;
    }
    // Common end of the cases that work on the disk directly. The warning is written here since
    // runInOrder forwards the error without logging it.
    if (!done) {
        SyncLog::syncLoopAction()->warning("Unhandled error for {} and remoteIdentifier {}: {}", localURL_.string(),
                                           remoteIdentifier, done.error().description());
        return std::unexpected(std::move(done).error());
    }
    return true;
}

// Puts the item where the server has it and tells the interested parties. The old URL and the type
// are taken first, as the container's item changes with the move or rename.
common::Result<void, SyncResolverError> SyncUpdateActionLocallyTask::moveOrRename(SyncUpdateAction action)
{
    const LocalItem& item = localPersistableContainer_->item();
    const URL oldURL = item.url(rootDirectoryURL_);
    const bool isDirectory = item.type() == ItemType::directory;
    // Needed for a rename as well: it refuses names that cannot be local before the disk is
    // touched, and the conflict event below reports the target as the place that was wanted.
    auto target = local_action::serverTarget(*apiItem_, rootDirectoryURL_, *collaborators_.persistenceManager);
    if (!target) {
        return std::unexpected(std::move(target).error());
    }
    const std::string& remoteIdentifier = apiItem_->remoteIdentifier();
    common::Result<void, SyncResolverError> done;
    if (action == SyncUpdateAction::move) {
        SyncLog::syncLoopAction()->debug("Local move from {} to {}, for remote identifier {}", oldURL.string(),
                                         target->string(), remoteIdentifier);
        done = localPersistableContainer_->move(*target, rootDirectoryURL_, remoteNamesFetcher_.get());
    } else {
        SyncLog::syncLoopAction()->debug("Local rename from {} to {}, for remote identifier {}",
                                         oldURL.filename().string(), apiItem_->name(), remoteIdentifier);
        done = localPersistableContainer_->rename(apiItem_->name(), rootDirectoryURL_, remoteNamesFetcher_.get());
    }
    if (!done) {
        return done;
    }
    // Read again after the change, because the item may have ended up under another name than the
    // one asked for.
    const LocalItem& moved = localPersistableContainer_->item();
    // If the server's name is report.txt and the item now has any other name, the wanted one was
    // not available and the delegate is told both. When the names are equal no event is made.
    if (moved.name() != apiItem_->name()) {
        auto event = SyncEvent::localItemRenamedDueToNameConflict(*target, rootDirectoryURL_, moved.name());
        // The delegate is held weakly, so it may be gone by now. The event is then dropped and the
        // move or rename still counts as done.
        if (auto delegate = collaborators_.syncStatusDelegate.lock(); event && delegate) {
            delegate->syncEventOccurred(*event);
        }
    }
    // Files skip this step. The new URL comes from the moved item instead of target, so the
    // subscription follows the name the directory really got.
    if (isDirectory) {
        collaborators_.selectiveSyncHandler->checkAndUpdateSubscriptionForRenameDirectory(
            moved.url(rootDirectoryURL_), oldURL, ItemIdentifier(remoteIdentifier), true);
    }
    return {};
}

} // namespace korvana::sync
