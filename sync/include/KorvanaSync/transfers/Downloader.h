#pragma once

// The engine's download queue as the rest of the engine meets it: the queue's
// interface, one accepted request, a running download task, and the two
// callbacks through which tasks and the task factory reach the queue.

#include <KorvanaSync/core/SyncResolverError.h>
#include <KorvanaSync/persistence/ItemIdentifier.h>
#include <KorvanaSync/transfers/OnceCompletion.h>

#include <KorvanaCommon/Cancelable.h>
#include <KorvanaCommon/Result.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace korvana::sync {

class DownloadTemporary;
class FileContentHashTree;
class LocalFileContainer;
class SyncAPIItemWithHash;

/// The engine's download queue. Resolvers and action tasks hand it remote
/// files to bring to the local disk and never wait for a download to end.
/// Every member may be called from any thread; the queue keeps its state on
/// the main thread and hops there (the queries and cancellations
/// synchronously, `downloadFile` asynchronously).
class Downloader {
public:
    using URL = std::filesystem::path;
    using DownloadResult = common::Result<std::shared_ptr<LocalFileContainer>, SyncResolverError>;
    using DownloadCompletion = std::function<void(DownloadResult)>;

    /// A running or waiting download.
    struct DownloadingOrQueuedItem {
        ItemIdentifier remoteIdentifier;
        URL url;

        friend bool operator==(const DownloadingOrQueuedItem&, const DownloadingOrQueuedItem&) = default;
    };

    virtual ~Downloader() = default;

    /// Whether a download task is running (waiting requests do not count).
    virtual bool isDownloading() const = 0;
    /// Whether a download is running or waiting.
    virtual bool hasDownloadingOrQueuedItems() const = 0;
    /// The running downloads in start order, then the waiting ones, oldest first.
    virtual std::vector<DownloadingOrQueuedItem> downloadingOrQueuedItems() const = 0;

    /// Queues the download of `apiItem` to `atLocalURL` and returns at once.
    /// The completion (which may be empty) is called at most once: with the
    /// refusal, or with the local file container when the download has ended;
    /// never when the request is cancelled while it still waits.
    virtual void downloadFile(std::shared_ptr<const SyncAPIItemWithHash> apiItem, const URL& atLocalURL,
                              DownloadCompletion completionHandler) = 0;
    /// Stops every running and waiting download.
    virtual void cancelAll() = 0;
    /// Stops or unqueues the download of that remote item, if any.
    virtual void cancelDownload(const ItemIdentifier& remoteIdentifier) = 0;
    /// Whether a download to that local URL is running or waiting.
    virtual bool isItemDownloading(const URL& atLocalURL) const = 0;

protected:
    Downloader() = default;
    Downloader(const Downloader&) = default;
    Downloader& operator=(const Downloader&) = default;
};

/// One accepted download request. The queue, the task built for it and the
/// completion path share it; its local URL and container change while the
/// task makes the local file, so they are read and written under a lock.
class DownloadQueueItem {
public:
    using URL = std::filesystem::path;

    DownloadQueueItem(std::shared_ptr<const SyncAPIItemWithHash> apiItem, ItemIdentifier remoteIdentifier,
                      URL localURL, std::shared_ptr<LocalFileContainer> localFileContainer,
                      Downloader::DownloadCompletion completion)
        : apiItem_(std::move(apiItem))
        , remoteIdentifier_(std::move(remoteIdentifier))
        , localURL_(std::move(localURL))
        , localFileContainer_(std::move(localFileContainer))
        , completion_(std::move(completion))
    {
    }

    DownloadQueueItem(const DownloadQueueItem&) = delete;
    DownloadQueueItem& operator=(const DownloadQueueItem&) = delete;

    /// The remote file as listed.
    const std::shared_ptr<const SyncAPIItemWithHash>& apiItem() const noexcept { return apiItem_; }
    /// The API item's remote identifier, taken when the request was made.
    const ItemIdentifier& remoteIdentifier() const noexcept { return remoteIdentifier_; }

