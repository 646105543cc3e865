#include <KorvanaSync/transfers/CreateItemUploadTask.h>

#include <KorvanaSync/core/SyncLog.h>
#include <KorvanaSync/core/UrlHelpers.h>
#include <KorvanaSync/local/DiskStatus.h>
#include <KorvanaSync/persistence/LocalFileContainer.h>
#include <KorvanaSync/persistence/PersistenceManager.h>
#include <KorvanaSync/remote/SyncAPICommunicatorWithLocalItems.h>
#include <KorvanaSync/transfers/UnfinishedUpload.h>
#include <KorvanaSync/transfers/UploadDescriptions.h>

#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string>
#include <utility>

namespace korvana::sync {

namespace {

/// The bytes the creation request carries: the whole file when it is small
/// (an unknown or negative size counts as small), none otherwise.
std::int64_t chunkSize(std::optional<std::int64_t> size)
{
    return size && *size > CreateItemUploadTask::smallFileLimit ? 0 : CreateItemUploadTask::smallFileLimit;
}

} // namespace

CreateItemUploadTask::CreateItemUploadTask(std::shared_ptr<PersistenceManager> persistenceManager,
                                           std::shared_ptr<UploadItem> uploadItem, URL rootDirectoryURL,
                                           std::weak_ptr<CreateItemUploadTaskDelegate> delegate,
                                           std::shared_ptr<SyncAPICommunicatorWithLocalItems> syncAPICommunicator)
    : UploadItemTask(std::move(uploadItem))
    , persistenceManager_(std::move(persistenceManager))
    , rootDirectoryURL_(std::move(rootDirectoryURL))
    , delegate_(std::move(delegate))
    , syncAPICommunicator_(std::move(syncAPICommunicator))
{
}

void CreateItemUploadTask::finish(UploadTaskDelegate::TaskResult result)
{
    if (auto delegate = delegate_.lock()) {
        delegate->uploadTaskFinished(shared_from_this(), uploadItem_, std::move(result));
    }
}

bool CreateItemUploadTask::isGoneFromItsFolder(const LocalItem& item, const URL& url)
{
    struct stat status {};
    if (::lstat(url.parent_path().c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        // The folder went (or the sync folder itself): the file may live on
        // elsewhere.
        return false;
    }
    if (::lstat(url.c_str(), &status) != 0) {
        return errno == ENOENT;
    }
    return std::to_string(status.st_ino) != item.identifier().string() || item.isAnotherItemAt(url);
}

void CreateItemUploadTask::removeItemMadeForUpload(SyncAPICommunicator& syncAPICommunicator, const URL& url,
                                                   const std::string& remoteIdentifier, Removal why,
                                                   std::function<void()> then)
{
    SyncLog::upload()->info("{}: the item {} made for it is removed",
                            url.string() + (why == Removal::fileGone ? " went while its creation was answered"
                                                                     : " could not be filled"),
                            remoteIdentifier);
    syncAPICommunicator.deleteItems(
        {remoteIdentifier}, [remoteIdentifier, then = std::move(then)](common::Result<void, SyncAPIError> deleted) {
            if (!deleted) {
                SyncLog::upload()->warning("Cannot remove the item {} made for an upload: {}", remoteIdentifier,
                                           deleted.error().description());
            }
            then();
        });
}

void CreateItemUploadTask::perform(const URL& forLocalFileURL)
{
    wasStarted_ = true;
    if (cancelled_) {
        finish(std::unexpected(SyncResolverError::canceled()));
        return;
    }
    const auto container = uploadItem_->localFileContainer();
    const LocalItem& item = container->item();
    const URL parentURL = forLocalFileURL.parent_path();
    const auto parentIdentifier = item.parentIdentifier();
    // One look at the folder gives both its time and whether it is still the recorded one.
    const auto parentStatus = DiskStatus::read(parentURL);
    const auto parentDate =
        parentStatus ? std::optional(parentStatus->modificationTime) : std::optional<common::Date>();
    if (!parentIdentifier || !parentDate || !url_helpers::relative(parentURL, rootDirectoryURL_)) {
        SyncLog::upload()->warning("Impossible to get modificationDate for {} OR its parent {}",
                                   forLocalFileURL.string(), parentURL.string());
        finish(std::unexpected(SyncResolverError::unexpectedSituation("parentModificationDate is nil")));
        return;
    }
    // Handed over by the queue when this call comes straight from its start,
    // which read both in one snapshot: nothing of this thread writes between
    // that read and this one, so reading them again could only see a write
    // of another thread that might as well have come just after it. Any
    // later call reads them afresh.
    std::optional<ParentAtStart> atStart;
    {
        std::lock_guard lock(placeMutex_);
        atStart = std::exchange(parentAtStart_, std::nullopt);
    }
    common::Result<std::optional<LocalItem>, SyncResolverError> parent = std::optional<LocalItem>();
    if (atStart && atStart->record) {
        parent = *atStart->record;
    } else if (!atStart) {
        parent = persistenceManager_->fetchLocalItem(*parentIdentifier);
    }
    // The folder may hold the number of a deleted item whose record is still
    // stored; that record's server item is not this folder.
    if (parent && *parent && !(*parent)->isRoot() && (*parent)->isAnotherItemAt(*parentStatus)) {
        SyncLog::upload()->info("Upload of {} waits: its folder is not recorded yet", forLocalFileURL.string());
        finish(std::unexpected(SyncResolverError::unfulfilledRequirement("Parent directory does not have a remoteID")));
        return;
    }
    auto parentRemoteIdentifier = atStart ? common::Result<std::optional<ItemIdentifier>, SyncResolverError>(
                                                atStart->remoteIdentifier)
                                          : persistenceManager_->fetchRemoteIdentifier(*parentIdentifier);
    if (!parentRemoteIdentifier) {
        finish(std::unexpected(parentRemoteIdentifier.error()));
        return;
    }
    if (!*parentRemoteIdentifier) {
        SyncLog::upload()->info("Upload aborted: the parent directory does not have a remoteID");
        finish(std::unexpected(SyncResolverError::unfulfilledRequirement("Parent directory does not have a remoteID")));
        return;
    }
    const auto size = item.size();
    if (!size || *size < 0) {
        SyncLog::upload()->warning("parentIdentifier and/or size are nil for a planed upload fileURL: {}",
                                   forLocalFileURL.string());
        finish(std::unexpected(SyncResolverError::unexpectedSituation("itemSize is nil")));
        return;
    }
    // Read from the file opened below the root, checked to be the recorded
    // one: never through a link that took its name or its folder's.
    auto source = UploadSourceFile::open(rootDirectoryURL_, forLocalFileURL, item.identifier().string());
    if (!source) {
        SyncLog::upload()->warning("Not uploading {}: {}", forLocalFileURL.string(), source.error().description());
        finish(std::unexpected(SyncResolverError::from(source.error())));
        return;
    }
    // A file too large for one request is created empty and filled block
    // by block: until then it carries the unfinished mark.
    const bool filledLater = chunkSize(size) == 0;
    auto upload = NewLocalItemUploadInfo::make(
        *source, static_cast<std::uint64_t>(chunkSize(size)), static_cast<std::uint64_t>(*size),
        LocalItemParentUploadInfo::pid((*parentRemoteIdentifier)->string(), *parentDate),
        filledLater ? unfinished_upload::markTime() : item.modificationTime());
    if (!upload) {
        finish(std::unexpected(SyncResolverError::from(upload.error())));
        return;
    }
    const std::int64_t sizeAtStart = *size;
    {
        std::lock_guard lock(placeMutex_);
        place_ = Place{(*parentRemoteIdentifier)->string(), forLocalFileURL.filename().string()};
    }
    // Not kept for `cancel()`: the answer tells whether the server made the
    // item, and a cancelled creation still has to know that.
    // The body is streamed from the opened file; the completion keeps it
    // open for as long as the request may (re)send it. The layers below copy
    // the completion several times on its way: the file's path goes shared,
    // not copied with its parts each time.
    (void)syncAPICommunicator_->uploadFile(
        *upload, container, SyncItemExistBehavior::override,
        [self = shared_from_this(), sizeAtStart, url = std::make_shared<const URL>(forLocalFileURL),
         keptOpen = *source](common::Result<SyncAPICommunicator::ItemPointer, SyncResolverError> result) {
            if (self->cancelled_) {
                auto reportCancel = [self] { self->finish(std::unexpected(SyncResolverError::canceled())); };
                if (result && isGoneFromItsFolder(self->uploadItem_->localFileContainer()->item(), *url)) {
                    removeItemMadeForUpload(*self->syncAPICommunicator_, *url, (*result)->remoteIdentifier(),
                                            Removal::fileGone, std::move(reportCancel));
                } else {
                    reportCancel();
                }
                return;
            }
            if (!result) {
                self->finish(std::unexpected(result.error()));
                return;
            }
            // The size is read again: a file that grew past the small-file
            // limit while the request ran is filled block by block.
            const auto sizeNow = self->uploadItem_->localFileContainer()->item().size();
            if (sizeAtStart > chunkSize(sizeNow)) {
                if (auto delegate = self->delegate_.lock()) {
                    delegate->uploadShouldContinueWithPartialUpload(self, self->uploadItem_, *result);
                }
                return;
            }
            self->finish(ItemIdentifier((*result)->remoteIdentifier()));
        });
}

std::optional<CreateItemUploadTask::Place> CreateItemUploadTask::place() const
{
    std::lock_guard lock(placeMutex_);
    return place_;
}

void CreateItemUploadTask::useParentReadAtStart(std::optional<ParentAtStart> parent)
{
    std::lock_guard lock(placeMutex_);
    parentAtStart_ = std::move(parent);
}

void CreateItemUploadTask::cancel()
{
    cancelled_ = true;
}

} // namespace korvana::sync
