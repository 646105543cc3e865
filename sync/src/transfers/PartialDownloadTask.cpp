#include <KorvanaSync/transfers/PartialDownloadTask.h>

#include <KorvanaSync/core/FileSystemError.h>
#include <KorvanaSync/core/KorvanaSync.h>
#include <KorvanaSync/core/SyncLog.h>
#include <KorvanaSync/core/SyncTaskDelegate.h>
#include <KorvanaSync/hashes/FileContentHashProviding.h>
#include <KorvanaSync/persistence/LocalFileContainer.h>
#include <KorvanaSync/persistence/PersistenceManager.h>
#include <KorvanaSync/remote/SyncAPICommunicator.h>
#include <KorvanaSync/status/SyncErrorGatherable.h>
#include <KorvanaSync/transfers/FileBlock.h>
#include <KorvanaSync/transfers/SyncDiffResolverTask.h>
#include <KorvanaSync/transfers/UploadDescriptions.h>

#include <KorvanaPlatform/BodyBufferPool.h>
#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/OwnWriteRegistry.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace korvana::sync {

namespace {

/// The most bytes one write hands the kernel. A range of megabytes written at
/// once makes the page cache ask for large folios, and on a machine whose
/// memory is fragmented the kernel compacts memory to find them: several times
/// the cost per byte of the same bytes written in pieces of this size (the
/// size of a TLS record, which is what a whole-file download writes).
constexpr std::size_t writePieceSize = 16 * 1024;

/// Writes `bytes` into the existing regular file at `url` from `offset` on:
/// never creating, shortening or following a symbolic link to it.
common::Result<void, FileSystemError> writeAt(const std::filesystem::path& url, std::int64_t offset,
                                              const std::vector<std::uint8_t>& bytes)
{
    // The process's own write: the sync folder's watcher does not report it.
    const platform::OwnWriteRegistry::Scope own(url);
    const int descriptor = ::open(url.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) {
        return std::unexpected(FileSystemError::fromErrno(errno, url));
    }
    struct stat status {};
    int failure = 0;
    if (::fstat(descriptor, &status) != 0) {
        failure = errno;
    } else if (!S_ISREG(status.st_mode)) {
        failure = EINVAL;
    }
    std::size_t written = 0;
    while (failure == 0 && written < bytes.size()) {
        const auto result = ::pwrite(descriptor, bytes.data() + written,
                                     std::min(bytes.size() - written, writePieceSize),
                                     static_cast<off_t>(offset) + static_cast<off_t>(written));
        if (result < 0) {
            if (errno != EINTR) {
                failure = errno;
            }
            continue;
        }
        written += static_cast<std::size_t>(result);
    }
    if (::close(descriptor) != 0 && failure == 0) {
        failure = errno;
    }
    if (failure != 0) {
        return std::unexpected(FileSystemError::fromErrno(failure, url));
    }
    return {};
}

} // namespace

/// Fetches the ranges one after another and writes each answer at its offset.
class PartialDownloadTask::SubTask final : public common::Cancelable, public std::enable_shared_from_this<SubTask> {
public:
    using Completion = std::function<void(DownloadTaskDelegate::TaskResult)>;

    SubTask(std::shared_ptr<SyncAPICommunicator> syncAPICommunicator, std::shared_ptr<LocalFileContainer> container,
            std::weak_ptr<SyncTaskDelegate> syncTaskDelegate)
        : syncAPICommunicator_(std::move(syncAPICommunicator))
        , localFileContainer_(std::move(container))
        , syncTaskDelegate_(std::move(syncTaskDelegate))
        , processingQueue_(platform::DispatchQueue::create("PartialDownloadSubTask", platform::DispatchQueue::Attribute::serial,
                                                           KorvanaSync::Queue::downloadQueue()))
    {
    }

    void perform(const URL& localFileURL, const std::vector<ByteRange>& ranges, Completion completion)
    {
        const LocalItem& item = localFileContainer_->item();
        if (!item.size() || !item.remoteIdentifier()) {
            completion(std::unexpected(SyncResolverError::unknown()));
            return;
        }
        std::vector<ExistingLocalItemPartialInfo> infos;
        infos.reserve(ranges.size());
        for (const auto& range : ranges) {
            infos.push_back({localFileURL, item.remoteIdentifier()->string(), range, item.modificationTime()});
        }
        download(std::move(infos), std::move(completion));
    }

