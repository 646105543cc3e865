#include <KorvanaSync/transfers/PartialDownloadTask.h>

#include <KorvanaSync/core/FileSystemError.h>
#include <KorvanaSync/core/KorvanaSync.h>
#include <KorvanaSync/core/PathBelowRoot.h>
#include <KorvanaSync/core/SyncLog.h>
#include <KorvanaSync/core/SyncTaskDelegate.h>
#include <KorvanaSync/hashes/FileContentHashProviding.h>
#include <KorvanaSync/hashes/FileContentHashTree.h>
#include <KorvanaSync/local/LocalItem.h>
#include <KorvanaSync/persistence/LocalFileContainer.h>
#include <KorvanaSync/persistence/PersistenceManager.h>
#include <KorvanaSync/remote/SyncAPICommunicator.h>
#include <KorvanaSync/status/SyncErrorGatherable.h>
#include <KorvanaSync/transfers/FileBlock.h>
#include <KorvanaSync/transfers/DownloadTemporary.h>
#include <KorvanaSync/transfers/SyncDiffResolverTask.h>
#include <KorvanaSync/transfers/UploadDescriptions.h>

#include <KorvanaPlatform/BodyBufferPool.h>
#include <KorvanaPlatform/DispatchQueue.h>

#include "local/LocalItemChange.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>

namespace korvana::sync {

namespace {

/// The bytes written into a download's temporary that are not set going to
/// the disk yet, as one run. The temporary replaces the local file by a
/// rename, and a rename over a file makes the file system write out all of
/// the temporary still held in memory before it returns: half a second for
/// a gigabyte, with the whole download waiting for it. The written bytes are
/// set going as the ranges arrive instead (without waiting for the disk), a
/// run of `batchSize` bytes at a time, so the rename finds little to write.
/// A file system that cannot do this writes the bytes when it would anyway.
class WriteOut {
public:
    static constexpr std::int64_t batchSize = std::int64_t{32} << 20;

    /// `length` bytes were written at `offset` into the open file `descriptor`.
    void written(int descriptor, std::int64_t offset, std::size_t length)
    {
        if (offset != end_) {
            // Not where the run ends: the run goes as it is, a new one starts.
            start(descriptor);
            start_ = offset;
        }
        end_ = offset + static_cast<std::int64_t>(length);
        if (end_ - start_ >= batchSize) {
            start(descriptor);
        }
    }

private:
    void start(int descriptor)
    {
        if (end_ > start_) {
            (void)::sync_file_range(descriptor, static_cast<off_t>(start_), static_cast<off_t>(end_ - start_),
                                    SYNC_FILE_RANGE_WRITE);
        }
        start_ = end_;
    }

    std::int64_t start_ = 0;
    std::int64_t end_ = 0;
};

/// The identifier of the open file `descriptor`; none when it cannot be read.
std::optional<ItemIdentifier> identifierOf(int descriptor)
{
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) {
        return std::nullopt;
    }
    return ItemIdentifier(std::to_string(status.st_ino));
}

/// Whether `later` is the file `earlier` describes, unchanged as far as the
/// file system tells: the same identifier and birth time, size and exact
/// modification time (which both must know).
bool isSameFileState(const LocalItem& earlier, const LocalItem& later)
{
    return earlier.type() == ItemType::file && later.type() == ItemType::file &&
           earlier.identifier() == later.identifier() && earlier.localModificationTime() &&
           later.localModificationTime() && !detail::hasChangedOnDisk(earlier, later) &&
           (!earlier.birthTime() || !later.birthTime() || *earlier.birthTime() == *later.birthTime());
}

} // namespace

