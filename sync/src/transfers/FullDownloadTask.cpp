#include <KorvanaSync/transfers/FullDownloadTask.h>

#include <KorvanaSync/core/FileManagerExtensions.h>
#include <KorvanaSync/core/FileSystemError.h>
#include <KorvanaSync/core/KorvanaSync.h>
#include <KorvanaSync/core/PathBelowRoot.h>
#include <KorvanaSync/core/SyncLog.h>
#include <KorvanaSync/core/SyncTaskDelegate.h>
#include <KorvanaSync/hashes/FileContentHashTree.h>
#include <KorvanaSync/hashes/HashArithmetic.h>
#include <KorvanaSync/local/LocalItem.h>
#include <KorvanaSync/persistence/LocalFileContainer.h>
#include <KorvanaSync/persistence/PersistenceManager.h>
#include <KorvanaSync/remote/SyncAPICommunicator.h>
#include <KorvanaSync/transfers/DownloadTemporary.h>

#include <KorvanaPlatform/BodyBufferPool.h>
#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/OpenedFilePath.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korvana::sync {

namespace {

/// Whether the file system of the open file `descriptor` has less room than
/// `needed` bytes for an unprivileged writer.
bool lacksSpace(int descriptor, std::int64_t needed)
{
    struct statvfs status {};
    if (::fstatvfs(descriptor, &status) != 0) {
        return false;
    }
    const auto available = static_cast<std::uint64_t>(status.f_bavail) * status.f_frsize;
    return available < static_cast<std::uint64_t>(std::max<std::int64_t>(needed, 1));
}

/// Whether `errorNumber` says the disk or the user's quota is full.
bool isOutOfRoom(int errorNumber)
{
    return errorNumber == ENOSPC || errorNumber == EDQUOT;
}

} // namespace

/// The body of one download on its way into the temporary: held in a buffer
/// of up to 1 MiB (the file's size when smaller, but at least 64 KiB), written through the
/// temporary's descriptor from its start whenever the buffer is full or the
/// expected size is reached, and the written bytes handed to the content
/// hash tree builder right after. Whole 1 MiB pieces line up with the tree's
/// level-1 ranges, which are hashed where they lie, without a copy. A new
/// answer starts writing and hashing over from the start. The host calls
/// `restart` and `receive` on one thread at a time; the task asks for the
/// end (`finish`) or lets go (`close`) once the transfer has ended.
///
/// A full piece is written and hashed on a worker, not on the thread that
/// hands the bytes over (the HTTP engine's, which receives every transfer's
/// bytes): that thread goes on receiving while the piece goes to disk. One
/// piece is under way at a time, so the pieces reach the file and the
/// builder in their order; the next full piece, and every other call, waits
/// for it first. A caller that finds the piece not taken up by a worker yet
/// writes it itself, so no wait depends on a free worker.
class FullDownloadTask::Body final : public DownloadBodySink, public std::enable_shared_from_this<Body> {
public:
    static constexpr std::size_t largestPiece = std::size_t{1} << 20;
    static constexpr std::size_t smallestPiece = std::size_t{64} << 10;

    Body(std::shared_ptr<DownloadTemporary> temporary, std::optional<std::int64_t> expectedSize)
        : temporary_(std::move(temporary))
        , expectedSize_(expectedSize && *expectedSize >= 0 ? expectedSize : std::nullopt)
    {
    }

    std::filesystem::path file() const override { return platform::openedFilePath(temporary_->descriptor()); }

    void restart() override
    {
        std::unique_lock lock(mutex_);
        settle(lock);
        streamed_ = true;
        buffer_.clear();
        written_ = 0;
        writeError_ = 0;
        refused_ = false;
        builder_.reset();
        if (expectedSize_) {
            if (auto made = FileContentHashTreeBuilder::make(*expectedSize_)) {
                builder_.emplace(std::move(*made));
            }
        }
    }

