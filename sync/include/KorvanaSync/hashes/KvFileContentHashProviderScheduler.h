#pragma once

#include <KorvanaSync/hashes/FileContentHashProviderSchedulerDelegate.h>
#include <KorvanaSync/local/FileContentHashScheduling.h>

#include <KorvanaPlatform/Clock.h>
#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/OperationQueue.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace korvana::sync {

class FileContentHashProviderOperation;
class MainQueueRefresh;
class PersistenceManager;
class SyncTaskDelegate;

/// Computes the content hash trees of local files in the background: the
/// files the local-change side reports, and in batches of at most 100 every
/// stored local file that still has no content hash (asked for, and by itself
/// each time its queue runs empty). After each calculation it tells its
/// delegate (the hash updater scheduler) and asks the sync task to update the
/// syncing progress.
///
/// - A file already waiting for its calculation is not queued again. A file
///   reported while its calculation runs (it changed under it) gets one
///   follow-up calculation after the running one; further reports until that
///   one starts are folded into it.
/// - Requests beyond 300 queued operations are dropped; the file's old local
///   content hashes are deleted all the same, so it has none and a later
///   batch picks it up.
/// - A file whose calculation failed is left out of the automatic batches for
///   `failedFileHoldBack` (a file that cannot be read would otherwise be
///   retried each time the queue runs empty); a request for it retries at once.
///
/// - A calculation computes its file's tree and leaves it to the store step,
///   one operation on the same queue that writes the trees computed so far in
///   one transaction, then tells the delegate, updates the progress once and
///   runs the handlers of those files, in the order they were computed. It
///   starts once no waiting calculation can (lowest priority), so a batch's
///   trees share a transaction; while it writes, the next trees gather for
///   its next round; one store step is queued at most. A tree
///   whose write fails is left out alone; when the transaction cannot be
///   committed the trees are written again one by one.
///
/// Every member may be called from any thread; `processingQueue` serialises
/// the duplicate check, the deletion of old hashes and the adding of work. The
/// database look-up of files without content hash runs on a queue of its own,
/// so `schedule` never waits for it.
class KvFileContentHashProviderScheduler final : public FileContentHashScheduling,
                                                 public std::enable_shared_from_this<KvFileContentHashProviderScheduler> {
    struct PrivateTag {};

public:
    using URL = std::filesystem::path;
    using CompletionHandler = std::function<void()>;
    /// A file to hash: its local identifier and where it is.
    struct File {
        ItemIdentifier localIdentifier;
        URL url;
    };

    static constexpr std::size_t maxScheduledOperations = 300;
    static constexpr std::int64_t missingContentHashBatchSize = 100;
    static constexpr std::chrono::seconds failedFileHoldBack{60};
    /// The look-up of files without content hash waits until no file was
    /// asked for during this long, unless a request was dropped at the limit
    /// since the last look-up: that file waits for it, and so the look-up
    /// runs as soon as the queue is empty.
    static constexpr std::chrono::milliseconds batchQuietPeriod{100};

    /// Starts observing its queue ("FileContentHashProviderSchedulerQueue",
    /// 2 calculations at a time).
    static std::shared_ptr<KvFileContentHashProviderScheduler> make(
        std::shared_ptr<PersistenceManager> persistenceManager, URL rootDirectoryURL,
        std::weak_ptr<FileContentHashProviderSchedulerDelegate> delegate = {},
        std::weak_ptr<SyncTaskDelegate> syncTaskDelegate = {},
        std::shared_ptr<platform::Clock> clock = platform::Clock::system());

    KvFileContentHashProviderScheduler(PrivateTag, std::shared_ptr<PersistenceManager> persistenceManager,
                                       URL rootDirectoryURL,
                                       std::weak_ptr<FileContentHashProviderSchedulerDelegate> delegate,
                                       std::weak_ptr<SyncTaskDelegate> syncTaskDelegate,
                                       std::shared_ptr<platform::Clock> clock);
    ~KvFileContentHashProviderScheduler() override;
    KvFileContentHashProviderScheduler(const KvFileContentHashProviderScheduler&) = delete;
    KvFileContentHashProviderScheduler& operator=(const KvFileContentHashProviderScheduler&) = delete;

    void setDelegate(std::weak_ptr<FileContentHashProviderSchedulerDelegate> delegate);

    /// Queues the calculation of one file and returns once it is queued (or
    /// refused). `completionHandler` runs once the request has been dealt
    /// with: at once on the processing queue when the file is already waiting
    /// or no longer exists, on the main queue otherwise (after the
    /// calculation, or at once when the request was dropped at the limit);
    /// never when the scheduler is gone by the time the calculation ends.
    void schedule(const ItemIdentifier& localIdentifier, const URL& url, CompletionHandler completionHandler);
    void schedule(const ItemIdentifier& localIdentifier, const URL& url) override;
    /// Queues the calculations of several files (without handlers) as
    /// `schedule` would one after the other, in one step of the processing
    /// queue: the stored hashes of the files queued or dropped at the limit
    /// (and the folder hashes above them) are looked up in one read and
    /// deleted in one write at most. A file named twice is queued once.
    void schedule(std::span<const File> files);
    /// Queues a batch of files without content hash unless the queue is busy;
    /// returns at once. The batch is read on a queue of its own, once no file
    /// was asked for during `batchQuietPeriod` (on the scheduler's clock);
    /// requests made while a look-up waits are folded into it.
    void scheduleMissingFileContentHashCalculation() override;
    /// Returns once the look-ups of batches asked for so far have run or been
    /// put off to the end of a quiet period (tests).
    void flushBatchLookUps() const;
    std::size_t operationCount() const override;

    /// Stops the automatic batches and cancels the queued calculations;
    /// later requests are refused (their handlers run at once).
    void tearDown();
    bool isActive() const { return isActive_.load(); }

    /// The queue the calculations run on (for observation).
    const std::shared_ptr<platform::OperationQueue>& operationQueue() const { return operationQueue_; }

private:
    /// Runs on `processingQueue_`.
    /// `hashesDeleted`: the file's stored hashes were deleted just before, with
    /// those of its batch.
    void scheduleBody(const ItemIdentifier& localIdentifier, const URL& url, CompletionHandler completionHandler);
    /// Runs on `processingQueue_`: the scheduling body for each file in turn,
    /// with the deletions of their stored hashes made together first.
    void scheduleFilesBody(std::span<const File> files);
    /// Whether a new calculation is to be queued for the operation's file:
    /// not when one already waits or the file cannot be reached (logged).
    /// `runningBefore` is then what the new one must wait for.
    bool admit(const FileContentHashProviderOperation& operation, const URL& url,
               std::shared_ptr<platform::Operation>& runningBefore) const;
    /// Makes an admitted calculation known and appends its operations (the
    /// calculation and its completion) to `operations`, for the caller to add
    /// to the queue once its file's hashes are deleted.
    void prepareCalculation(const std::shared_ptr<FileContentHashProviderOperation>& operation,
                            const std::shared_ptr<platform::Operation>& runningBefore,
                            CompletionHandler completionHandler,
                            std::vector<std::shared_ptr<platform::Operation>>& operations);
    bool isOverLimit(std::size_t operationsAboutToBeAdded = 0) const;
    /// Runs on `batchQueue_`.
    void lookUpMissing();
    void scheduleMissingBody();
    /// One calculation of this scheduler: the provider operation, and an
    /// operation outside any queue that finishes when the calculation has
    /// ended (its tree stored, its delegate told), for a follow-up to wait on.
    struct Calculation {
        std::shared_ptr<FileContentHashProviderOperation> operation;
        std::shared_ptr<platform::Operation> ended;
    };
    /// A calculation whose tree waits for the store step.
    struct ComputedCalculation {
        Calculation calculation;
        CompletionHandler completionHandler;
        /// Read while its tree was stored (see `EndedCalculation`).
        std::optional<std::optional<ItemIdentifier>> storedParent;
    };

    /// The waiting calculation of the item (`isWaiting` set), else what a
    /// follow-up calculation waits for: the end of the running one, in the
    /// providers' shared queue or this scheduler's (where a calculation runs
    /// until its tree is stored); null when none is under way.
    std::shared_ptr<platform::Operation> scheduledOperation(const ItemIdentifier& identifier, bool& isWaiting) const;
    /// Hands an ended computation to the store step, queuing one if none is.
    void calculationComputed(Calculation calculation, CompletionHandler completionHandler);
    /// The store step: stores the computed trees, round after round, until
    /// none is left.
    void storeComputedTrees();
    /// Stores the round's trees; each calculation whose tree was stored gets
    /// the parent its write read.
    void storeTrees(std::vector<ComputedCalculation>& calculations);
    /// Forgets the ended calculation in `queuedByItem_`; answers the delegate
    /// to tell of it.
    std::shared_ptr<FileContentHashProviderSchedulerDelegate> calculationEnded(
        const std::shared_ptr<FileContentHashProviderOperation>& operation);
    void updateGeneralSyncStatus() const;
    void dropAtLimit(const ItemIdentifier& localIdentifier, const URL& url, CompletionHandler completionHandler);

    const std::shared_ptr<PersistenceManager> persistenceManager_;
    const URL rootDirectoryURL_;
    const std::weak_ptr<SyncTaskDelegate> syncTaskDelegate_;
    /// The sync task's progress, refreshed on the main queue once for a burst of changes.
    const std::shared_ptr<MainQueueRefresh> progressRefresh_;
    const std::shared_ptr<platform::Clock> clock_;
    const std::shared_ptr<platform::OperationQueue> operationQueue_;
    const std::shared_ptr<platform::DispatchQueue> processingQueue_;
    const std::shared_ptr<platform::DispatchQueue> batchQueue_;
    std::atomic<bool> isActive_{true};
    std::atomic<bool> batchPending_{false};
    /// A request was dropped at the limit since the last look-up.
    std::atomic<bool> droppedSinceLookUp_{false};

    mutable std::mutex mutex_;
    std::weak_ptr<FileContentHashProviderSchedulerDelegate> delegate_;
    /// Files whose last calculation failed, with the time it ended.
    std::unordered_map<ItemIdentifier, platform::Clock::TimePoint> failedAt_;
    /// This scheduler's calculations that have not ended yet, by file (a
    /// running one and its follow-up at most), so that a request finds its
    /// file's calculation without going through the whole queue.
    std::unordered_map<ItemIdentifier, std::vector<Calculation>> queuedByItem_;
    /// Computed calculations waiting for the store step, in the order they
    /// ended.
    std::vector<ComputedCalculation> computed_;
    /// A store step is queued or running and will take `computed_`.
    bool storeStepQueued_ = false;
    /// When a file was last asked for.
    std::optional<platform::Clock::TimePoint> lastRequestAt_;
};

} // namespace korvana::sync