/// Fetches the ranges one after another and writes each answer at its offset
/// into the download's temporary, which first receives a copy of the local
/// file (a clone where the file system shares blocks), so that only the
/// changed ranges cross the wire. One request runs at a time; the answer of one range is written while the
/// next range is fetched, and a fetch waits while an answer is still waiting
/// for its write, so at most two answers are held. The steps are ordered on
/// the main thread; writes run on the serial processing queue.
///
/// When the ranges make the whole file from its first byte on, the written
/// bytes are hashed as they go (on the processing queue), and the finished
/// download hands out the file's content hash tree, so that the file need not
/// be read back for it. Otherwise, given the tree of the file before, the
/// finished download hands out that tree with the ranges written hashed again.
class PartialDownloadTask::SubTask final : public common::Cancelable, public std::enable_shared_from_this<SubTask> {
public:
    using Completion = std::function<void(DownloadTaskDelegate::TaskResult, std::optional<FileContentHashTree>)>;

    SubTask(std::shared_ptr<SyncAPICommunicator> syncAPICommunicator, std::shared_ptr<LocalFileContainer> container,
            std::weak_ptr<SyncTaskDelegate> syncTaskDelegate, URL rootDirectoryURL)
        : rootDirectoryURL_(std::move(rootDirectoryURL))
        , syncAPICommunicator_(std::move(syncAPICommunicator))
        , localFileContainer_(std::move(container))
        , syncTaskDelegate_(std::move(syncTaskDelegate))
        , processingQueue_(platform::DispatchQueue::create("PartialDownloadSubTask", platform::DispatchQueue::Attribute::serial,
                                                           KorvanaSync::Queue::downloadQueue()))
    {
    }

    /// On the main thread. `remoteSize` is the size of the remote file, when
    /// known; `treeBefore` the tree of the local file before the writes, when known.
    /// `localFileURL` is the local file, copied into `temporary` before the
    /// ranges are written there.
    void perform(const URL& localFileURL, std::shared_ptr<DownloadTemporary> temporary,
                 const std::vector<ByteRange>& ranges, std::optional<std::int64_t> remoteSize,
                 std::shared_ptr<const FileContentHashTree> treeBefore, Completion completion)
    {
        completion_ = std::move(completion);
        temporary_ = std::move(temporary);
        const LocalItem& item = localFileContainer_->item();
        if (!item.size() || !item.remoteIdentifier()) {
            end(std::unexpected(SyncResolverError::unknown()));
            return;
        }
        const URL& temporaryURL = temporary_->url();
        for (const auto& range : ranges) {
            infos_.push_back({temporaryURL, item.remoteIdentifier()->string(), range, item.modificationTime()});
        }
        // The copy counts as a write: the answers are written after it, in
        // order, on the same serial queue.
        ++writesPending_;
        processingQueue_->async([self = shared_from_this(), localFileURL] {
            auto copied = self->copyLocalFile(localFileURL);
            platform::DispatchQueue::main()->async([self, copied = std::move(copied)] { self->wrote(copied); });
        });
        if (remoteSize && isWholeFile(ranges, *remoteSize)) {
            if (auto builder = FileContentHashTreeBuilder::make(*remoteSize)) {
                hashing_.emplace(std::move(*builder));
            }
        } else if (remoteSize && treeBefore) {
            patching_ = Patching{std::move(treeBefore), temporaryURL, *remoteSize, ranges};
        }
        fetchNext();
    }

    void cancel() override { currentRequest_.cancel(); }

private:
    /// Whether `ranges` follow each other from byte 0 to at least `size`.
    static bool isWholeFile(const std::vector<ByteRange>& ranges, std::int64_t size)
    {
        std::int64_t next = 0;
        for (const auto& range : ranges) {
            if (range.lowerBound != next) {
                return false;
            }
            next = range.upperBound;
        }
        return next >= size;
    }