    void cancel() override { currentRequest_.cancel(); }

private:
    void download(std::vector<ExistingLocalItemPartialInfo> infos, Completion completion)
    {
        if (infos.empty()) {
            completion({});
            return;
        }
        ExistingLocalItemPartialInfo info = std::move(infos.front());
        infos.erase(infos.begin());
        if (currentRequest_.isCancelled()) {
            completion(std::unexpected(SyncResolverError::canceled()));
            return;
        }
        SyncLog::download()->debug("Downloading {} to {}: {} -> {}, {} chunks remaining", info.remoteID,
                                   info.localURL.string(), info.range.lowerBound, info.range.upperBound,
                                   infos.size() + 1);
        auto request = syncAPICommunicator_->downloadPartOfFile(
            info.remoteID, info.localURL, SyncAPICommunicator::Range{info.range.lowerBound, info.range.upperBound},
            [self = shared_from_this(), info, infos = std::move(infos),
             completion](common::Result<std::vector<std::uint8_t>, SyncAPIError> result) mutable {
                self->currentRequest_.clear();
                if (!result) {
                    SyncLog::download()->info("Download failed for {} to {}: {} -> {}, {} chunks not downloaded: {}",
                                              info.remoteID, info.localURL.string(), info.range.lowerBound,
                                              info.range.upperBound, infos.size() + 1, result.error().description());
                    completion(std::unexpected(SyncResolverError::from(result.error())));
                    return;
                }
                self->processingQueue_->async([self, info, infos = std::move(infos), completion,
                                               bytes = std::move(*result)]() mutable {
                    self->write(info, std::move(bytes), std::move(infos), std::move(completion));
                });
            });
        currentRequest_.set(std::move(request));
    }

    void write(const ExistingLocalItemPartialInfo& info, std::vector<std::uint8_t> bytes,
               std::vector<ExistingLocalItemPartialInfo> infos, Completion completion)
    {
        const auto status = syncTaskDelegate_.lock();
        std::optional<SyncResolverError> error;
        const auto length = static_cast<std::uint64_t>(info.range.upperBound - info.range.lowerBound);
        if (!status) {
            error = SyncResolverError::unexpectedSituation("SyncTaskDelegate is nil");
        } else if (bytes.size() > length) {
            // An answer longer than the range asked for would overwrite bytes
            // beyond it.
            error = SyncResolverError::unexpectedSituation("Received " + std::to_string(bytes.size()) +
                                                           " bytes for a range of " + std::to_string(length));
        } else if (!status->hasEnoughLocalSpaceToDownloadFile(static_cast<std::int64_t>(bytes.size()))) {
            error = SyncResolverError::insufficientLocalStorage(info.localURL);
        } else if (auto written = writeAt(info.localURL, info.range.lowerBound, bytes); !written) {
            error = SyncResolverError::from(written.error());
        }
        // The next range's answer fills the same storage.
        platform::BodyBufferPool::shared().give(std::move(bytes));
        if (error) {
            SyncLog::download()->warning("Download Success but local data append failed for {} to {}: {} -> {}: {}",
                                         info.remoteID, info.localURL.string(), info.range.lowerBound,
                                         info.range.upperBound, error->description());
            platform::DispatchQueue::main()->async(
                [completion = std::move(completion), error = *error] { completion(std::unexpected(error)); });
            return;
        }
        if (auto gatherer = status->syncErrorGatherer()) {
            gatherer->removeErrors(localFileContainer_->item().identifier(), SyncErrorCategory::download);
        }
        platform::DispatchQueue::main()->async(
            [self = shared_from_this(), infos = std::move(infos), completion = std::move(completion)]() mutable {
                self->download(std::move(infos), std::move(completion));
            });
    }

    const std::shared_ptr<SyncAPICommunicator> syncAPICommunicator_;
    const std::shared_ptr<LocalFileContainer> localFileContainer_;
    const std::weak_ptr<SyncTaskDelegate> syncTaskDelegate_;
    const std::shared_ptr<platform::DispatchQueue> processingQueue_;
    RequestSlot currentRequest_;
};