    bool receive(std::span<const std::uint8_t> bytes) override
    {
        std::unique_lock lock(mutex_);
        if (closed_ || writeError_ != 0) {
            return false;
        }
        while (!bytes.empty()) {
            if (buffer_.capacity() == 0) {
                // A body longer than announced still goes in pieces of some size.
                const auto expected = expectedSize_.value_or(static_cast<std::int64_t>(largestPiece));
                pieceSize_ = static_cast<std::size_t>(std::clamp(expected, static_cast<std::int64_t>(smallestPiece),
                                                                 static_cast<std::int64_t>(largestPiece)));
                // Filled by appending: its bytes are never zeroed first.
                buffer_ = platform::BodyBufferPool::shared().take(pieceSize_);
            }
            const std::size_t count = std::min(bytes.size(), pieceSize_ - buffer_.size());
            buffer_.insert(buffer_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count));
            bytes = bytes.subspan(count);
            // The last piece of a body of the expected size goes at once, so
            // the end finds nothing left to write.
            const bool whole =
                expectedSize_ && written_ + static_cast<std::int64_t>(buffer_.size()) == *expectedSize_;
            if ((buffer_.size() == pieceSize_ || whole) && !handOver(lock, true)) {
                return false;
            }
        }
        return true;
    }

    /// Once the transfer succeeded: writes what is still held. The error
    /// number of the write that failed; 0 when none did.
    int writeOut()
    {
        std::unique_lock lock(mutex_);
        handOverHeld(lock);
        settle(lock);
        return writeError_;
    }

    /// Once the transfer succeeded: runs `then` when every byte is written
    /// (what is still held is handed on first), on the thread that wrote the
    /// last piece, or here at once when nothing is under way. The thread
    /// that hands the answer over goes on meanwhile.
    void whenWritten(std::function<void()> then)
    {
        std::unique_lock lock(mutex_);
        handOverHeld(lock);
        if (busy_) {
            then_ = std::move(then);
            return;
        }
        lock.unlock();
        then();
    }

    /// Once the transfer succeeded: writes what is still held. The tree of
    /// the body, as the file of identity `identifier` holds it, when the
    /// body came to the task and had the expected size.
    common::Result<std::shared_ptr<const FileContentHashTree>, int> finish(const ItemIdentifier& identifier)
    {
        std::unique_lock lock(mutex_);
        handOverHeld(lock);
        settle(lock);
        if (writeError_ != 0) {
            return std::unexpected(writeError_);
        }
        closed_ = true;
        letGoOfBuffer();
        std::shared_ptr<const FileContentHashTree> tree;
        if (streamed_ && builder_ && builder_->received() == builder_->size()) {
            if (auto finished = builder_->finish(identifier)) {
                tree = std::make_shared<const FileContentHashTree>(std::move(*finished));
            }
        }
        builder_.reset();
        return tree;
    }

    /// Takes nothing more: the transfer ended without a body to keep.
    void close()
    {
        std::unique_lock lock(mutex_);
        settle(lock);
        closed_ = true;
        letGoOfBuffer();
        builder_.reset();
    }

    /// Whether the write that failed was of bytes handed over while the
    /// body came: the body is refused as though `receive` had said so.
    bool refused()
    {
        std::unique_lock lock(mutex_);
        settle(lock);
        return writeError_ != 0 && refused_;
    }

    /// The error number of the write that failed; 0 when none did.
    int writeError()
    {
        std::unique_lock lock(mutex_);
        settle(lock);
        return writeError_;
    }