    /// On the main thread, with no request running: the next range, or the end.
    void fetchNext()
    {
        if (ended_ || failure_) {
            return;
        }
        if (infos_.empty()) {
            if (writesPending_ == 0) {
                endAfterWrites();
            }
            return;
        }
        if (currentRequest_.isCancelled()) {
            fail(SyncResolverError::canceled());
            return;
        }
        ExistingLocalItemPartialInfo info = std::move(infos_.front());
        infos_.pop_front();
        if (const auto& log = SyncLog::download(); log->isEnabled(platform::LogLevel::debug)) {
            log->debug("Downloading {} to {}: {} -> {}, {} chunks remaining", info.remoteID, info.localURL.string(),
                       info.range.lowerBound, info.range.upperBound, infos_.size() + 1);
        }
        fetching_ = true;
        // The answer is taken up on the main thread, after the request is in its slot.
        auto request = syncAPICommunicator_->downloadPartOfFile(
            info.remoteID, info.localURL, SyncAPICommunicator::Range{info.range.lowerBound, info.range.upperBound},
            [self = shared_from_this(), info](common::Result<std::vector<std::uint8_t>, SyncAPIError> result) mutable {
                platform::DispatchQueue::main()->async(
                    [self, info = std::move(info), result = std::move(result)]() mutable {
                        self->received(info, std::move(result));
                    });
            });
        currentRequest_.set(std::move(request));
    }

    /// On the main thread: the answer for `info`.
    void received(const ExistingLocalItemPartialInfo& info,
                  common::Result<std::vector<std::uint8_t>, SyncAPIError> result)
    {
        fetching_ = false;
        currentRequest_.clear();
        if (ended_ || failure_) {
            finishFailure();
            return;
        }
        if (!result) {
            SyncLog::download()->info("Download failed for {} to {}: {} -> {}, {} chunks not downloaded: {}",
                                      info.remoteID, info.localURL.string(), info.range.lowerBound,
                                      info.range.upperBound, infos_.size() + 1, result.error().description());
            fail(SyncResolverError::from(result.error()));
            return;
        }
        ++writesPending_;
        // The next range is fetched while this one is written, unless an
        // earlier answer still waits for its write. Its request is handed to
        // the HTTP engine before the write is: the write and its hashing keep
        // the processors busy for milliseconds, and the engine's thread, woken
        // after them, waited for one to send the request.
        if (writesPending_ == 1) {
            fetchNext();
        }
        processingQueue_->async([self = shared_from_this(), info, bytes = std::move(*result)]() mutable {
            auto written = self->write(info, std::move(bytes));
            platform::DispatchQueue::main()->async(
                [self, written = std::move(written)] { self->wrote(written); });
        });
    }

    /// On the main thread: one write ended.
    void wrote(const common::Result<void, SyncResolverError>& written)
    {
        --writesPending_;
        if (ended_) {
            return;
        }
        if (!written) {
            fail(written.error());
            return;
        }
        if (failure_) {
            finishFailure();
            return;
        }
        if (!fetching_) {
            fetchNext();
        }
    }

    /// On the main thread: the download fails with the first failure. A
    /// request under way is cancelled; the failure is reported once the
    /// request and the writes handed over have ended, so that nothing is
    /// written into the file after the report.
    void fail(SyncResolverError error)
    {
        if (!failure_) {
            failure_ = std::move(error);
        }
        if (fetching_) {
            currentRequest_.cancel();
        }
        finishFailure();
    }

    void finishFailure()
    {
        if (ended_ || !failure_ || fetching_ || writesPending_ > 0) {
            return;
        }
        end(std::unexpected(*failure_));
    }

    /// On the main thread: every range is written. The content hash tree is
    /// finished on the processing queue, after the last write.
    void endAfterWrites()
    {
        ended_ = true;
        processingQueue_->async([self = shared_from_this()] {
            std::optional<FileContentHashTree> tree;
            // The tree is the new file's, which the temporary becomes.
            const auto identifier = identifierOf(self->temporary_->descriptor());
            if (!identifier) {
                self->hashing_.reset();
                self->patching_.reset();
            }
            if (self->hashing_) {
                if (auto finished = self->hashing_->finish(*identifier)) {
                    tree = std::move(*finished);
                }
                self->hashing_.reset();
            } else if (const auto& patching = self->patching_) {
                if (auto updated = patching->before->updated(*identifier, patching->size, patching->written,
                                                             patching->url)) {
                    tree = std::move(*updated);
                }
            }
            platform::DispatchQueue::main()->async([self, tree = std::move(tree)]() mutable {
                self->report({}, std::move(tree));
            });
        });
    }

