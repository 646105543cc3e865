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

#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/OwnWriteRegistry.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <string>
#include <vector>

namespace korvana::sync {

namespace {

/// Closes a descriptor when it goes out of scope.
class Descriptor {
public:
    explicit Descriptor(int descriptor) : descriptor_(descriptor) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor()
    {
        if (descriptor_ >= 0) {
            ::close(descriptor_);
        }
    }
    int get() const noexcept { return descriptor_; }
    /// Closes now; the errno of a failed close, else 0.
    int close()
    {
        const int descriptor = std::exchange(descriptor_, -1);
        return descriptor >= 0 && ::close(descriptor) != 0 ? errno : 0;
    }

private:
    int descriptor_;
};

/// Opens an existing regular file without following a symbolic link.
common::Result<int, SyncResolverError> openRegular(const std::filesystem::path& url, int flags)
{
    const int descriptor = ::open(url.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) {
        return std::unexpected(SyncResolverError::from(FileSystemError::fromErrno(errno, url)));
    }
    struct stat status {};
    const int failure = ::fstat(descriptor, &status) != 0 ? errno : (S_ISREG(status.st_mode) ? 0 : EINVAL);
    if (failure != 0) {
        ::close(descriptor);
        return std::unexpected(SyncResolverError::from(FileSystemError::fromErrno(failure, url)));
    }
    return descriptor;
}

/// The size of the regular file at `url` (not followed through a link); 0
/// when there is none.
std::uint64_t regularFileSize(const std::filesystem::path& url)
{
    struct stat status {};
    if (::lstat(url.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return 0;
    }
    return static_cast<std::uint64_t>(status.st_size);
}

/// The size of the regular file at `url` below the root, reached without
/// following a link; 0 when there is none.
std::uint64_t regularFileSizeBelowRoot(const std::filesystem::path& root, const std::filesystem::path& url)
{
    auto place = PathBelowRoot::open(root, url);
    if (!place) {
        return 0;
    }
    auto status = place->status();
    return status && S_ISREG(status->st_mode) ? static_cast<std::uint64_t>(status->st_size) : 0;
}

} // namespace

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
    , appendQueue_(platform::DispatchQueue::create("FullDownloadTask", platform::DispatchQueue::Attribute::serial,
                                                   KorvanaSync::Queue::downloadQueue()))
{
}

void FullDownloadTask::perform()
{
    const URL localURL = downloadQueueItem_->localURL();
    URL downloadURL = localURL;
    const bool inPlace = regularFileSizeBelowRoot(dependencies_.rootDirectoryURL, localURL) > 0 &&
                         !file_manager::isThereNameConflictOnFileSystem(localURL);
    if (!inPlace) {
        std::string pattern = (dependencies_.temporaryDirectory / "download-XXXXXX").string();
        const int descriptor = ::mkostemp(pattern.data(), O_CLOEXEC); // owner-only
        if (descriptor < 0) {
            const auto error = SyncResolverError::from(FileSystemError::fromErrno(errno, dependencies_.temporaryDirectory));
            SyncLog::download()->warning("Cannot create a temporary file for {}: {}", localURL.string(),
                                         error.description());
            finish(std::unexpected(error));
            return;
        }
        ::close(descriptor);
        downloadURL = pattern;
    }
    SyncLog::download()->debug("Starting full download: tempURL {}, final destination {}", downloadURL.string(),
                               localURL.string());
    const bool temporary = !inPlace;
    // Written in place, the file is the process's own until the request ends:
    // the sync folder's watcher does not report the download back.
    auto own = inPlace ? std::make_shared<platform::OwnWriteRegistry::Scope>(localURL) : nullptr;
    std::weak_ptr<FullDownloadTask> weak = weak_from_this();
    auto request = dependencies_.syncAPICommunicator->downloadFile(
        remoteIdentifier().string(), downloadURL,
        [weak](const TransferProgress&) {
            if (auto self = weak.lock()) {
                self->markStarted();
                self->createContainerIfMissing();
            }
        },
        [self = shared_from_this(), downloadURL, temporary, own](common::Result<void, SyncAPIError> result) mutable {
            own.reset();
            self->currentRequest_.clear();
            if (result) {
                self->downloaded(downloadURL, temporary);
            } else {
                self->failed(downloadURL, temporary, result.error());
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

void FullDownloadTask::createContainerIfMissing()
{
    if (downloadQueueItem_->localFileContainer()) {
        return;
    }
    if (auto factoryDelegate = taskFactoryDelegate_.lock()) {
        if (auto made = factoryDelegate->createLocalFileContainer(*downloadQueueItem_); !made) {
            SyncLog::download()->debug("No local file for the download of {}: {}", remoteIdentifier().string(),
                                       made.error().description());
        }
    }
}

void FullDownloadTask::downloaded(const URL& downloadURL, bool temporary)
{
    markStarted();
    if (!temporary && downloadURL == downloadQueueItem_->localURL()) {
        finish({});
        return;
    }
    if (!temporary) {
        // Written in place, but the request has moved to another file since.
        finish(std::unexpected(SyncResolverError::unexpectedSituation("The local file moved during its download")));
        return;
    }
    createContainerIfMissing();
    appendQueue_->async([self = shared_from_this(), downloadURL] {
        const URL destination = self->downloadQueueItem_->localURL();
        // The bytes are hashed as they are copied: the tree stands for the
        // local file, which then need not be read back for it.
        std::optional<FileContentHashTreeBuilder> hashing;
        if (const std::uint64_t size = regularFileSize(downloadURL); size > 0) {
            if (auto builder = FileContentHashTreeBuilder::make(static_cast<std::int64_t>(size))) {
                hashing.emplace(std::move(*builder));
            }
        }
        auto copied = [&] {
            const platform::OwnWriteRegistry::Scope own(destination);
            return copyInPlace(downloadURL, self->dependencies_.rootDirectoryURL, destination, CopyMethod::kernelFirst,
                               &hashing);
        }();
        ::unlink(downloadURL.c_str());
        if (copied && hashing) {
            if (auto identifier = LocalItem::localIdentifier(destination)) {
                if (auto tree = hashing->finish(*identifier)) {
                    std::lock_guard lock(self->writtenTreeMutex_);
                    self->writtenTree_ = std::make_shared<const FileContentHashTree>(std::move(*tree));
                }
            }
        }
        hashing.reset();
        platform::DispatchQueue::main()->async([self, copied = std::move(copied), destination] {
            if (!copied) {
                SyncLog::download()->info("Full download to {} failed with error: {}", destination.string(),
                                          copied.error().description());
            }
            self->finish(copied);
        });
    });
}

std::shared_ptr<const FileContentHashTree> FullDownloadTask::writtenContentHashTree() const
{
    std::lock_guard lock(writtenTreeMutex_);
    return writtenTree_;
}

void FullDownloadTask::failed(const URL& downloadURL, bool temporary, const SyncAPIError& error)
{
    if (temporary) {
        ::unlink(downloadURL.c_str());
    }
    if (error.kind() == SyncAPIError::Kind::notFound) {
        removePlaceholderAfterNotFound();
    } else {
        createContainerIfMissing();
        markStarted();
    }
    // However the host words a cancelled request, a cancelled task reports `canceled`.
    const auto converted =
        currentRequest_.isCancelled() ? SyncResolverError::canceled() : SyncResolverError::from(error);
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

common::Result<void, SyncResolverError> FullDownloadTask::copyInPlace(const URL& source, const URL& rootDirectoryURL,
                                                                      const URL& destination, CopyMethod method,
                                                                      std::optional<FileContentHashTreeBuilder>* hashing)
{
    auto reading = openRegular(source, O_RDONLY);
    if (!reading) {
        return std::unexpected(reading.error());
    }
    Descriptor reader(*reading);
    // Reached from the root one folder at a time: a folder on the way that
    // became a link since the download began is refused, never followed.
    auto writing = PathBelowRoot::openRegularFile(rootDirectoryURL, destination, O_WRONLY);
    if (!writing) {
        return std::unexpected(SyncResolverError::from(writing.error()));
    }
    Descriptor writer(*writing);
    const bool hashed = hashing != nullptr && hashing->has_value();
    off_t offset = 0;
    // The kernel copies between the two files without passing the bytes
    // through this process (and may share the blocks). Where it cannot (other
    // file systems, older kernels), or where the bytes are hashed on the way,
    // they go through a buffer.
    bool byKernel = method == CopyMethod::kernelFirst && !hashed;
    while (byKernel) {
        off_t readOffset = offset;
        off_t writeOffset = offset;
        const auto count = ::copy_file_range(reader.get(), &readOffset, writer.get(), &writeOffset, copyChunkSize, 0);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) {
                byKernel = false;
                break;
            }
            return std::unexpected(SyncResolverError::from(FileSystemError::fromErrno(errno, destination)));
        }
        if (count == 0) {
            break;
        }
        offset += count;
    }
    if (!byKernel) {
        std::vector<char> chunk(copyChunkSize);
        // Writes the first `count` bytes of the chunk at `offset`; the errno of a failure, else 0.
        auto writeChunk = [&](std::size_t count) {
            std::size_t written = 0;
            while (written < count) {
                const auto result = ::pwrite(writer.get(), chunk.data() + written, count - written,
                                             offset + static_cast<off_t>(written));
                if (result < 0) {
                    if (errno == EINTR) {
                        continue;
                    }
                    return errno;
                }
                written += static_cast<std::size_t>(result);
            }
            return 0;
        };
        for (;;) {
            const auto count = ::pread(reader.get(), chunk.data(), chunk.size(), offset);
            if (count < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return std::unexpected(SyncResolverError::from(FileSystemError::fromErrno(errno, source)));
            }
            if (count == 0) {
                break;
            }
            const auto length = static_cast<std::size_t>(count);
            // The helpers hash the chunk where it lies while it is written;
            // it is read into again only once they are done with it.
            if (hashing != nullptr && hashing->has_value() &&
                !(*hashing)->lend(std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()), length))) {
                hashing->reset();
            }
            const int failure = writeChunk(length);
            if (hashing != nullptr && hashing->has_value()) {
                (*hashing)->waitForLent();
            }
            if (failure != 0) {
                return std::unexpected(SyncResolverError::from(FileSystemError::fromErrno(failure, destination)));
            }
            offset += count;
        }
    }
    reader.close();
    if (const int failure = writer.close(); failure != 0) {
        return std::unexpected(SyncResolverError::from(FileSystemError::fromErrno(failure, destination)));
    }
    return {};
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