common::Result<std::shared_ptr<PartialDownloadTask>, SyncResolverError>
PartialDownloadTask::make(std::shared_ptr<DownloadQueueItem> downloadQueueItem, ChunkSizeBlockInfo blockInfo,
                          std::weak_ptr<DownloadTaskDelegate> delegate, URL rootDirectoryURL,
                          std::shared_ptr<SyncAPICommunicator> syncAPICommunicator,
                          std::shared_ptr<PersistenceManager> persistenceManager,
                          std::weak_ptr<SyncTaskDelegate> syncTaskDelegate,
                          std::shared_ptr<FileContentHashProviding> fileContentHashProvider)
{
    auto container = downloadQueueItem->localFileContainer();
    if (!container) {
        return std::unexpected(
            SyncResolverError::unfulfilledRequirement("downloadQueueItem.localFileContainer is nil"));
    }
    struct stat status {};
    if (::lstat(container->item().url(rootDirectoryURL).c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return std::unexpected(SyncResolverError::unfulfilledRequirement("Local item is not on local disk"));
    }
    return std::make_shared<PartialDownloadTask>(PrivateTag{}, std::move(downloadQueueItem), std::move(container),
                                                 blockInfo, std::move(delegate), std::move(rootDirectoryURL),
                                                 std::move(syncAPICommunicator), std::move(persistenceManager),
                                                 std::move(syncTaskDelegate), std::move(fileContentHashProvider));
}

PartialDownloadTask::PartialDownloadTask(PrivateTag, std::shared_ptr<DownloadQueueItem> downloadQueueItem,
                                         std::shared_ptr<LocalFileContainer> localFileContainer,
                                         ChunkSizeBlockInfo blockInfo, std::weak_ptr<DownloadTaskDelegate> delegate,
                                         URL rootDirectoryURL, std::shared_ptr<SyncAPICommunicator> syncAPICommunicator,
                                         std::shared_ptr<PersistenceManager> persistenceManager,
                                         std::weak_ptr<SyncTaskDelegate> syncTaskDelegate,
                                         std::shared_ptr<FileContentHashProviding> fileContentHashProvider)
    : downloadQueueItem_(std::move(downloadQueueItem))
    , localFileContainer_(std::move(localFileContainer))
    , blockInfo_(blockInfo)
    , delegate_(std::move(delegate))
    , rootDirectoryURL_(std::move(rootDirectoryURL))
    , syncAPICommunicator_(std::move(syncAPICommunicator))
    , persistenceManager_(std::move(persistenceManager))
    , syncTaskDelegate_(std::move(syncTaskDelegate))
    , fileContentHashProvider_(std::move(fileContentHashProvider))
{
}

void PartialDownloadTask::finish(DownloadTaskDelegate::TaskResult result)
{
    if (reported_.exchange(true)) {
        return;
    }
    if (auto delegate = delegate_.lock()) {
        delegate->downloadTaskFinished(shared_from_this(), downloadQueueItem_, std::move(result));
    }
}

void PartialDownloadTask::perform()
{
    didStart_ = true;
    if (auto status = syncTaskDelegate_.lock()) {
        status->updateTaskProgress(TransferStatus::Source::download, SyncTaskDelegate::TaskStage::started);
    }
    const URL url = localFileContainer_->item().url(rootDirectoryURL_);
    auto hashing = localFileContainer_->recalculateContentHash(
        url, *fileContentHashProvider_, platform::DispatchQueue::main(),
        [self = shared_from_this(), url](FileContentHashProviding::TopLevelResult result) {
            if (!result) {
                SyncLog::download()->info("ContentHash calculation for {} failed with {}", url.string(),
                                          result.error().description());
                self->finish(std::unexpected(result.error()));
                return;
            }
            auto diff = SyncDiffResolverTask::make(self->localFileContainer_, self->blockInfo_.blockLevel,
                                                   self->syncAPICommunicator_, SyncDiffResolverType::download,
                                                   self->persistenceManager_);
            if (!self->currentRequest_.set(diff)) {
                self->finish(std::unexpected(SyncResolverError::canceled()));
                return;
            }
            diff->perform([self](SyncDiffResolverTask::Result blocks) {
                const bool cancelled = self->currentRequest_.isCancelled();
                if (cancelled || !blocks) {
                    const auto error = cancelled ? SyncResolverError::canceled() : blocks.error();
                    SyncLog::download()->info("Diff check failed with {}", error.description());
                    self->finish(std::unexpected(error));
                    return;
                }
                self->triggerDownload(std::move(*blocks));
            });
        });
    // The hash completion may already have moved on to a later step.
    currentRequest_.setUnlessReplaced(std::move(hashing));
}

void PartialDownloadTask::triggerDownload(std::vector<std::uint64_t> blockNumbers)
{
    const auto ranges = FileBlock::ranges(blockInfo_.blockLevel, blockNumbers, blockInfo_.blockCount);
    SyncLog::download()->debug("Will Download {} blocks of {}: {} chunks", blockNumbers.size(),
                               localFileContainer_->item().rootRelativePath(), ranges.size());
    auto subTask = std::make_shared<SubTask>(syncAPICommunicator_, localFileContainer_, syncTaskDelegate_);
    if (!currentRequest_.set(subTask)) {
        finish(std::unexpected(SyncResolverError::canceled()));
        return;
    }
    subTask->perform(downloadQueueItem_->localURL(), ranges,
                     [self = shared_from_this()](DownloadTaskDelegate::TaskResult result) {
                         self->finish(std::move(result));
                     });
}

void PartialDownloadTask::cancel()
{
    currentRequest_.cancel();
}

} // namespace korvana::sync