    /// On the main thread: the end, without the written file's tree.
    void end(DownloadTaskDelegate::TaskResult result)
    {
        ended_ = true;
        report(std::move(result), std::nullopt);
    }

    void report(DownloadTaskDelegate::TaskResult result, std::optional<FileContentHashTree> tree)
    {
        // Called once; the completion holds what keeps this task alive.
        if (auto completion = std::exchange(completion_, nullptr)) {
            completion(std::move(result), std::move(tree));
        }
    }

    /// On the processing queue: writes the answer for `info` and hashes it
    /// when the file is hashed as it is written.
    common::Result<void, SyncResolverError> write(const ExistingLocalItemPartialInfo& info,
                                                   std::vector<std::uint8_t> bytes)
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
        }
        if (!error && hashing_) {
            // Hashed only while the written bytes follow each other from the
            // first on; otherwise the file is read back for its tree. The
            // helpers hash the answer where it lies while it is written.
            if (info.range.lowerBound != hashing_->received() || !hashing_->lend(bytes)) {
                hashing_.reset();
            }
        }
        if (!error) {
            if (const int failure = temporary_->writeAt(info.range.lowerBound, bytes); failure != 0) {
                error = SyncResolverError::from(FileSystemError::fromErrno(failure, info.localURL));
            } else {
                writeOut_.written(temporary_->descriptor(), info.range.lowerBound, bytes.size());
            }
        }
        if (hashing_) {
            // The answer's storage is reused once nothing reads it any more.
            hashing_->waitForLent();
        }
        // The next range's answer fills the same storage.
        platform::BodyBufferPool::shared().give(std::move(bytes));
        if (error) {
            SyncLog::download()->warning("Download Success but local data append failed for {} to {}: {} -> {}: {}",
                                         info.remoteID, info.localURL.string(), info.range.lowerBound,
                                         info.range.upperBound, error->description());
            hashing_.reset();
            return std::unexpected(*error);
        }
        if (auto gatherer = status->syncErrorGatherer()) {
            gatherer->removeErrors(localFileContainer_->item().identifier(), SyncErrorCategory::download);
        }
        return {};
    }

    /// On the processing queue: the local file's bytes into the temporary,
    /// the file reached from the root without following a link.
    common::Result<void, SyncResolverError> copyLocalFile(const URL& localFileURL)
    {
        auto opened = PathBelowRoot::openRegularFile(rootDirectoryURL_, localFileURL, O_RDONLY);
        if (!opened) {
            return std::unexpected(SyncResolverError::from(opened.error()));
        }
        auto copied = temporary_->copyFrom(*opened);
        ::close(*opened);
        if (!copied) {
            SyncLog::download()->warning("Cannot copy {} to build its new content: {}", localFileURL.string(),
                                         copied.error().description());
        }
        return copied;
    }

    const URL rootDirectoryURL_;
    const std::shared_ptr<SyncAPICommunicator> syncAPICommunicator_;
    const std::shared_ptr<LocalFileContainer> localFileContainer_;
    const std::weak_ptr<SyncTaskDelegate> syncTaskDelegate_;
    const std::shared_ptr<platform::DispatchQueue> processingQueue_;
    RequestSlot currentRequest_;
    // On the main thread.
    Completion completion_;
    std::deque<ExistingLocalItemPartialInfo> infos_;
    bool fetching_ = false;
    std::size_t writesPending_ = 0;
    std::optional<SyncResolverError> failure_;
    bool ended_ = false;
    // Set by `perform`; written on the processing queue.
    std::shared_ptr<DownloadTemporary> temporary_;
    // On the processing queue.
    std::optional<FileContentHashTreeBuilder> hashing_;
    WriteOut writeOut_;
    // What the tree after the writes is made from: the tree before, and the
    // ranges written into the file at `url` for its new size. Set before the
    // first write, read after the last.
    struct Patching {
        std::shared_ptr<const FileContentHashTree> before;
        URL url;
        std::int64_t size = 0;
        std::vector<ByteRange> written;
    };
    std::optional<Patching> patching_;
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

