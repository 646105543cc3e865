#pragma once

#include <KorvanaSync/core/CheckForLocalChangesTask.h>
#include <KorvanaSync/selective/CleanupSelectiveSyncTask.h>

#include <memory>

namespace korvana::sync {

/// What the clean-up of deselected folders needs besides the container's own
/// dependencies: the host's veto, the deferred removals and the transfer
/// queues.
struct CleanupSelectiveSyncDependencies {
    std::weak_ptr<SyncLocalItemAllowerDelegate> localItemAllowerDelegate;
    std::shared_ptr<ItemSyncStatusObserverable> itemSyncStatusObserver;
    std::shared_ptr<Downloader> downloader;
    std::shared_ptr<Uploader> uploader;
};

/// The engine's maintenance tasks, which run while no sync loop does: the
/// start-up check for local changes (with the chunk count and concurrency of
/// `ParallelizationOptions::CheckForLocalChanges`) and the clean-up of
/// deselected folders (present when its dependencies are given).
class MaintenanceTasksContainer {
public:
    MaintenanceTasksContainer(std::filesystem::path rootDirectoryURL,
                              std::shared_ptr<PersistenceManager> persistenceManager,
                              std::weak_ptr<SyncTaskStatus> syncStatusTask,
                              std::shared_ptr<LocalItemIgnoreDecider> localItemIgnoreDecider,
                              CleanupSelectiveSyncDependencies cleanupDependencies = {});

    /// Cancels every maintenance work queued or running.
    void cancelAll();
    /// Runs the check for local changes; `completion` comes on the main queue.
    void checkForLocalChanges(CheckForLocalChangesTask::Completion completion);
    /// The same check after events were lost, handing on the items found
    /// deleted (`CheckForLocalChangesTask::performAfterLostEvents`).
    void checkAfterLostEvents(CheckForLocalChangesTask::GoneItemsCompletion completion);
    /// Cleans up the folders outside the new selective-sync choice (a run
    /// still going is cancelled and finishes first); `completion` comes on the
    /// main queue, false when the run was cancelled or there is no clean-up.
    void cleanupSelectiveSync(std::vector<SubscribableItem> directories, CleanupSelectiveSyncTask::Completion completion);

    const std::shared_ptr<CheckForLocalChangesTask>& checkLocalChanges() const noexcept { return checkLocalChanges_; }
    const std::shared_ptr<CleanupSelectiveSyncTask>& cleanupSelectiveSyncTask() const noexcept
    {
        return cleanupSelectiveSync_;
    }

private:
    const std::shared_ptr<CheckForLocalChangesTask> checkLocalChanges_;
    const std::shared_ptr<CleanupSelectiveSyncTask> cleanupSelectiveSync_;
};

} // namespace korvana::sync