    /// Where the file goes; moved when the file's container lives elsewhere.
    URL localURL() const
    {
        std::lock_guard lock(mutex_);
        return localURL_;
    }
    /// Whether the item goes to `url` now, without a copy of its URL.
    bool isAtLocalURL(const URL& url) const
    {
        std::lock_guard lock(mutex_);
        return localURL_ == url;
    }
    void setLocalURL(URL url)
    {
        std::lock_guard lock(mutex_);
        localURL_ = std::move(url);
    }
    /// The local container of the item, once one exists or has been made.
    std::shared_ptr<LocalFileContainer> localFileContainer() const
    {
        std::lock_guard lock(mutex_);
        return localFileContainer_;
    }
    void setLocalFileContainer(std::shared_ptr<LocalFileContainer> container)
    {
        std::lock_guard lock(mutex_);
        localFileContainer_ = std::move(container);
    }

    /// Calls the requester's completion, if there is one, the first time only;
    /// later calls do nothing. Returns whether it was the first call.
    bool complete(Downloader::DownloadResult result) { return completion_(std::move(result)); }

private:
    const std::shared_ptr<const SyncAPIItemWithHash> apiItem_;
    const ItemIdentifier remoteIdentifier_;
    mutable std::mutex mutex_;
    URL localURL_;
    std::shared_ptr<LocalFileContainer> localFileContainer_;
    OnceCompletion<Downloader::DownloadResult> completion_;
};

/// A running download (whole file or by blocks). `cancel()` asks it to stop;
/// it still reports its end once to its `DownloadTaskDelegate`.
class DownloadTask : public common::Cancelable {
public:
    using URL = std::filesystem::path;

    /// Whether the task has begun transferring.
    virtual bool didStart() const = 0;
    /// The remote identifier of the request's API item.
    virtual ItemIdentifier remoteIdentifier() const = 0;
    /// The request's local URL at the moment of the call.
    virtual URL localURL() const = 0;
    /// Whether the request's local URL is `url` at the moment of the call.
    virtual bool isAtLocalURL(const URL& url) const { return localURL() == url; }
    /// Starts the task and returns at once.
    virtual void perform() = 0;
    /// The content hash tree of the bytes the task wrote, when it wrote the
    /// whole file front to back and hashed it on the way; none otherwise. It
    /// describes the file as written, for the identifier the file had then.
    virtual std::shared_ptr<const FileContentHashTree> writtenContentHashTree() const { return nullptr; }
    /// The temporary holding the file's whole new content once the task has
    /// succeeded, for the download queue to move over the local file; none
    /// when the task left nothing to move.
    virtual std::shared_ptr<DownloadTemporary> builtFile() const { return nullptr; }
};

/// Receives the end of every download task (the download queue). Every task
/// calls it exactly once, from any thread, also after a cancel; the call
/// returns at once.
class DownloadTaskDelegate {
public:
    using TaskResult = common::Result<void, SyncResolverError>;

    virtual ~DownloadTaskDelegate() = default;

    virtual void downloadTaskFinished(std::shared_ptr<DownloadTask> task,
                                      std::shared_ptr<DownloadQueueItem> downloadQueueItem, TaskResult result) = 0;

protected:
    DownloadTaskDelegate() = default;
    DownloadTaskDelegate(const DownloadTaskDelegate&) = default;
    DownloadTaskDelegate& operator=(const DownloadTaskDelegate&) = default;
};

/// Makes the local file container a download writes into (the download
/// queue), called synchronously by the task factory and the whole-file task.
class DownloadTaskFactoryDelegate {
public:
    virtual ~DownloadTaskFactoryDelegate() = default;

    /// On success the item's container is set and its local URL may have moved
    /// to where that container's file lies; on failure the item is unchanged.
    virtual common::Result<void, SyncResolverError> createLocalFileContainer(DownloadQueueItem& downloadQueueItem) = 0;

protected:
    DownloadTaskFactoryDelegate() = default;
    DownloadTaskFactoryDelegate(const DownloadTaskFactoryDelegate&) = default;
    DownloadTaskFactoryDelegate& operator=(const DownloadTaskFactoryDelegate&) = default;
};

} // namespace korvana::sync
