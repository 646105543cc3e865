#pragma once

#include <KorvanaSync/transfers/Downloader.h>
#include <KorvanaSync/transfers/RequestSlot.h>

#include <atomic>
#include <memory>
#include <mutex>

namespace korvana::platform {
class DispatchQueue;
}

namespace korvana::sync {

class FileContentHashTreeBuilder;
class PersistenceManager;
class SyncAPICommunicator;
class SyncTaskDelegate;

/// Fetches the whole content of one remote file for the download queue.
///
/// A non-empty local file whose name on disk matches is written in place (the
/// host opens it without creating, truncating or following a link), so it
/// keeps its identity. Otherwise the content goes into a private temporary
/// file in `temporaryDirectory`, made with `mkstemp`, and is then copied into
/// the local file (made empty by the factory delegate when it is missing),
/// again in place. The temporary file is removed on every path. A longer
/// local tail is left for the queue's completion handling to cut. The bytes
/// copied into the local file are hashed on the way, so that the queue need
/// not read the finished file back for its content hash tree.
///
/// On "not found" only the empty placeholder made for this download (size 0
/// and the empty file's hash, the same file as its container) is removed with
/// its rows; any other local file is left to the normal deletion rules.
///
/// Reports its end exactly once to its delegate (nothing when the delegate
/// is gone), also after a cancel.
class FullDownloadTask final : public DownloadTask, public std::enable_shared_from_this<FullDownloadTask> {
public:
    struct Dependencies {
        URL rootDirectoryURL;
        /// The engine's private folder of download temporaries.
        URL temporaryDirectory;
        std::shared_ptr<SyncAPICommunicator> syncAPICommunicator;
        std::shared_ptr<PersistenceManager> persistenceManager;
        std::weak_ptr<SyncTaskDelegate> syncTaskDelegate;
    };

    /// The largest piece of the temporary file held in memory while copying.
    static constexpr std::size_t copyChunkSize = 5 * 1024 * 1024;

    static std::shared_ptr<FullDownloadTask> make(std::shared_ptr<DownloadQueueItem> downloadQueueItem,
                                                  std::weak_ptr<DownloadTaskDelegate> delegate,
                                                  std::weak_ptr<DownloadTaskFactoryDelegate> taskFactoryDelegate,
                                                  Dependencies dependencies);

    bool didStart() const override { return didStart_; }
    ItemIdentifier remoteIdentifier() const override { return downloadQueueItem_->remoteIdentifier(); }
    URL localURL() const override { return downloadQueueItem_->localURL(); }
    void perform() override;
    void cancel() override { currentRequest_.cancel(); }
    std::shared_ptr<const FileContentHashTree> writtenContentHashTree() const override;

    /// How `copyInPlace` moves the bytes.
    enum class CopyMethod {
        kernelFirst, ///< in the kernel (`copy_file_range`), through a buffer where the kernel cannot
        buffered,    ///< through a buffer only
    };

    /// Copies the bytes of `source` over the start of the existing regular
    /// file `destination`, at most `copyChunkSize` at a time, neither
    /// creating, shortening nor following a symbolic link to either file.
    /// `destination` lies below `rootDirectoryURL` and is reached from it one
    /// folder at a time (`PathBelowRoot`), so a folder on the way swapped for
    /// a link is refused. With `hashing` (made for the size of `source`), the
    /// copy goes through the buffer whatever `method` says and every byte
    /// copied is handed to the builder; a builder that refuses them (the
    /// source is not of its size) is reset, and the copy goes on.
    static common::Result<void, SyncResolverError> copyInPlace(const URL& source, const URL& rootDirectoryURL,
                                                               const URL& destination,
                                                               CopyMethod method = CopyMethod::kernelFirst,
                                                               std::optional<FileContentHashTreeBuilder>* hashing = nullptr);

    struct PrivateTag {};
    FullDownloadTask(PrivateTag, std::shared_ptr<DownloadQueueItem> downloadQueueItem,
                     std::weak_ptr<DownloadTaskDelegate> delegate,
                     std::weak_ptr<DownloadTaskFactoryDelegate> taskFactoryDelegate, Dependencies dependencies);

private:
    void markStarted();
    void createContainerIfMissing();
    void downloaded(const URL& downloadURL, bool temporary);
    void failed(const URL& downloadURL, bool temporary, const SyncAPIError& error);
    void removePlaceholderAfterNotFound();
    void finish(DownloadTaskDelegate::TaskResult result);

    const std::shared_ptr<DownloadQueueItem> downloadQueueItem_;
    const std::weak_ptr<DownloadTaskDelegate> delegate_;
    const std::weak_ptr<DownloadTaskFactoryDelegate> taskFactoryDelegate_;
    const Dependencies dependencies_;
    const std::shared_ptr<platform::DispatchQueue> appendQueue_;
    std::atomic<bool> didStart_{false};
    std::atomic<bool> reported_{false};
    RequestSlot currentRequest_;
    mutable std::mutex writtenTreeMutex_;
    std::shared_ptr<const FileContentHashTree> writtenTree_;
};

/// Makes the engine's private folder of download temporaries
/// (`<databaseDirectory>/downloads/<accountFolderName>`, owner-only, as is
/// "downloads") and empties it: files left by an earlier run are never
/// reused, and the folders of other accounts' engines on the same database
/// directory are left alone. Refuses a symbolic link in the place of either
/// folder and a name that is not one path component.
common::Result<std::filesystem::path, SyncResolverError>
prepareTemporaryDownloadsDirectory(const std::filesystem::path& databaseDirectory, const std::string& accountFolderName);

} // namespace korvana::sync
