/*
 * Gathers the collaborators of the sync loop behind one interface, so that the task depends on
 * abstract accessors and not on how the engine builds its parts. The concrete provider receives
 * them at construction and hands out copies of its pointers, sharing ownership of the working
 * parts but only observing the two delegates. Everything else is fixed once constructed, while the
 * delegates can be replaced later and have a mutex of their own. SyncTask reads the provider while
 * it is being constructed and keeps the results in const members, so the provider must be
 * complete, delegates included, before a task is made from it.
 */
#pragma once

#include <KorvanaSync/core/Debouncer.h>
#include <KorvanaSync/core/ProcessActivity.h>
#include <KorvanaSync/core/SyncDependencies.h>
#include <KorvanaSync/core/SyncSteps.h>

#include <KorvanaPlatform/Clock.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

namespace korvana::sync {

// Declarations are enough here because these types appear only inside smart pointers; code that
// calls through the pointers needs the full definitions.
class Downloader;
class KvFileContentHashProviderScheduler;
class KvHashUpdaterScheduler;
class PersistenceManager;
class SyncAPICommunicatorWithLocalItems;
class SyncStatusDelegate;
class SyncTaskStatus;
class Uploader;

/// What the sync task takes at construction.
class SyncTaskDependencyProvider {
public:
    using URL = std::filesystem::path;

    virtual ~SyncTaskDependencyProvider() = default;

    virtual URL rootDirectoryURL() const = 0;
    virtual std::shared_ptr<FirstStepSyncTask> firstStepSyncTask() const = 0;
    virtual std::shared_ptr<SecondStepSyncTask> secondStepSyncTask() const = 0;
    // Weak, so holding the result does not keep the host's object alive; a caller must lock it for
    // each use and expect null.
    virtual std::weak_ptr<SyncStatusDelegate> syncStatusDelegate() const = 0;
    // Despite the accessor's name, this yields the SyncTaskStatus class and not the
    // SyncTaskDelegate interface.
    virtual std::weak_ptr<SyncTaskStatus> syncTaskDelegate() const = 0;
    // The task made from this provider registers itself as the delegate of this scheduler, so the
    // object is changed by that construction and not merely read.
    virtual std::shared_ptr<KvHashUpdaterScheduler> hashUpdaterScheduler() const = 0;
    virtual std::shared_ptr<PersistenceManager> persistenceManager() const = 0;
    virtual std::shared_ptr<SyncAPICommunicatorWithLocalItems> syncAPICommunicator() const = 0;
    virtual std::shared_ptr<Uploader> uploader() const = 0;
    virtual std::shared_ptr<Downloader> downloader() const = 0;
    using DebouncerFactory = std::function<std::shared_ptr<Debouncer>()>;
    /// Makes the loop's debouncers (main queue, 5 s, every 20th call at
    /// once). The task keeps one per subscription, so that a request for one
    /// subscription never replaces the held-back run of another.
    virtual DebouncerFactory debouncerFactory() const = 0;
    /// The host's keeper of the machine's wakefulness.
    virtual std::shared_ptr<ProcessActivity> processActivity() const = 0;

protected:
    SyncTaskDependencyProvider() = default;
    SyncTaskDependencyProvider(const SyncTaskDependencyProvider&) = default;
    SyncTaskDependencyProvider& operator=(const SyncTaskDependencyProvider&) = default;
};

/// Holds the loop's collaborators for the sync task. The first and second
/// steps come already built (the engine's construction makes them); the
/// rest is taken from the engine's shared dependencies.
class KvSyncTaskDependencyProvider final : public SyncTaskDependencyProvider {
public:
    /// `processActivity` may be null: `ProcessActivity::none()` takes its place.
    KvSyncTaskDependencyProvider(std::weak_ptr<SyncTaskStatus> syncTaskDelegate, URL rootDirectoryURL,
                                 const SyncDependencies& syncDependencies,
                                 std::weak_ptr<SyncStatusDelegate> syncStatusDelegate,
                                 std::shared_ptr<FirstStepSyncTask> firstStepSyncTask,
                                 std::shared_ptr<SecondStepSyncTask> secondStepSyncTask,
                                 std::shared_ptr<KvHashUpdaterScheduler> hashUpdaterScheduler,
                                 std::shared_ptr<KvFileContentHashProviderScheduler> fileContentHashProviderScheduler,
                                 std::shared_ptr<ProcessActivity> processActivity,
                                 std::shared_ptr<platform::Clock> clock = platform::Clock::system(),
                                 std::chrono::milliseconds loopDelay = Debouncer::defaultDelay);