private:
    /// A held piece on its way to the file: its bytes and where they go.
    struct Piece {
        std::vector<std::uint8_t> bytes;
        std::int64_t offset = 0;
        // Handed on while the body came: its failed write refuses the body.
        bool whileReceiving = false;
    };

    // With `mutex_` held.
    void letGoOfBuffer()
    {
        platform::BodyBufferPool::shared().give(std::move(buffer_));
        buffer_ = {};
    }

    // With `mutex_` held, once the body has ended: hands on what is still
    // held, unless a write failed.
    void handOverHeld(std::unique_lock<std::mutex>& lock)
    {
        if (!buffer_.empty() && writeError_ == 0) {
            (void)handOver(lock, false);
        }
    }

    // With `mutex_` held: once the piece under way is through, hands the
    // held bytes on to be written at the end of those written so far, then
    // hashed. False when a write failed (this one, if it was written here,
    // or the one before).
    bool handOver(std::unique_lock<std::mutex>& lock, bool whileReceiving)
    {
        settle(lock);
        if (writeError_ != 0) {
            return false;
        }
        waiting_ = Piece{std::move(buffer_), written_, whileReceiving};
        buffer_ = {};
        written_ += static_cast<std::int64_t>(waiting_->bytes.size());
        busy_ = true;
        platform::DispatchQueue::global()->async([weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                std::unique_lock workerLock(self->mutex_);
                self->writeWaiting(workerLock);
            }
        });
        return true;
    }

    // With `mutex_` held: returns once no piece is under way, writing the
    // waiting one here when no worker took it up yet.
    void settle(std::unique_lock<std::mutex>& lock)
    {
        if (waiting_) {
            writeWaiting(lock);
        }
        settled_.wait(lock, [this] { return !busy_; });
    }

    // With `mutex_` held (and let go meanwhile): writes and hashes the
    // waiting piece, if it is still waiting.
    void writeWaiting(std::unique_lock<std::mutex>& lock)
    {
        if (!waiting_) {
            return;
        }
        Piece piece = std::move(*waiting_);
        waiting_.reset();
        // Only the writer of the piece touches the builder while `busy_`.
        std::optional<FileContentHashTreeBuilder>* builder = &builder_;
        lock.unlock();
        const int failure = writeAndHash(piece, *builder);
        lock.lock();
        if (failure != 0) {
            writeError_ = failure;
            refused_ = piece.whileReceiving;
            builder_.reset();
        }
        if (buffer_.capacity() == 0) {
            // Filled again by the next piece, if there is one.
            buffer_ = std::move(piece.bytes);
            buffer_.clear();
        } else {
            platform::BodyBufferPool::shared().give(std::move(piece.bytes));
        }
        busy_ = false;
        settled_.notify_all();
        if (auto then = std::exchange(then_, nullptr)) {
            lock.unlock();
            then();
            lock.lock();
        }
    }

    // Without `mutex_`: writes `piece` into the temporary, at most
    // `DownloadTemporary::writePieceSize` at a time, then hashes it. The
    // error number of the write that failed; 0 when none did.
    int writeAndHash(const Piece& piece, std::optional<FileContentHashTreeBuilder>& builder)
    {
        const std::span<const std::uint8_t> bytes(piece.bytes.data(), piece.bytes.size());
        if (const int failure = temporary_->writeAt(piece.offset, bytes); failure != 0) {
            return failure;
        }
        if (builder) {
            // More than the expected size: the body is not the file the
            // builder was made for, and the file is hashed once in place.
            if (builder->lend(bytes)) {
                builder->waitForLent();
            } else {
                builder.reset();
            }
        }
        return 0;
    }

    const std::shared_ptr<DownloadTemporary> temporary_;
    const std::optional<std::int64_t> expectedSize_;
    std::mutex mutex_;
    std::condition_variable settled_;
    // The bytes held, not handed on yet; at most `pieceSize_`.
    std::vector<std::uint8_t> buffer_;
    std::size_t pieceSize_ = 0;
    // The bytes handed on to be written so far.
    std::int64_t written_ = 0;
    // The piece handed on that no one took up yet.
    std::optional<Piece> waiting_;
    // A piece is handed on and not through yet.
    bool busy_ = false;
    // What runs once the piece under way is through (`whenWritten`).
    std::function<void()> then_;
    std::optional<FileContentHashTreeBuilder> builder_;
    int writeError_ = 0;
    bool refused_ = false;
    bool streamed_ = false;
    bool closed_ = false;
};

std::shared_ptr<FullDownloadTask> FullDownloadTask::make(std::shared_ptr<DownloadQueueItem> downloadQueueItem,
                                                         std::weak_ptr<DownloadTaskDelegate> delegate,
                                                         std::weak_ptr<DownloadTaskFactoryDelegate> taskFactoryDelegate,
                                                         Dependencies dependencies)
{
    return std::make_shared<FullDownloadTask>(PrivateTag{}, std::move(downloadQueueItem), std::move(delegate),
                                              std::move(taskFactoryDelegate), std::move(dependencies));
}

FullDownloadTask::FullDownloadTask(PrivateTag, std::shared_ptr<DownloadQueueItem> downloadQueueItem,
                                   std::weak_ptr<DownloadTaskDelegate> delegate,
                                   std::weak_ptr<DownloadTaskFactoryDelegate> taskFactoryDelegate,
                                   Dependencies dependencies)
    : downloadQueueItem_(std::move(downloadQueueItem))
    , delegate_(std::move(delegate))
    , taskFactoryDelegate_(std::move(taskFactoryDelegate))
    , dependencies_(std::move(dependencies))
{
}

