#pragma once

#include <KorvanaSync/transfers/DownloadTaskFactory.h>
#include <KorvanaSync/transfers/Downloader.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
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
    void recordUserError(const SyncResolverError& error, const std::optional<ItemIdentifier>& localIdentifier);
    void didSucceed(const std::shared_ptr<DownloadTask>& task, const std::shared_ptr<DownloadQueueItem>& item,
                    std::shared_ptr<const SyncAPIItemWithHash> apiItem);
    void didFail(const std::shared_ptr<DownloadTask>& task, const std::shared_ptr<DownloadQueueItem>& item,
                 const SyncResolverError& error);
    /// Removes the finished task from the running list and asks for the next start.
    void finishTask(const std::shared_ptr<DownloadTask>& task);
    common::Result<std::shared_ptr<LocalFileContainer>, SyncResolverError>
    createEmptyLocalFile(const URL& url, const SyncAPIItemWithHash& apiItem);

    const Dependencies dependencies_;
    const std::shared_ptr<platform::DispatchQueue> processingQueue_;
    DownloadTaskFactory factory_;
    // Main thread only.
    std::deque<std::shared_ptr<DownloadQueueItem>> waitingQueue_;
    std::vector<std::shared_ptr<DownloadTask>> downloading_;
};

} // namespace korvana::sync