    URL rootDirectoryURL() const override { return rootDirectoryURL_; }
    std::shared_ptr<FirstStepSyncTask> firstStepSyncTask() const override { return firstStepSyncTask_; }
    std::shared_ptr<SecondStepSyncTask> secondStepSyncTask() const override { return secondStepSyncTask_; }
    std::weak_ptr<SyncStatusDelegate> syncStatusDelegate() const override;
    // Affects only later reads of the accessor: a SyncTask that already exists keeps the weak
    // pointer it took at construction.
    void setSyncStatusDelegate(std::weak_ptr<SyncStatusDelegate> delegate);
    std::weak_ptr<SyncTaskStatus> syncTaskDelegate() const override;
    // The same order applies as for the other delegate: set it before the task is made, since the
    // task's own copy is const.
    void setSyncTaskDelegate(std::weak_ptr<SyncTaskStatus> delegate);
    std::shared_ptr<KvHashUpdaterScheduler> hashUpdaterScheduler() const override { return hashUpdaterScheduler_; }
    // Not part of the base interface, so it can be reached only through this concrete type;
    // SyncTask, which sees the base, cannot ask for it.
    std::shared_ptr<KvFileContentHashProviderScheduler> fileContentHashProviderScheduler() const
    {
        return fileContentHashProviderScheduler_;
    }
    std::shared_ptr<PersistenceManager> persistenceManager() const override { return persistenceManager_; }
    std::shared_ptr<SyncAPICommunicatorWithLocalItems> syncAPICommunicator() const override
    {
        return syncAPICommunicator_;
    }
    std::shared_ptr<Uploader> uploader() const override { return uploader_; }
    std::shared_ptr<Downloader> downloader() const override { return downloader_; }
    // SyncTask stores the returned function but no reference to the provider, and keeps one
    // debouncer per subscription, so the function can be called long after this accessor returns.
    DebouncerFactory debouncerFactory() const override;
    std::shared_ptr<ProcessActivity> processActivity() const override { return processActivity_; }

private:
    // The members from here to the loop delay are const, so their accessors can copy them from
    // several threads at once without a lock.
    const URL rootDirectoryURL_;
    const std::shared_ptr<FirstStepSyncTask> firstStepSyncTask_;
    const std::shared_ptr<SecondStepSyncTask> secondStepSyncTask_;
    const std::shared_ptr<KvHashUpdaterScheduler> hashUpdaterScheduler_;
    const std::shared_ptr<KvFileContentHashProviderScheduler> fileContentHashProviderScheduler_;
    // This member and the communicator, uploader and downloader have no constructor parameter of
    // their own; they come out of the SyncDependencies argument.
    const std::shared_ptr<PersistenceManager> persistenceManager_;
    const std::shared_ptr<SyncAPICommunicatorWithLocalItems> syncAPICommunicator_;
    const std::shared_ptr<Uploader> uploader_;
    const std::shared_ptr<Downloader> downloader_;
    const std::shared_ptr<ProcessActivity> processActivity_;
    const std::shared_ptr<platform::Clock> clock_;
    const std::chrono::milliseconds loopDelay_;

    // Separate from the const members because only the two weak pointers below can change after
    // construction; mutable so that the const accessors can lock it.
    mutable std::mutex delegateMutex_;
    std::weak_ptr<SyncStatusDelegate> syncStatusDelegate_;
    std::weak_ptr<SyncTaskStatus> syncTaskDelegate_;
};

} // namespace korvana::sync
