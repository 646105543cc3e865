#pragma once

#include <KorvanaSync/core/OperationQueueDeduplication.h>
#include <KorvanaSync/core/SyncResolverError.h>
#include <KorvanaSync/hashes/FileContentHashProviderSchedulerDelegate.h>
#include <KorvanaSync/hashes/HashUpdaterOrder.h>
#include <KorvanaSync/hashes/HashUpdaterSchedulerDelegate.h>
#include <KorvanaSync/hashes/MetaHashUpdaterOperation.h>
#include <KorvanaSync/local/HashUpdaterScheduling.h>

#include <KorvanaCommon/Cancelable.h>
#include <KorvanaCommon/Result.h>
#include <KorvanaPlatform/Clock.h>
#include <KorvanaPlatform/DispatchWorkItem.h>
#include <KorvanaPlatform/OperationQueue.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace korvana::sync {

class DirectoryContentHashRounds;
class DirectoryContentHashUpdater;
class MainQueueRefresh;
class PersistenceManager;
class StoredItemChains;
class SyncTaskDelegate;

/// Brings the hashes that depend on a changed item up to date: the item's
/// local and remote meta hashes (`MetaHashUpdaterOperation`) and the content
/// hashes of the local and of the remote directories above it
/// (`DirectoryContentHashUpdater`), all on one queue
/// ("HashUpdaterSchedulerQueue", two operations at a time). Work already
/// waiting in the queue is not queued again (`OperationDeduplicationIndex`),
/// and the directory operations gather every directory waiting when one of
/// them starts into one round (`DirectoryContentHashRounds`): a burst of
/// changes below the same directories sums each of them once per round.
///
/// It also holds the queue back while local changes stream in
/// (`pauseTemporarily()`: resumed 5 s after the latest call), tells its
/// delegate each time the queue has run empty, keeps the sync task's progress
/// current, and, as the content-hash scheduler's delegate, schedules a file's
/// directory chain once every child of its directory has a content hash.
///
/// Every member may be called from any thread. The resume timer lives on the
/// main queue (through `clock`); progress updates and completion handlers are
/// delivered on the main queue; the delegate is called on the thread on
/// which the queue reported that it ran empty.
class KvHashUpdaterScheduler final : public HashUpdaterScheduling,
                                     public FileContentHashProviderSchedulerDelegate,
                                     public common::Cancelable,
                                     public std::enable_shared_from_this<KvHashUpdaterScheduler> {
    struct PrivateTag {};

public:
    using URL = std::filesystem::path;
    using CompletionHandler = std::function<void()>;
    using ScheduleResult = common::Result<void, SyncResolverError>;

    /// How long `pauseTemporarily()` holds the queue back after its latest call.
    static constexpr std::chrono::seconds pauseDuration{5};

    static std::shared_ptr<KvHashUpdaterScheduler> make(std::shared_ptr<PersistenceManager> persistenceManager,
                                                        URL rootDirectoryURL,
                                                        std::weak_ptr<SyncTaskDelegate> syncTaskDelegate = {},
                                                        std::shared_ptr<platform::Clock> clock =
                                                            platform::Clock::system());

    KvHashUpdaterScheduler(PrivateTag, std::shared_ptr<PersistenceManager> persistenceManager, URL rootDirectoryURL,
                           std::weak_ptr<SyncTaskDelegate> syncTaskDelegate, std::shared_ptr<platform::Clock> clock);
    ~KvHashUpdaterScheduler() override;
    KvHashUpdaterScheduler(const KvHashUpdaterScheduler&) = delete;
    KvHashUpdaterScheduler& operator=(const KvHashUpdaterScheduler&) = delete;

    std::shared_ptr<HashUpdaterSchedulerDelegate> delegate() const;
    void setDelegate(std::weak_ptr<HashUpdaterSchedulerDelegate> delegate);

    /// Queues the meta-hash operation and both directory chains of the order,
    /// filtered against what is waiting or running, plus a completion
    /// operation that runs `completionHandler` on the main queue after all of
    /// them. Fails, queueing nothing and never calling the handler, when an
    /// item cannot be read or a chain cannot be built (the starting item of
    /// `localFirst` is not stored, for example).
    ScheduleResult schedule(const HashUpdaterOrder& hashUpdaterOrder, CompletionHandler completionHandler);
    using FailedOrder = std::function<void(const HashUpdaterOrder&, const SyncResolverError&)>;
    /// Queues the work of the orders that can be scheduled, as `schedule`
    /// does for each, filtered as if each had been queued alone in their
    /// order, with one completion operation for all of them and their
    /// directories asked for in one round; tells `failed` of each order left
    /// out. Nothing is queued and the handler is dropped when no order could
    /// be scheduled. Answers how many were.
    std::size_t scheduleOrders(std::span<const HashUpdaterOrder> orders, CompletionHandler completionHandler,
                               const FailedOrder& failed);
    /// `localFirst` for the item at a local URL; `notFoundOnFileSystem` with
    /// the URL when nothing is there.
    ScheduleResult schedule(const URL& forURL, CompletionHandler completionHandler);
    ScheduleResult scheduleForLocalIdentifier(const ItemIdentifier& localIdentifier,
                                              CompletionHandler completionHandler);
    ScheduleResult scheduleForRemoteIdentifier(const ItemIdentifier& remoteIdentifier,
                                               CompletionHandler completionHandler);

    // The local-change side's calls: failures are logged on the "Hash" channel.
    void pauseTemporarily() override;
    void schedule(const URL& forURL) override;
    /// `localFirst` for each item at the URLs, as one piece of work: one
    /// read session for all chains, the directories asked for in one round,
    /// one completion operation. An item that cannot be scheduled is logged
    /// and left out.
    void scheduleAll(std::span<const URL> forURLs) override;
    /// The same for items whose local identifiers are known.
    void scheduleAllKnown(std::span<const KnownLocalItem> items) override;
    void schedule(const ItemIdentifier& forRemoteIdentifier) override;

    /// Cancels all queued and running work, drops the resume timer and
    /// resumes the queue; later calls queue new work.
    void cancel() override;

    /// When every local child of the file's directory has a content hash,
    /// schedules `localFirst` for the file (its meta hashes and both chains).
    void topLevelContentHashWasCalculated(const ItemIdentifier& forLocalIdentifier) override;
    /// The same for the files of one store round; whether a directory's
    /// children all have a content hash is read once per directory.
    void topLevelContentHashesWereCalculated(std::span<const ItemIdentifier> forLocalIdentifiers) override;
    /// The same, each file's parent taken from what its store read when its
    /// tree was stored, and read for the others.
    void calculationsEnded(std::span<const EndedCalculation> calculations) override;

    /// The queue all hash updater work runs on (for observation).
    const std::shared_ptr<platform::OperationQueue>& operationQueue() const { return operationQueue_; }
    /// The directories waiting for a round (for observation).
    const DirectoryContentHashRounds& directoryRounds() const { return *rounds_; }

private:
    /// The order's chains; their stored items are read through `chains`,
    /// which the orders scheduled together share.
    common::Result<std::vector<std::shared_ptr<platform::Operation>>, SyncResolverError> localChain(
        const HashUpdaterOrder& order, const DirectoryContentHashUpdater& updater, StoredItemChains& chains) const;
    /// `remoteFound` tells whether the order's remote item was there: the
    /// remote item the order names, or the one its local item is linked to.
    common::Result<std::vector<std::shared_ptr<platform::Operation>>, SyncResolverError> remoteChain(
        const HashUpdaterOrder& order, const DirectoryContentHashUpdater& updater, StoredItemChains& chains,
        bool& remoteFound) const;
    /// After the sweep of `swept`, on its thread: every directory whose
    /// children changed since it was last summed is asked for again with the
    /// directories above it, their operations queued (filtered as any chain
    /// is) before `swept` ends, and `completion` (the completion operation
    /// of its piece of work, if any) waits for them. `readAtSweepEnd`: those
    /// directories as the sweep's own write read them, when it stored nothing.
    void sumDirectoriesWithChangedChildren(const platform::Operation& swept,
                                           const std::shared_ptr<platform::Operation>& completion,
                                           const std::optional<std::vector<DirectoryOnSide>>& readAtSweepEnd);
    void rearmResumeTimer();
    void restartOperations();
    void updateGeneralSyncStatus() const;
    void queueRanEmpty();

    const std::shared_ptr<PersistenceManager> persistenceManager_;
    const URL rootDirectoryURL_;
    const std::weak_ptr<SyncTaskDelegate> syncTaskDelegate_;
    /// The sync task's progress, refreshed on the main queue once for a burst of changes.
    const std::shared_ptr<MainQueueRefresh> progressRefresh_;
    const std::shared_ptr<platform::Clock> clock_;
    const std::shared_ptr<platform::OperationQueue> operationQueue_;
    const std::shared_ptr<MetaHashUpdaterOperation::Sweeps> sweeps_ = std::make_shared<MetaHashUpdaterOperation::Sweeps>();
    const std::shared_ptr<DirectoryContentHashRounds> rounds_;
    /// What was added to `operationQueue_`, by identifier, for the duplicate filter.
    OperationDeduplicationIndex queued_;

    mutable std::mutex mutex_;
    std::weak_ptr<HashUpdaterSchedulerDelegate> delegate_;
    /// The pending resume of `pauseTemporarily()`.
    std::shared_ptr<platform::DispatchWorkItem> resumeTimer_;
};

} // namespace korvana::sync
