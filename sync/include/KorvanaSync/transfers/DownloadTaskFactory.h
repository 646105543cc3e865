#pragma once

#include <KorvanaSync/transfers/Downloader.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace korvana::sync {

class PersistenceManager;
class SyncAPICommunicatorWithLocalItems;
class SyncTaskDelegate;

/// Chooses, for one queued download, whether the file is fetched block by
/// block or whole, and builds that task. A remote file larger than one
/// level-2 block (256 MiB), or any file whose local copy has at least one
/// byte, goes block by block; when that cannot be set up the file is fetched
/// whole, which needs the free space for it.
class DownloadTaskFactory {
public:
    using URL = std::filesystem::path;

    enum class DownloadTaskError {
        insufficientLocalStorage,
        downloadTaskDelegateIsNil,
        downloadTaskFactoryDelegateIsNil,
        syncTaskDelegateIsNil,
    };

    /// Builds the whole-file task of a request in place of the usual one.
    using FullTaskBuilder = std::function<std::shared_ptr<DownloadTask>(
        std::shared_ptr<DownloadQueueItem> item, std::weak_ptr<DownloadTaskDelegate> downloadTaskDelegate,
        std::weak_ptr<DownloadTaskFactoryDelegate> factoryDelegate)>;

    struct Dependencies {
        URL rootDirectoryURL;
        std::shared_ptr<SyncAPICommunicatorWithLocalItems> syncAPICommunicator;
        std::shared_ptr<PersistenceManager> persistenceManager;
        std::weak_ptr<SyncTaskDelegate> syncTaskDelegate;
        /// The engine's private folder of download temporaries.
        URL temporaryDownloadsDirectory;
        /// Empty: whole files are fetched by `FullDownloadTask`.
        FullTaskBuilder makeFullTask;
    };

    explicit DownloadTaskFactory(Dependencies dependencies);

    void setDelegate(std::weak_ptr<DownloadTaskFactoryDelegate> delegate) { delegate_ = std::move(delegate); }
    void setDownloadTaskDelegate(std::weak_ptr<DownloadTaskDelegate> delegate)
    {
        downloadTaskDelegate_ = std::move(delegate);
    }

    /// The task for the request; may set the request's local container and
    /// move its local URL.
    common::Result<std::shared_ptr<DownloadTask>, DownloadTaskError>
    downloadTask(const std::shared_ptr<DownloadQueueItem>& downloadQueueItem);

    /// Whether a remote file of that size is always fetched block by block:
    /// it spans at least two level-2 blocks.
    static bool isLargeFile(std::optional<std::int64_t> size) noexcept;

private:
    std::shared_ptr<DownloadTask> fullTask(const std::shared_ptr<DownloadQueueItem>& downloadQueueItem);
    std::shared_ptr<DownloadTask> partialTask(const std::shared_ptr<DownloadQueueItem>& downloadQueueItem,
                                              const std::shared_ptr<DownloadTaskFactoryDelegate>& factoryDelegate);

    const Dependencies dependencies_;
    std::weak_ptr<DownloadTaskFactoryDelegate> delegate_;
    std::weak_ptr<DownloadTaskDelegate> downloadTaskDelegate_;
};

} // namespace korvana::sync