std::shared_ptr<const FileContentHashTree> PartialDownloadTask::storedTree(const LocalItem& onDisk) const
{
    const ItemIdentifier& identifier = onDisk.identifier();
    if (!onDisk.size()) {
        return nullptr;
    }
    auto& persistence = *persistenceManager_;
    auto top = persistence.fetchTopLevelFileContentHash(identifier, HashLocation::local);
    if (!top || !*top || (*top)->hashLevel() != FileBlock::topBlockLevelNumber(*onDisk.size())) {
        return nullptr;
    }
    // Level by level from the top down: the children of the nodes above.
    std::vector<FileContentHash> nodes{**top};
    std::vector<FileContentHash> above{**top};
    for (std::uint64_t level = (*top)->hashLevel(); level > 1; --level) {
        std::vector<FileContentHash> current;
        for (const auto& parent : above) {
            auto children = persistence.fetchChildFileContentHashes(identifier, HashLocation::local,
                                                                    static_cast<std::int64_t>(level - 1),
                                                                    static_cast<std::int64_t>(parent.blockNumber()));
            if (!children) {
                return nullptr;
            }
            for (const auto& child : *children) {
                if (child) {
                    current.push_back(*child);
                }
            }
        }
        nodes.insert(nodes.end(), current.begin(), current.end());
        above = std::move(current);
    }
    auto tree = FileContentHashTree::fromNodes(identifier, *onDisk.size(), std::move(nodes));
    if (!tree) {
        SyncLog::download()->debug("The stored content hash of {} is not whole: {}", onDisk.rootRelativePath(),
                                   tree.error().description());
        return nullptr;
    }
    return std::make_shared<const FileContentHashTree>(std::move(*tree));
}

void PartialDownloadTask::perform()
{
    didStart_ = true;
    if (auto status = syncTaskDelegate_.lock()) {
        status->updateTaskProgress(TransferStatus::Source::download, SyncTaskDelegate::TaskStage::started);
    }
    const LocalItem& recorded = localFileContainer_->item();
    const URL url = recorded.url(rootDirectoryURL_);
    auto onDisk = LocalItem::make(url, rootDirectoryURL_, recorded.remoteIdentifier());
    if (onDisk && isSameFileState(recorded, *onDisk)) {
        // The file is as recorded: its stored tree, when whole, is its tree.
        if (auto stored = storedTree(*onDisk)) {
            localFileContainer_->setTopLevelContentHash(stored->topLevelHash().toPersistable());
            treeBefore_ = std::move(stored);
            compareBlocks();
            return;
        }
    }
    std::optional<LocalItem> before;
    if (onDisk && onDisk->identifier() == recorded.identifier()) {
        before = std::move(*onDisk);
    }
    auto hashing = localFileContainer_->recalculateContentHash(
        url, *fileContentHashProvider_, platform::DispatchQueue::main(),
        [self = shared_from_this(), url, before = std::move(before)](FileContentHashProviding::TopLevelResult result) {
            if (!result) {
                SyncLog::download()->info("ContentHash calculation for {} failed with {}", url.string(),
                                          result.error().description());
                self->finish(std::unexpected(result.error()));
                return;
            }
            // The tree just stored is the file's when the file did not change
            // while it was read.
            if (before) {
                auto after = LocalItem::make(url, self->rootDirectoryURL_, before->remoteIdentifier());
                if (after && isSameFileState(*before, *after)) {
                    self->treeBefore_ = self->storedTree(*after);
                }
            }
            self->compareBlocks();
        });
    // The hash completion may already have moved on to a later step.
    currentRequest_.setUnlessReplaced(std::move(hashing));
}

