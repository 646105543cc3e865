/*
 * Holds what a sync task needs to run: the root directory, the two step tasks, the hash schedulers
 * and the services taken out of SyncDependencies. Apart from the constructor, the code here deals
 * with the two delegates, which can be replaced at run time and share one mutex, and with a
 * factory for debouncers built from the stored clock and loop delay.
 */
#include <KorvanaSync/core/SyncTaskDependencyProvider.h>

namespace korvana::sync {

// A null processActivity or clock is replaced here, by ProcessActivity::none() and the system
// clock.
KvSyncTaskDependencyProvider::KvSyncTaskDependencyProvider(
    std::weak_ptr<SyncTaskStatus> syncTaskDelegate, URL rootDirectoryURL, const SyncDependencies& syncDependencies,
    std::weak_ptr<SyncStatusDelegate> syncStatusDelegate, std::shared_ptr<FirstStepSyncTask> firstStepSyncTask,
    std::shared_ptr<SecondStepSyncTask> secondStepSyncTask, std::shared_ptr<KvHashUpdaterScheduler> hashUpdaterScheduler,
    std::shared_ptr<KvFileContentHashProviderScheduler> fileContentHashProviderScheduler,
    std::shared_ptr<ProcessActivity> processActivity, std::shared_ptr<platform::Clock> clock,
    std::chrono::milliseconds loopDelay)
    : rootDirectoryURL_(std::move(rootDirectoryURL))
    , firstStepSyncTask_(std::move(firstStepSyncTask))
    , secondStepSyncTask_(std::move(secondStepSyncTask))
    , hashUpdaterScheduler_(std::move(hashUpdaterScheduler))
    , fileContentHashProviderScheduler_(std::move(fileContentHashProviderScheduler))
    , persistenceManager_(syncDependencies.persistenceManager)
    , syncAPICommunicator_(syncDependencies.syncAPICommunicator)
    , uploader_(syncDependencies.uploader)
    , downloader_(syncDependencies.downloader)
    , processActivity_(processActivity ? std::move(processActivity) : ProcessActivity::none())
    , clock_(clock ? std::move(clock) : platform::Clock::system())
    , loopDelay_(loopDelay)
    , syncStatusDelegate_(std::move(syncStatusDelegate))
    , syncTaskDelegate_(std::move(syncTaskDelegate))
{
}

std::weak_ptr<SyncStatusDelegate> KvSyncTaskDependencyProvider::syncStatusDelegate() const
{
    // The copy is made under the lock because a setter may be replacing the pointer on another
    // thread; the caller locks its own weak_ptr afterwards, outside the mutex.
    std::lock_guard lock(delegateMutex_);
    return syncStatusDelegate_;
}

void KvSyncTaskDependencyProvider::setSyncStatusDelegate(std::weak_ptr<SyncStatusDelegate> delegate)
{
    std::lock_guard lock(delegateMutex_);
    syncStatusDelegate_ = std::move(delegate);
}

std::weak_ptr<SyncTaskStatus> KvSyncTaskDependencyProvider::syncTaskDelegate() const
{
    std::lock_guard lock(delegateMutex_);
    return syncTaskDelegate_;
}

void KvSyncTaskDependencyProvider::setSyncTaskDelegate(std::weak_ptr<SyncTaskStatus> delegate)
{
    std::lock_guard lock(delegateMutex_);
    syncTaskDelegate_ = std::move(delegate);
}

// The lambda captures copies of the clock pointer and the delay, not `this`, so a factory stays
// usable after the provider is gone.
SyncTaskDependencyProvider::DebouncerFactory KvSyncTaskDependencyProvider::debouncerFactory() const
{
    return [clock = clock_, delay = loopDelay_] { return Debouncer::create(clock, delay); };
}

} // namespace korvana::sync
