#pragma once

#include <KorvanaSync/transfers/Uploader.h>
#include <KorvanaSync/transfers/WaitingRound.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace korvana::platform {
class DispatchQueue;
}

namespace korvana::sync {

class CreateItemUploadTask;
class HashUpdaterScheduling;
class PersistenceManager;
class RemoteFileContainer;
class SyncAPICommunicatorWithLocalItems;
class SyncAPIItemWithHash;
class SyncTaskDelegate;
class TransferSafeguard;
class UploadTracker;

/// The engine's upload queue. Admits a local file when sync may run, it is
/// not queued already, the upload tracker allows it and no download of it is
/// pending; keeps the admitted ones by priority (high first, each first come
/// first served); runs at most `maxConcurrentUploadCount` tasks after asking
/// the host about the storage quota; creates new files and sends changed
/// blocks of known ones; and records every end (remote row, pending-transfer
/// mark, tracker, hashes, user-facing errors under "upload", progress
/// counts). Every request gets one answer, except a waiting request that is
/// cancelled.
///
/// Its queue and running list live on the main thread: the public members
/// hop there (`uploadFile` asynchronously, the others synchronously).
class UploadManager final : public Uploader,
                            public CreateItemUploadTaskDelegate,
                            public PartialUploadTaskDelegate,
                            public std::enable_shared_from_this<UploadManager> {
public:
    using URL = std::filesystem::path;

    static constexpr std::chrono::milliseconds firstQuotaRetryDelay{2000};
    static constexpr std::chrono::milliseconds lastQuotaRetryDelay{10 * 60 * 1000};

    struct Dependencies {
        URL rootDirectoryURL;
        std::shared_ptr<SyncAPICommunicatorWithLocalItems> syncAPICommunicator;
        std::shared_ptr<PersistenceManager> persistenceManager;
        std::shared_ptr<HashUpdaterScheduling> hashUpdaterScheduler;
        std::int64_t maxConcurrentUploadCount = 8;
        std::weak_ptr<SyncTaskDelegate> syncTaskDelegate;
        std::shared_ptr<TransferSafeguard> transferSafeguard;
        std::shared_ptr<UploadTracker> uploadTracker;
    };

    /// Builds the manager and registers it with the safeguard.
    static std::shared_ptr<UploadManager> make(Dependencies dependencies);
    ~UploadManager() override;

    bool isUploading() const override;
    std::vector<ItemIdentifier> uploadingOrQueuedItems() const override;
    bool isUploading(const ItemIdentifier& forLocalIdentifier) const override;
    bool isCreating(const std::string& parentRemoteIdentifier, const std::string& name) const override;
    /// Whether an upload is running or waiting; unlike
    /// `uploadingOrQueuedItems()` it copies nothing.
    bool hasUploadingOrQueuedItems() const;
    void uploadFile(std::shared_ptr<LocalFileContainer> localFileContainer, UploadPriority priority,
                    UploadCompletion completionHandler) override;
    void cancelUpload(const ItemIdentifier& localIdentifier) override;
    void cancelAll() override;

    void uploadTaskFinished(std::shared_ptr<UploadTask> task, std::shared_ptr<UploadItem> uploadItem,
                            TaskResult result) override;
    void uploadShouldContinueWithPartialUpload(std::shared_ptr<UploadTask> task, std::shared_ptr<UploadItem> uploadItem,
                                               std::shared_ptr<const SyncAPIItem> apiItem) override;
    void partialUploadTaskCannotProceed(std::shared_ptr<UploadTask> task,
                                        std::shared_ptr<UploadItem> uploadItem) override;

    explicit UploadManager(Dependencies dependencies);

private:
    struct QueueItem {
        ItemIdentifier localIdentifier;
        UploadCompletion completion;
    };
    /// One running upload: its current task, and whether a block-wise upload
    /// of it already fell back to creating the file again (allowed once, so
    /// the two kinds cannot hand the item to each other without end).
    struct Running {
        std::shared_ptr<UploadTask> task;
        std::shared_ptr<UploadItem> item;
        bool fellBack = false;
        /// The server item this upload created empty to fill it block by
        /// block; none for an upload into a file the server had already.
        std::optional<std::string> createdItem;
    };

    void admit(std::shared_ptr<LocalFileContainer> localFileContainer, UploadPriority priority,
               UploadCompletion completionHandler);
    /// The creations running, for `isCreating`.
    void noteCreation(const std::shared_ptr<UploadTask>& task);
    void forgetCreation(const std::shared_ptr<UploadTask>& task);
    void startUploadIfAllowed();
    void scheduleStart();
    common::Result<std::shared_ptr<UploadTask>, SyncResolverError> uploadTask(const std::shared_ptr<UploadItem>& item);
    std::shared_ptr<UploadTask> partialTask(const std::shared_ptr<UploadItem>& item);
    void checkAvailableQuotaAndStartTask(std::shared_ptr<UploadTask> task, std::shared_ptr<UploadItem> item,
                                         URL url);
    /// An upload the server confirmed, waiting to be recorded.
    struct Succeeded {
        std::shared_ptr<UploadTask> task;
        std::shared_ptr<UploadItem> item;
        std::shared_ptr<const SyncAPIItemWithHash> apiItem;
    };
    /// What recording one confirmed upload came to.
    struct Recorded {
        /// The file went while it went up: the server item the upload made
        /// for it goes again.
        bool gone = false;
        common::Result<std::shared_ptr<RemoteFileContainer>, SyncResolverError> remote =
            std::unexpected(SyncResolverError::unknown());
    };
    void uploadDidSucceed(const std::shared_ptr<UploadTask>& task, const std::shared_ptr<UploadItem>& item,
                          std::shared_ptr<const SyncAPIItemWithHash> apiItem);
    /// Records, on the processing queue, every upload confirmed by now,
    /// their records in one write transaction, then ends each in turn on the
    /// main thread.
    void recordSucceeded();
    /// The reads and writes that record one confirmed upload.
    Recorded recordSucceeded(const Succeeded& done);
    /// The hash updates of a round's recorded uploads, asked for at once.
    void scheduleHashUpdates(const std::vector<Succeeded>& round, const std::vector<Recorded>& records);
    /// Ends one recorded upload: the server item of a file gone, or the
    /// answer and the progress counts.
    void endSucceeded(const Succeeded& done, Recorded recorded);
    void uploadDidFail(const std::shared_ptr<UploadTask>& task, const std::shared_ptr<UploadItem>& item,
                       const SyncResolverError& error);
    /// The bookkeeping of a failed upload, once a server item it left
    /// empty is gone again.
    void endFailedUpload(const std::shared_ptr<UploadTask>& task, const std::shared_ptr<UploadItem>& item,
                         const SyncResolverError& error);
    /// The item the running `task` created and sent no content into yet.
    std::optional<std::string> emptyItemCreatedBy(const std::shared_ptr<UploadTask>& task);
    /// Unlinks the local item from the server item `remoteIdentifier` that
    /// goes again, so that its next upload creates the file anew.
    void forgetCreatedItem(const ItemIdentifier& localIdentifier, const std::string& remoteIdentifier);
    /// Uploads refused for the storage quota are tried again later, the
    /// wait doubling from `firstQuotaRetryDelay` up to `lastQuotaRetryDelay`
    /// while they are refused; a successful upload starts it afresh.
    void retryLaterForQuota(const ItemIdentifier& localIdentifier);
    void retryWaitingForQuota();
    /// Removes the task from the running list (on the main thread) and asks
    /// for the next start; after a success, the storage quota's retry delay
    /// starts afresh in the same trip to the main thread.
    void finishTask(const std::shared_ptr<UploadTask>& task, bool succeeded = false);
    /// Replaces `task` by `replacement` for the same upload item. False (and
    /// nothing replaced) when the task is no longer running, or for a
    /// fallback when the item fell back once already.
    bool replaceTask(const std::shared_ptr<UploadTask>& task, const std::shared_ptr<UploadTask>& replacement,
                     bool isFallback);
    void recordUserError(const SyncResolverError& error, const ItemIdentifier& localIdentifier);

    void pushWaiting(UploadPriority priority, QueueItem item);
    QueueItem popWaiting(UploadPriority priority);
    bool anyWaiting() const;
    void clearWaiting();

    const Dependencies dependencies_;
    // Main thread only.
    std::map<UploadPriority, std::deque<QueueItem>> waitingQueue_;
    /// The identifiers of `waitingQueue_`, so that admitting one more file
    /// does not read the whole queue.
    std::set<ItemIdentifier> waitingIdentifiers_;
    std::vector<Running> uploading_;
    std::set<ItemIdentifier> waitingForQuota_;
    bool quotaRetryArmed_ = false;
    std::chrono::milliseconds quotaRetryDelay_ = firstQuotaRetryDelay;
    /// The creation tasks started and not finished; any thread.
    mutable std::mutex creationsMutex_;
    std::vector<std::weak_ptr<CreateItemUploadTask>> creations_;
    const std::shared_ptr<platform::DispatchQueue> processingQueue_;
    /// Uploads confirmed and waiting for `recordSucceeded`, in the order they were confirmed.
    WaitingRound<Succeeded> succeeded_;
};

} // namespace korvana::sync
