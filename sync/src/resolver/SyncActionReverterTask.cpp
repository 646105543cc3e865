/*
 * Undoes local changes by bringing the item on disk back to what the server's record says. perform
 * hands the list to runInOrder, which calls applyLocally for one action at a time and, when that
 * returns true, persists the local container before the next. Moves and renames also report the
 * old and new place to the selective sync handler. The local container is the shared state: each
 * action works on the item as the previous one left it.
 */
#include <KorvanaSync/resolver/SyncActionReverterTask.h>

#include "LocalActionSupport.h"

#include <KorvanaSync/core/SelectiveSyncHandlerInternal.h>
#include <KorvanaSync/core/SyncLog.h>
#include <KorvanaSync/local/LocalItem.h>
#include <KorvanaSync/persistence/LocalFileContainer.h>
#include <KorvanaSync/persistence/PersistenceManager.h>
#include <KorvanaSync/remote/SyncAPIItem.h>
#include <KorvanaSync/resolver/CachedRemoteNamesFetcher.h>
#include <KorvanaSync/transfers/Downloader.h>

#include <KorvanaCommon/Date.h>

namespace korvana::sync {

// The names fetcher is built from the members apiItem_ and persistenceManager_, as the parameters
// have been moved from by then. Members are initialized in declaration order, so those two must
// stay declared before remoteNamesFetcher_. An item without a parent identifier gets a null
// fetcher.
SyncActionReverterTask::SyncActionReverterTask(std::shared_ptr<LocalPersistableContainer> localPersistableContainer,
                                               std::shared_ptr<const SyncAPIItemWithHash> apiItem,
                                               URL rootDirectoryURL, std::shared_ptr<Downloader> downloader,
                                               std::shared_ptr<PersistenceManager> persistenceManager,
                                               std::shared_ptr<SelectiveSyncHandlerInternal> selectiveSyncHandler)
    : localPersistableContainer_(std::move(localPersistableContainer))
    , apiItem_(std::move(apiItem))
    , rootDirectoryURL_(std::move(rootDirectoryURL))
    , downloader_(std::move(downloader))
    , persistenceManager_(std::move(persistenceManager))
    , selectiveSyncHandler_(std::move(selectiveSyncHandler))
    , remoteNamesFetcher_(apiItem_->parentRemoteIdentifier()
                              ? std::make_unique<CachedRemoteNamesFetcher>(
                                    ItemIdentifier(*apiItem_->parentRemoteIdentifier()), persistenceManager_)
                              : nullptr)
{
}

SyncActionReverterTask::~SyncActionReverterTask() = default;

// Only sets a flag. An action already running goes on to its end, and a download already handed to
// the downloader is not called off here.
void SyncActionReverterTask::cancel()
{
    isCanceled_.store(true);
}

// The lambdas capture this, which is enough because runInOrder finishes before perform returns:
// the task has to live just that long.
void SyncActionReverterTask::perform(const SyncUpdateActions& syncActions, const Completion& completionHandler)
{
    local_action::runInOrder(
        syncActions, isCanceled_, [this](SyncUpdateAction action) { return applyLocally(action); },
        [this] { return persistenceManager_->persist(localPersistableContainer_.get(), nullptr, true); },
        completionHandler);
}

// The returned bool tells runInOrder whether to persist. The cases that change the item leave
// their outcome in done, so logging and error return are shared below the switch; updateData
// returns from inside it.
common::Result<bool, SyncResolverError> SyncActionReverterTask::applyLocally(SyncUpdateAction action)
{
    const std::string& remoteIdentifier = apiItem_->remoteIdentifier();
    const LocalItem& item = localPersistableContainer_->item();
    common::Result<void, SyncResolverError> done;
    switch (action) {
    case SyncUpdateAction::updateData:
        // Only a file container has data to download. For anything else the action is skipped
        // without an error, so the remaining actions still run.
        if (dynamic_cast<LocalFileContainer*>(localPersistableContainer_.get()) != nullptr) {
            const URL localURL = item.url(rootDirectoryURL_);
            if (const auto& log = SyncLog::syncLoopAction(); log->isEnabled(platform::LogLevel::debug)) {
                log->debug("Triggering download for localURL {}, for remote identifier {}", localURL.string(),
                           remoteIdentifier);
            }
            downloader_->downloadFile(apiItem_, localURL, nullptr);
        } else {
            SyncLog::syncLoopAction()->info("Got an .updateData for a directory {}. Skiping to next action...",
                                            item.debugDescription());
        }
        // False skips the persist step: this case changes nothing in the local container itself,
        // it only asks for a download.
        return false;
    case SyncUpdateAction::truncate:
        SyncLog::syncLoopAction()->debug("Local truncate for {}, for remote identifier {}: target size {}",
                                         item.debugDescription(), remoteIdentifier,
                                         apiItem_->size() ? std::to_string(*apiItem_->size()) : std::string("nil"));
        done = local_action::truncateToServerSize(*localPersistableContainer_, *apiItem_, rootDirectoryURL_);
        break;
    case SyncUpdateAction::modifiedTime:
        SyncLog::syncLoopAction()->debug("Update local modifiedTime for {}, for remote identifier {}: target date {}",
                                         item.debugDescription(), remoteIdentifier,
                                         common::secondsSince1970(apiItem_->modificationTime()));
        done = localPersistableContainer_->updateModifiedTime(apiItem_->modificationTime(), rootDirectoryURL_);
        break;
    case SyncUpdateAction::move: done = moveBack(); break;
    case SyncUpdateAction::rename: done = renameBack(); break;
    }
    // The error is logged here because runInOrder passes it to the completion without logging, and
    // it drops the rest of the list.
    if (!done) {
        SyncLog::syncLoopAction()->warning("Unhandled error for {} and remoteIdentifier {}: {}",
                                           localPersistableContainer_->item().debugDescription(), remoteIdentifier,
                                           done.error().description());
        return std::unexpected(std::move(done).error());
    }
    return true;
}

// The current URL must be read before the move, because afterwards the container's item no longer
// gives the old place that the selective sync handler needs.
common::Result<void, SyncResolverError> SyncActionReverterTask::moveBack()
{
    const URL currentURL = localPersistableContainer_->item().url(rootDirectoryURL_);
    // A server path with no valid local place fails here, before the move touches the disk.
    auto target = local_action::serverTarget(*apiItem_, rootDirectoryURL_, *persistenceManager_);
    if (!target) {
        return std::unexpected(std::move(target).error());
    }
    SyncLog::syncLoopAction()->debug("Local move from {} to {}, for remote identifier {}", currentURL.string(),
                                     target->string(), apiItem_->remoteIdentifier());
    if (auto moved = localPersistableContainer_->move(*target, rootDirectoryURL_, remoteNamesFetcher_.get()); !moved) {
        return moved;
    }
    selectiveSyncHandler_->checkAndUpdateSubscriptionForRenameDirectory(
        *target, currentURL, ItemIdentifier(apiItem_->remoteIdentifier()), false);
    return {};
}

// Changes the name within the same parent, so it passes the server's name where moveBack passes a
// full target path. As there, the old URL is taken before the change.
common::Result<void, SyncResolverError> SyncActionReverterTask::renameBack()
{
    const URL currentURL = localPersistableContainer_->item().url(rootDirectoryURL_);
    SyncLog::syncLoopAction()->debug("Local rename from {} to {}, for remote identifier {}",
                                     currentURL.filename().string(), apiItem_->name(), apiItem_->remoteIdentifier());
    if (auto renamed = localPersistableContainer_->rename(apiItem_->name(), rootDirectoryURL_, remoteNamesFetcher_.get());
        !renamed) {
        return renamed;
    }
    // The new URL is read from the container after the rename, so the handler hears the name the
    // item really ended up with.
    selectiveSyncHandler_->checkAndUpdateSubscriptionForRenameDirectory(
        localPersistableContainer_->item().url(rootDirectoryURL_), currentURL,
        ItemIdentifier(apiItem_->remoteIdentifier()), false);
    return {};
}

} // namespace korvana::sync
