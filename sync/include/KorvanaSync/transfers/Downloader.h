#pragma once

#include <KorvanaSync/core/SyncResolverError.h>
#include <KorvanaSync/persistence/ItemIdentifier.h>

#include <KorvanaCommon/Result.h>

#include <filesystem>
#include <functional>
#include <memory>

namespace korvana::sync {

class LocalFileContainer;
class SyncAPIItemWithHash;

/// The engine's download queue as its callers see it.
class Downloader {
public:
    using URL = std::filesystem::path;
    using DownloadResult = common::Result<std::shared_ptr<LocalFileContainer>, SyncResolverError>;
    using DownloadCompletion = std::function<void(DownloadResult)>;

    virtual ~Downloader() = default;

    /// Whether a download is running or waiting.
    virtual bool hasDownloadingOrQueuedItems() const = 0;

    /// Queues the download of `apiItem` to `atLocalURL` and returns at once.
    /// The completion (which may be empty) is called at most once: with the
    /// refusal, or with the local file container when the download has ended;
    /// never when the request is cancelled while it still waits.
    virtual void downloadFile(std::shared_ptr<const SyncAPIItemWithHash> apiItem, const URL& atLocalURL,
                              DownloadCompletion completionHandler) = 0;
    /// Cancels the queued or running download of that remote item, if any.
    virtual void cancelDownload(const ItemIdentifier& remoteIdentifier) = 0;

protected:
    Downloader() = default;
    Downloader(const Downloader&) = default;
    Downloader& operator=(const Downloader&) = default;
};

} // namespace korvana::sync