void FullDownloadTask::perform()
{
    const URL localURL = downloadQueueItem_->localURL();
    // The content is built beside the local file, which keeps its old content
    // (or stays absent) until the whole new content replaces it.
    auto made = DownloadTemporary::create(dependencies_.rootDirectoryURL, localURL, downloadQueueItem_->apiItem()->size());
    if (!made) {
        SyncLog::download()->warning("Cannot create a temporary file for {}: {}", localURL.string(),
                                     made.error().description());
        finish(std::unexpected(made.error()));
        return;
    }
    temporary_ = std::move(*made);
    body_ = std::make_shared<Body>(temporary_, downloadQueueItem_->apiItem()->size());
    if (const auto& log = SyncLog::download(); log->isEnabled(platform::LogLevel::debug)) {
        log->debug("Starting full download: tempURL {}, final destination {}", temporary_->url().string(),
                   localURL.string());
    }
    std::weak_ptr<FullDownloadTask> weak = weak_from_this();
    // Written through the temporary's descriptor: no folder is walked again
    // while the body arrives.
    auto request = dependencies_.syncAPICommunicator->downloadFileStreamed(
        remoteIdentifier().string(), body_,
        [weak](const TransferProgress&) {
            if (auto self = weak.lock()) {
                self->markStarted();
            }
        },
        [self = shared_from_this()](common::Result<void, SyncAPIError> result) mutable {
            self->currentRequest_.clear();
            if (result) {
                // Once the last piece is on disk; the answer's thread goes on.
                const auto body = self->body_;
                body->whenWritten([self] { self->downloaded(); });
            } else {
                self->failed(result.error());
            }
        });
    // The completion may have come already and cleared the slot.
    currentRequest_.setUnlessReplaced(std::move(request));
}

void FullDownloadTask::markStarted()
{
    if (didStart_.exchange(true)) {
        return;
    }
    if (delegate_.expired()) {
        return;
    }
    if (auto status = dependencies_.syncTaskDelegate.lock()) {
        status->updateTaskProgress(TransferStatus::Source::download, SyncTaskDelegate::TaskStage::started);
    }
}

void FullDownloadTask::downloaded()
{
    markStarted();
    // Everything written first: the status read next is the whole temporary's.
    // The tree is the new file's, which the temporary becomes.
    const int writeError = body_->writeOut();
    if (body_->refused()) {
        // The last bytes came before their write failed: the download ends
        // as one whose body was refused on the way.
        failed(SyncAPIError::unknown("The receiver refused the download."));
        return;
    }
    struct stat status {};
    const bool identified = writeError == 0 && ::fstat(temporary_->descriptor(), &status) == 0;
    if (identified) {
        temporary_->noteSize(static_cast<std::int64_t>(status.st_size));
    }
    auto written = body_->finish(ItemIdentifier(identified ? std::to_string(status.st_ino) : std::string()));
    if (!written) {
        const URL localURL = downloadQueueItem_->localURL();
        temporary_->remove();
        // A full disk or quota comes out as `insufficientLocalStorage`.
        const auto error = SyncResolverError::from(FileSystemError::fromErrno(written.error(), localURL));
        SyncLog::download()->info("Full download to {} failed with error: {}", localURL.string(), error.description());
        finish(std::unexpected(error));
        return;
    }
    // The bytes have all arrived: a cancel that came meanwhile finds the
    // download complete.
    {
        std::lock_guard lock(builtMutex_);
        built_ = temporary_;
        writtenTree_ = identified ? std::move(*written) : nullptr;
    }
    finish({});
}

std::shared_ptr<DownloadTemporary> FullDownloadTask::builtFile() const
{
    std::lock_guard lock(builtMutex_);
    return built_;
}

std::shared_ptr<const FileContentHashTree> FullDownloadTask::writtenContentHashTree() const
{
    std::lock_guard lock(builtMutex_);
    return writtenTree_;
}

