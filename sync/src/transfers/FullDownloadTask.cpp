#include <KorvanaSync/transfers/FullDownloadTask.h>

#include <KorvanaSync/core/FileManagerExtensions.h>
#include <KorvanaSync/core/FileSystemError.h>
#include <KorvanaSync/core/KorvanaSync.h>
#include <KorvanaSync/core/PathBelowRoot.h>
#include <KorvanaSync/core/SyncLog.h>
#include <KorvanaSync/core/SyncTaskDelegate.h>
#include <KorvanaSync/hashes/HashArithmetic.h>
#include <KorvanaSync/local/LocalItem.h>
#include <KorvanaSync/persistence/LocalFileContainer.h>
#include <KorvanaSync/persistence/PersistenceManager.h>
#include <KorvanaSync/remote/SyncAPICommunicator.h>
#include <KorvanaSync/transfers/DownloadTemporary.h>

#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/OpenedFilePath.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
    SyncLog::download()->debug("Starting full download: tempURL {}, final destination {}",
                               temporary_->url().string(), localURL.string());
    std::weak_ptr<FullDownloadTask> weak = weak_from_this();
    // Written through the temporary's descriptor: no folder is walked again
    // while the body arrives.
    auto request = dependencies_.syncAPICommunicator->downloadFile(
        remoteIdentifier().string(), platform::openedFilePath(temporary_->descriptor()),
        [weak](const TransferProgress&) {
            if (auto self = weak.lock()) {
                self->markStarted();
            }
        },
        [self = shared_from_this()](common::Result<void, SyncAPIError> result) mutable {
            self->currentRequest_.clear();
            if (result) {
                self->downloaded();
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
    // The bytes have all arrived: a cancel that came meanwhile finds the
    // download complete.
    {
        std::lock_guard lock(builtMutex_);
        built_ = temporary_;
    }
    finish({});
}

std::shared_ptr<DownloadTemporary> FullDownloadTask::builtFile() const
{
    std::lock_guard lock(builtMutex_);
    return built_;
}

void FullDownloadTask::failed(const SyncAPIError& error)
{
    const bool cancelled = currentRequest_.isCancelled() || error.kind() == SyncAPIError::Kind::canceled;
    // A body that could not be written for want of room is the local disk's
    // fault, whatever words the transfer found for it.
    const std::int64_t expected = downloadQueueItem_->apiItem()->size().value_or(0);
    const bool full = !cancelled && error.kind() != SyncAPIError::Kind::notFound &&
                      lacksSpace(temporary_->descriptor(), expected - std::max<std::int64_t>(temporary_->size(), 0));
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
