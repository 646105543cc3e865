#include <KorvanaSync/core/MaintenanceTasksContainer.h>

namespace korvana::sync {

MaintenanceTasksContainer::MaintenanceTasksContainer(std::filesystem::path rootDirectoryURL,
                                                     std::shared_ptr<PersistenceManager> persistenceManager,
                                                     std::weak_ptr<SyncTaskStatus> syncStatusTask,
                                                     std::shared_ptr<LocalItemIgnoreDecider> localItemIgnoreDecider)
    : checkLocalChanges_(CheckForLocalChangesTask::make(std::move(rootDirectoryURL), std::move(persistenceManager),
                                                        std::move(syncStatusTask), std::move(localItemIgnoreDecider),
                                                        KorvanaSync::ParallelizationOptions::CheckForLocalChanges()))
{
}

void MaintenanceTasksContainer::cancelAll()
{
    checkLocalChanges_->cancel();
}

void MaintenanceTasksContainer::checkForLocalChanges(CheckForLocalChangesTask::Completion completion)
{
    checkLocalChanges_->perform(std::move(completion));
}

} // namespace korvana::sync
