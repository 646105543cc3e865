/*
 * Holds two maintenance tasks, a check for local changes and a cleanup for selective sync, and
 * forwards each request to the matching one with its completion moved along. The check task is
 * built unconditionally, while the cleanup task may be null, so code that touches it tests the
 * pointer first.
 */
#include <KorvanaSync/core/MaintenanceTasksContainer.h>

#include <KorvanaPlatform/DispatchQueue.h>

namespace korvana::sync {

// The check task gets copies of the root, persistence manager and status because the cleanup task
// then moves from them. Members are initialised in declaration order, so checkLocalChanges_ must
// stay declared before cleanupSelectiveSync_. Observer, downloader and uploader must all be set,
// or the cleanup task is null; the allower delegate is not tested.
MaintenanceTasksContainer::MaintenanceTasksContainer(std::filesystem::path rootDirectoryURL,
                                                     std::shared_ptr<PersistenceManager> persistenceManager,
                                                     std::weak_ptr<SyncTaskStatus> syncStatusTask,
                                                     std::shared_ptr<LocalItemIgnoreDecider> localItemIgnoreDecider,
                                                     CleanupSelectiveSyncDependencies cleanupDependencies)
    : checkLocalChanges_(CheckForLocalChangesTask::make(rootDirectoryURL, persistenceManager, syncStatusTask,
                                                        std::move(localItemIgnoreDecider),
                                                        KorvanaSync::ParallelizationOptions::CheckForLocalChanges()))
    , cleanupSelectiveSync_(cleanupDependencies.itemSyncStatusObserver && cleanupDependencies.downloader &&
                                    cleanupDependencies.uploader
                                ? CleanupSelectiveSyncTask::make(
                                      std::move(rootDirectoryURL), std::move(persistenceManager),
                                      std::move(syncStatusTask), std::move(cleanupDependencies.localItemAllowerDelegate),
                                      std::move(cleanupDependencies.itemSyncStatusObserver),
                                      std::move(cleanupDependencies.downloader), std::move(cleanupDependencies.uploader))
                                : nullptr)
{
}

void MaintenanceTasksContainer::cancelAll()
{
    checkLocalChanges_->cancel();
    if (cleanupSelectiveSync_) {
        cleanupSelectiveSync_->cancel();
    }
}

void MaintenanceTasksContainer::checkForLocalChanges(CheckForLocalChangesTask::Completion completion)
{
    checkLocalChanges_->perform(std::move(completion));
}

// Uses the same task object as checkForLocalChanges(), so the single cancel() in cancelAll()
// addresses both kinds of check.
void MaintenanceTasksContainer::checkAfterLostEvents(CheckForLocalChangesTask::GoneItemsCompletion completion)
{
    checkLocalChanges_->performAfterLostEvents(std::move(completion));
}

void MaintenanceTasksContainer::cleanupSelectiveSync(std::vector<SubscribableItem> directories,
                                                     CleanupSelectiveSyncTask::Completion completion)
{
    if (cleanupSelectiveSync_) {
        cleanupSelectiveSync_->perform(std::move(directories), std::move(completion));
    } else if (completion) {
        // Without a cleanup task the directories are ignored and the result is false, queued so
        // that the completion does not run inside the caller's own call.
        platform::DispatchQueue::main()->async([completion = std::move(completion)] { completion(false); });
    }
}

} // namespace korvana::sync
