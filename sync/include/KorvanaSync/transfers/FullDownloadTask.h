#pragma once

#include <KorvanaSync/transfers/Downloader.h>
#include <KorvanaSync/transfers/RequestSlot.h>

#include <atomic>
#include <memory>
#include <mutex>

namespace korvana::sync {

class PersistenceManager;
class SyncAPICommunicator;
class SyncTaskDelegate;

/// Fetches the whole content of one remote file for the download queue.
///
/// The content goes into a new hidden temporary beside the local file
/// (`DownloadTemporary`); the local file is not touched. The body is streamed
/// to the task, which writes it through the temporary's descriptor in pieces
/// of up to 1 MiB and hashes the same bytes as it writes them, so a body of
/// the expected size comes with its content hash tree
/// (`writtenContentHashTree`) and is not read again. A host that does not
/// stream bodies writes it through the descriptor itself; the queue then
/// hashes the file once it is in place. On success the temporary is
/// handed to the queue (`builtFile`), which moves it over the local file in
/// one step once the server's metadata confirmed it. On failure or cancel the
/// temporary is removed and the local file keeps its old content; a body that
/// failed for want of room on the local disk reports
/// `insufficientLocalStorage`.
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
        /// The engine's private folder of temporaries (not used by the
        /// whole-file download, which builds beside the local file).
        URL temporaryDirectory;
        std::shared_ptr<SyncAPICommunicator> syncAPICommunicator;
        std::shared_ptr<PersistenceManager> persistenceManager;
        std::weak_ptr<SyncTaskDelegate> syncTaskDelegate;
    };

    static std::shared_ptr<FullDownloadTask> make(std::shared_ptr<DownloadQueueItem> downloadQueueItem,
                                                  std::weak_ptr<DownloadTaskDelegate> delegate,
                                                  std::weak_ptr<DownloadTaskFactoryDelegate> taskFactoryDelegate,
                                                  Dependencies dependencies);

    bool didStart() const override { return didStart_; }
    ItemIdentifier remoteIdentifier() const override { return downloadQueueItem_->remoteIdentifier(); }
    URL localURL() const override { return downloadQueueItem_->localURL(); }
    bool isAtLocalURL(const URL& url) const override { return downloadQueueItem_->isAtLocalURL(url); }
    void perform() override;
    void cancel() override { currentRequest_.cancel(); }
    std::shared_ptr<DownloadTemporary> builtFile() const override;
    std::shared_ptr<const FileContentHashTree> writtenContentHashTree() const override;

    struct PrivateTag {};
    FullDownloadTask(PrivateTag, std::shared_ptr<DownloadQueueItem> downloadQueueItem,
                     std::weak_ptr<DownloadTaskDelegate> delegate,
                     std::weak_ptr<DownloadTaskFactoryDelegate> taskFactoryDelegate, Dependencies dependencies);

private:
    class Body;

    void markStarted();
    void downloaded();
    void failed(const SyncAPIError& error);
    void removePlaceholderAfterNotFound();
    void finish(DownloadTaskDelegate::TaskResult result);

    const std::shared_ptr<DownloadQueueItem> downloadQueueItem_;
    const std::weak_ptr<DownloadTaskDelegate> delegate_;
    const std::weak_ptr<DownloadTaskFactoryDelegate> taskFactoryDelegate_;
    const Dependencies dependencies_;
    // Made by `perform`, before the request starts; kept until the task goes.
    std::shared_ptr<DownloadTemporary> temporary_;
    // Made with the temporary; takes the body while it arrives.
    std::shared_ptr<Body> body_;
    std::atomic<bool> didStart_{false};
    std::atomic<bool> reported_{false};
    RequestSlot currentRequest_;
    mutable std::mutex builtMutex_;
    std::shared_ptr<DownloadTemporary> built_;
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