void FullDownloadTask::failed(const SyncAPIError& error)
{
    const bool cancelled = currentRequest_.isCancelled() || error.kind() == SyncAPIError::Kind::canceled;
    // A body that could not be written for want of room is the local disk's
    // fault, whatever words the transfer found for it.
    const std::int64_t expected = downloadQueueItem_->apiItem()->size().value_or(0);
    const bool full =
        !cancelled && error.kind() != SyncAPIError::Kind::notFound &&
        (isOutOfRoom(body_->writeError()) ||
         lacksSpace(temporary_->descriptor(), expected - std::max<std::int64_t>(temporary_->size(), 0)));
    body_->close();
    temporary_->remove();
    if (error.kind() == SyncAPIError::Kind::notFound) {
        removePlaceholderAfterNotFound();
    } else {
        markStarted();
    }
    // However the host words a cancelled request, a cancelled task reports `canceled`.
    const auto converted = cancelled ? SyncResolverError::canceled()
                           : full    ? SyncResolverError::insufficientLocalStorage(downloadQueueItem_->localURL())
                                     : SyncResolverError::from(error);
    SyncLog::download()->info("Full download to {} failed with error: {}", downloadQueueItem_->localURL().string(),
                              converted.description());
    finish(std::unexpected(converted));
}

void FullDownloadTask::removePlaceholderAfterNotFound()
{
    const auto container = downloadQueueItem_->localFileContainer();
    if (!container) {
        return;
    }
    const URL url = downloadQueueItem_->localURL();
    const auto& item = container->item();
    const auto& hash = container->topLevelContentHash();
    const bool placeholder = item.size() && *item.size() == 0 && hash && hash->string() == zeroHash;
    if (!placeholder) {
        return;
    }
    auto place = PathBelowRoot::open(dependencies_.rootDirectoryURL, url);
    if (!place) {
        return;
    }
    const auto status = place->status();
    // The same empty file as the container's, still empty now.
    if (!status || !S_ISREG(status->st_mode) || status->st_size != 0 ||
        std::to_string(status->st_ino) != item.identifier().string()) {
        return;
    }
    (void)dependencies_.persistenceManager->deleteLocalItem(item.identifier(), true);
    (void)place->removeRecursively();
}

void FullDownloadTask::finish(DownloadTaskDelegate::TaskResult result)
{
    if (reported_.exchange(true)) {
        return;
    }
    if (auto delegate = delegate_.lock()) {
        delegate->downloadTaskFinished(shared_from_this(), downloadQueueItem_, std::move(result));
    }
}

common::Result<std::filesystem::path, SyncResolverError>
prepareTemporaryDownloadsDirectory(const std::filesystem::path& databaseDirectory, const std::string& accountFolderName)
{
    const auto shared = databaseDirectory / "downloads";
    const auto folder = shared / accountFolderName;
    auto fail = [&](int errorNumber) {
        return std::unexpected(SyncResolverError::from(FileSystemError::fromErrno(errorNumber, folder)));
    };
    if (accountFolderName.empty() || accountFolderName == "." || accountFolderName == ".." ||
        accountFolderName.find('/') != std::string::npos || accountFolderName.find('\0') != std::string::npos) {
        return fail(EINVAL);
    }
    // The folder every engine of the database directory shares holds only
    // the engines' own folders; each engine empties its own.
    if (::mkdir(shared.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail(errno);
    }
    const int parent = ::open(shared.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (parent < 0) {
        return fail(errno);
    }
    if (::mkdirat(parent, accountFolderName.c_str(), 0700) != 0 && errno != EEXIST) {
        const int failure = errno;
        ::close(parent);
        return fail(failure);
    }
    const int descriptor = ::openat(parent, accountFolderName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int openFailure = errno;
    ::close(parent);
    if (descriptor < 0) {
        return fail(openFailure);
    }
    if (::fchmod(descriptor, 0700) != 0) {
        const int failure = errno;
        ::close(descriptor);
        return fail(failure);
    }
    DIR* directory = ::fdopendir(descriptor);
    if (directory == nullptr) {
        const int failure = errno;
        ::close(descriptor);
        return fail(failure);
    }
    // Only plain files are made here; anything else is left alone.
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(directory)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    for (const auto& name : names) {
        struct stat status {};
        if (::fstatat(::dirfd(directory), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            !S_ISDIR(status.st_mode)) {
            ::unlinkat(::dirfd(directory), name.c_str(), 0);
        }
    }
    ::closedir(directory);
    return folder;
}

} // namespace korvana::sync
