#pragma once

#include <KorvanaSync/core/FileSystemError.h>
#include <KorvanaSync/transfers/DownloadTaskFactory.h>
#include <KorvanaSync/transfers/Downloader.h>
#include <KorvanaSync/transfers/WaitingRound.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace korvana::platform {
class DispatchQueue;
}

namespace korvana::sync {

class HashUpdaterScheduling;
class PersistenceManager;
class SyncAPICommunicatorWithLocalItems;
class SyncStatusDelegate;
class SyncTaskDelegate;
class TransferSafeguard;

/// The engine's download queue. Admits a request when sync may run, its
/// local URL is not queued or running already and the file is not waiting
/// to be uploaded; keeps the admitted ones first in, first out; runs at most
/// `maxConcurrentDownloadCount` tasks (block-wise or whole, chosen by the
/// task factory); and records every end (the local and remote rows, the
/// hashes, user-facing errors under "download", progress counts). Every
/// request gets one answer, except a waiting request that is cancelled.
///
/// Its queue and running list live on the main thread: the public members
/// hop there (`downloadFile` asynchronously, the others synchronously).
/// Finished downloads are recorded one at a time on a serial queue.
class DownloadManager final : public Downloader,
                              public DownloadTaskDelegate,
                              public DownloadTaskFactoryDelegate,
                              public std::enable_shared_from_this<DownloadManager> {
public:
    using URL = std::filesystem::path;

    struct Dependencies {
        URL rootDirectoryURL;
        std::shared_ptr<SyncAPICommunicatorWithLocalItems> syncAPICommunicator;
        std::shared_ptr<PersistenceManager> persistenceManager;
        std::weak_ptr<SyncTaskDelegate> syncTaskDelegate;
        std::weak_ptr<SyncStatusDelegate> syncStatusDelegate;
        std::shared_ptr<HashUpdaterScheduling> hashUpdaterScheduler;
        std::int64_t maxConcurrentDownloadCount = 8;
        std::shared_ptr<TransferSafeguard> transferSafeguard;
        /// The engine's private folder of download temporaries
        /// (`prepareTemporaryDownloadsDirectory`).
        URL temporaryDownloadsDirectory;
        /// Empty: whole files are fetched by `FullDownloadTask`.
        DownloadTaskFactory::FullTaskBuilder makeFullTask;
    };

    /// Builds the manager, makes it its factory's delegates and registers it
    /// with the safeguard.
    static std::shared_ptr<DownloadManager> make(Dependencies dependencies);
    explicit DownloadManager(Dependencies dependencies);
    ~DownloadManager() override;

    bool isDownloading() const override;
    bool hasDownloadingOrQueuedItems() const override;
    std::vector<DownloadingOrQueuedItem> downloadingOrQueuedItems() const override;
    void downloadFile(std::shared_ptr<const SyncAPIItemWithHash> apiItem, const URL& atLocalURL,
                      DownloadCompletion completionHandler) override;
    void cancelAll() override;
    void cancelDownload(const ItemIdentifier& remoteIdentifier) override;
    bool isItemDownloading(const URL& atLocalURL) const override;

    void downloadTaskFinished(std::shared_ptr<DownloadTask> task, std::shared_ptr<DownloadQueueItem> downloadQueueItem,
                              TaskResult result) override;
    common::Result<void, SyncResolverError> createLocalFileContainer(DownloadQueueItem& downloadQueueItem) override;

private:
    void admit(std::shared_ptr<const SyncAPIItemWithHash> apiItem, const URL& atLocalURL,
               DownloadCompletion completionHandler);
    void startDownloadIfAllowed();
    void scheduleStart();
    bool isQueuedOrRunning(const URL& atLocalURL) const;

    /// A waiting request, with the local URL it was admitted for (it moves
    /// only once its task makes the local file).
    struct Waiting {
        std::shared_ptr<DownloadQueueItem> item;
        URL localURL;
    };
    using WaitingQueue = std::list<Waiting>;
    struct URLHash {
        std::size_t operator()(const URL& url) const noexcept { return std::filesystem::hash_value(url); }
    };
    void pushWaiting(std::shared_ptr<DownloadQueueItem> item, const URL& localURL);
    /// Removes the request from the queue and its indexes.
    std::shared_ptr<DownloadQueueItem> takeWaiting(WaitingQueue::iterator position);
    void clearWaiting();
    void recordUserError(const SyncResolverError& error, const std::optional<ItemIdentifier>& localIdentifier);
    void didSucceed(const std::shared_ptr<DownloadTask>& task, const std::shared_ptr<DownloadQueueItem>& item,
                    std::shared_ptr<const SyncAPIItemWithHash> apiItem);
    /// A finished download waiting for its records.
    struct Succeeded {
        std::shared_ptr<DownloadTask> task;
        std::shared_ptr<DownloadQueueItem> item;
        std::shared_ptr<const SyncAPIItemWithHash> apiItem;
        /// The file the new content replaced, once placed.
        std::optional<ItemIdentifier> replaced;
        std::optional<SyncResolverError> placing;
    };
    /// On the processing queue: places and records every download that
    /// succeeded by now, their records in one write transaction.
    void recordSucceeded();
    /// The records of one placed download (its writes join a batch open on
    /// this thread). `adjustedFolders`: the folders of the round whose time
    /// was set back already; the download's folder joins them.
    common::Result<std::shared_ptr<LocalFileContainer>, SyncResolverError>
    recordSucceeded(const Succeeded& done, std::unordered_set<ItemIdentifier>& adjustedFolders);
    void didFail(const std::shared_ptr<DownloadTask>& task, const std::shared_ptr<DownloadQueueItem>& item,
                 const SyncResolverError& error);
    /// Removes the finished task from the running list and asks for the next start.
    void finishTask(const std::shared_ptr<DownloadTask>& task);
    common::Result<std::shared_ptr<LocalFileContainer>, SyncResolverError>
    createEmptyLocalFile(const URL& url, const SyncAPIItemWithHash& apiItem);
    /// Takes `url`, or the first free conflict name beside it, with `take`
    /// (which fails with EEXIST for a taken name), and reports a rename.
    /// Returns the URL taken.
    common::Result<URL, SyncResolverError>
    takeFreeName(const URL& url, const std::function<common::Result<void, FileSystemError>(const URL&)>& take);
    /// Moves the download's finished content over the request's local file,
    /// or to a free name for a file that has none yet. Returns the identifier
    /// of the file it replaced, if any.
    common::Result<std::optional<ItemIdentifier>, SyncResolverError> placeBuiltFile(DownloadQueueItem& item,
                                                                                    DownloadTemporary& built);

    const Dependencies dependencies_;
    const std::shared_ptr<platform::DispatchQueue> processingQueue_;
    /// Downloads that succeeded and wait for `recordSucceeded`, in the order they ended.
    WaitingRound<Succeeded> succeeded_;
    DownloadTaskFactory factory_;
    // Main thread only.
    /// The admitted requests not started yet, oldest first.
    WaitingQueue waitingQueue_;
    /// `waitingQueue_` by local URL (admission keeps each URL once) and by
    /// remote identifier (oldest first among equal ones), so that admitting,
    /// looking up or cancelling one download does not read the whole queue.
    std::unordered_map<URL, WaitingQueue::iterator, URLHash> waitingByLocalURL_;
    std::multimap<ItemIdentifier, WaitingQueue::iterator> waitingByRemoteIdentifier_;
    /// The running tasks, in start order: at most `maxConcurrentDownloadCount`
    /// of them, and their local URLs move while they make the local file, so
    /// they are read as they stand.
    std::vector<std::shared_ptr<DownloadTask>> downloading_;
};

} // namespace korvana::sync
