#pragma once

#include <KorvanaSync/core/CheckForLocalChangesTask.h>

#include <memory>

namespace korvana::sync {

/// The engine's maintenance tasks, which run while no sync loop does: the
/// start-up check for local changes (with the chunk count and concurrency of
/// `ParallelizationOptions::CheckForLocalChanges`).
class MaintenanceTasksContainer {
public:
    MaintenanceTasksContainer(std::filesystem::path rootDirectoryURL,
                              std::shared_ptr<PersistenceManager> persistenceManager,
                              std::weak_ptr<SyncTaskStatus> syncStatusTask,
                              std::shared_ptr<LocalItemIgnoreDecider> localItemIgnoreDecider);

    /// Cancels every maintenance work queued or running.
    void cancelAll();
    /// Runs the check for local changes; `completion` comes on the main queue.
    void checkForLocalChanges(CheckForLocalChangesTask::Completion completion);

    const std::shared_ptr<CheckForLocalChangesTask>& checkLocalChanges() const noexcept { return checkLocalChanges_; }

private:
    const std::shared_ptr<CheckForLocalChangesTask> checkLocalChanges_;
};

} // namespace korvana::sync