void PartialDownloadTask::compareBlocks()
{
    auto diff = SyncDiffResolverTask::make(localFileContainer_, blockInfo_.blockLevel, syncAPICommunicator_,
                                           SyncDiffResolverType::download, persistenceManager_);
    if (!currentRequest_.set(diff)) {
        finish(std::unexpected(SyncResolverError::canceled()));
        return;
    }
    diff->perform([self = shared_from_this()](SyncDiffResolverTask::Result blocks) {
        const bool cancelled = self->currentRequest_.isCancelled();
        if (cancelled || !blocks) {
            const auto error = cancelled ? SyncResolverError::canceled() : blocks.error();
            SyncLog::download()->info("Diff check failed with {}", error.description());
            self->finish(std::unexpected(error));
            return;
        }
        self->triggerDownload(std::move(*blocks));
    });
}

void PartialDownloadTask::triggerDownload(std::vector<std::uint64_t> blockNumbers)
{
    const auto ranges = FileBlock::ranges(blockInfo_.blockLevel, blockNumbers, blockInfo_.blockCount);
    SyncLog::download()->debug("Will Download {} blocks of {}: {} chunks", blockNumbers.size(),
                               localFileContainer_->item().rootRelativePath(), ranges.size());
    auto subTask = std::make_shared<SubTask>(syncAPICommunicator_, localFileContainer_, syncTaskDelegate_,
                                             rootDirectoryURL_);
    if (!currentRequest_.set(subTask)) {
        finish(std::unexpected(SyncResolverError::canceled()));
        return;
    }
    // The tree before stands for the file the ranges are written into.
    const URL localURL = downloadQueueItem_->localURL();
    auto treeBefore = localURL == localFileContainer_->item().url(rootDirectoryURL_) ? treeBefore_ : nullptr;
    const auto remoteSize = downloadQueueItem_->apiItem()->size();
    if (ranges.empty() && treeBefore && remoteSize && treeBefore->size() == *remoteSize) {
        // The file already holds the server's content at the server's size:
        // nothing is fetched and nothing is built (a copy of the file would
        // only need room the disk may not have). The file stays as it is, and
        // its tree is the one it had.
        SyncLog::download()->info("{} already holds the server's content: nothing to download",
                                  localFileContainer_->item().rootRelativePath());
        {
            std::lock_guard lock(writtenTreeMutex_);
            writtenTree_ = std::move(treeBefore);
        }
        finish({});
        return;
    }
    // The new content is built beside the local file, which keeps its old
    // content until the whole new one replaces it.
    auto made = DownloadTemporary::create(rootDirectoryURL_, localURL);
    if (!made) {
        SyncLog::download()->warning("Cannot create a temporary file for {}: {}", localURL.string(),
                                     made.error().description());
        finish(std::unexpected(made.error()));
        return;
    }
    std::shared_ptr<DownloadTemporary> temporary = std::move(*made);
    subTask->perform(localURL, temporary, ranges, remoteSize, std::move(treeBefore),
                     [self = shared_from_this(), temporary](DownloadTaskDelegate::TaskResult result,
                                                            std::optional<FileContentHashTree> tree) {
                         {
                             std::lock_guard lock(self->writtenTreeMutex_);
                             if (tree) {
                                 self->writtenTree_ = std::make_shared<const FileContentHashTree>(std::move(*tree));
                             }
                             if (result) {
                                 self->built_ = temporary;
                             }
                         }
                         if (!result) {
                             temporary->remove();
                         }
                         self->finish(std::move(result));
                     });
}

void PartialDownloadTask::cancel()
{
    currentRequest_.cancel();
}

std::shared_ptr<const FileContentHashTree> PartialDownloadTask::writtenContentHashTree() const
{
    std::lock_guard lock(writtenTreeMutex_);
    return writtenTree_;
}

std::shared_ptr<DownloadTemporary> PartialDownloadTask::builtFile() const
{
    std::lock_guard lock(writtenTreeMutex_);
    return built_;
}

} // namespace korvana::sync
