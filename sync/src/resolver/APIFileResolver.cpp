#include <KorvanaSync/resolver/APIFileResolver.h>

#include "persistence/ContentTreeReading.h"

#include <KorvanaSync/core/ConflictSuffix.h>
#include <KorvanaSync/core/KorvanaSync.h>
#include <KorvanaSync/core/PathBelowRoot.h>
#include <KorvanaSync/core/PathSafety.h>
#include <KorvanaSync/core/SyncDifference.h>
#include <KorvanaSync/core/SyncLog.h>
#include <KorvanaSync/core/SyncTaskDelegate.h>
#include <KorvanaSync/local/LocalItem.h>
#include <KorvanaSync/local/LocalItemIgnoreDecider.h>
#include <KorvanaSync/persistence/LocalFileContainer.h>
#include <KorvanaSync/persistence/PersistenceBatch.h>
#include <KorvanaSync/persistence/PersistenceManager.h>
#include <KorvanaSync/persistence/RemoteFileContainer.h>
#include <KorvanaSync/remote/SyncAPICommunicatorWithLocalItems.h>
#include <KorvanaSync/resolver/ConflictCopyTask.h>
#include <KorvanaSync/resolver/ListedLevelRecords.h>
#include <KorvanaSync/resolver/SyncActionReverterTask.h>
#include <KorvanaSync/resolver/SyncUpdateActionDirection.h>
#include <KorvanaSync/resolver/SyncUpdateActionLocallyTask.h>
#include <KorvanaSync/resolver/SyncUpdateActionRemotelyTask.h>
#include <KorvanaSync/status/ItemSyncStatusObserverable.h>
#include <KorvanaSync/status/SyncErrorGatherable.h>
#include <KorvanaSync/transfers/Downloader.h>
#include <KorvanaSync/transfers/OnceCompletion.h>
#include <KorvanaSync/transfers/UnfinishedUpload.h>
#include <KorvanaSync/transfers/Uploader.h>

#include <KorvanaPlatform/DispatchQueue.h>

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace korvana::sync {

namespace {

/// Whether the file system says the user may not write at `url` (read-only
/// mode bits, a read-only mount, an immutable file). A location that cannot
/// be asked about (nothing there yet) does not count as read-only.
bool isKnownToBeReadOnly(const std::filesystem::path& url)
{
    if (::faccessat(AT_FDCWD, url.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0) {
        return false;
    }
    return errno == EACCES || errno == EROFS || errno == EPERM || errno == ETXTBSY;
}

std::optional<ItemIdentifier> identifierOnDisk(const std::filesystem::path& url)
{
    return LocalItem::identifierIfPresent(url);
}

} // namespace

common::Result<std::shared_ptr<APIFileResolver>, SyncResolverError> APIFileResolver::make(
    const APIItemResolverDependencies& fromAPI, std::shared_ptr<LocalItemIgnoreDecider> localItemIgnoreDecider,
    SyncDependencies syncDependencies, std::shared_ptr<SelectiveSyncHandlerInternal> selectiveSyncHandler,
    SyncContext syncContext, std::weak_ptr<SyncTaskDelegate> syncTaskDelegate,
    std::weak_ptr<SyncStatusDelegate> syncStatusDelegate)
{
    // Downloads and renames act at the local URL: it must be a usable name
    // strictly below the root, whoever worked it out.
    if (!isStrictlyBelow(fromAPI.localURL, fromAPI.rootDirectoryURL) ||
        !item_resolver::isUsableServerName(normalizedFileName(fromAPI.localURL))) {
        return std::unexpected(SyncResolverError::unexpectedSituation(
            "The local place of a listed file is not below the sync root: " + fromAPI.localURL.string()));
    }
    auto resolver = std::make_shared<APIFileResolver>(
        PrivateTag{}, fromAPI, std::move(localItemIgnoreDecider), std::move(syncDependencies),
        std::move(selectiveSyncHandler), syncContext, std::move(syncTaskDelegate), std::move(syncStatusDelegate));

    PersistenceManager& persistence = *resolver->syncDependencies_.persistenceManager;
    // The level's records, when it read them, answer as these reads would.
    ListedLevelRecords* const records = fromAPI.levelRecords.get();
    const std::string& remoteIdentifier = fromAPI.syncRemoteItemWithHash->remoteIdentifier();
    // Inside the level's batch, a stored file's hashes are read once it is
    // known that the resolution compares them (see below); nothing is
    // written in between, so they are read as they would have been now.
    bool hashesLeftOut = false;
    common::Result<RemoteContainer, SyncResolverError> remote = RemoteContainer();
    if (records == nullptr) {
        remote = persistence.fetchRemoteFileContainer(ItemIdentifier(remoteIdentifier));
    } else if (auto known = records->knownRemoteItem(remoteIdentifier);
               known && *known && (*known)->type() == ItemType::file) {
        auto container = std::make_shared<RemoteFileContainer>(std::move(**known), nullptr, nullptr);
        container->markReadFromStore();
        remote = std::move(container);
        hashesLeftOut = true;
    } else {
        remote = records->remoteFileContainer(remoteIdentifier);
    }
    if (!remote) {
        return std::unexpected(std::move(remote).error());
    }
    FileContainer local;
    bool foundOnDisk = false;
    if (*remote) {
        // A server item the caller has just found no local record linked to
        // (see `hasLinkedLocalItem`) has none: only a linked one is read,
        // with its hashes.
        const bool knownUnlinked = fromAPI.hasLinkedLocalItem == false;
        auto linked = knownUnlinked       ? common::Result<FileContainer, SyncResolverError>(FileContainer())
                      : records != nullptr ? records->localFileContainerLinkedTo((*remote)->item())
                                           : persistence.fetchLocalFileContainer((*remote)->item());
        if (!linked) {
            return std::unexpected(std::move(linked).error());
        }
        local = std::move(*linked);
    }
    if (!local) {
        auto onDisk = identifierOnDisk(fromAPI.localURL);
        if (onDisk) {
            auto stored = records != nullptr ? records->localFileContainer(
                                                   *onDisk, fromAPI.syncRemoteItemWithHash->parentRemoteIdentifier())
                                             : persistence.fetchLocalFileContainer(*onDisk);
            if (!stored) {
                return std::unexpected(std::move(stored).error());
            }
            local = std::move(*stored);
        }
        foundOnDisk = onDisk.has_value();
        // The resolution goes on from this answer rather than asking again.
        resolver->identifierFoundByMake_ = std::move(onDisk);
    }
    if (hashesLeftOut && (local || foundOnDisk)) {
        // A stored file with neither a local record nor anything in its
        // place is downloaded (or left to the download under way) without a
        // look at its hashes: `resolve` takes the answer found here. Any
        // other resolution compares them.
        auto withHashes = persistence.fetchRemoteFileContainerOf((*remote)->item());
        if (!withHashes) {
            return std::unexpected(std::move(withHashes).error());
        }
        remote = std::move(withHashes);
    }
    if (records != nullptr && records->knowsNoNonReadableItem()) {
        resolver->noNonReadableItemAt_ = currentBatchMark(persistence);
    }
    resolver->remoteFile_ = std::move(*remote);
    resolver->localFile_ = std::move(local);
    return resolver;
}

APIFileResolver::APIFileResolver(PrivateTag, const APIItemResolverDependencies& fromAPI,
                                 std::shared_ptr<LocalItemIgnoreDecider> localItemIgnoreDecider,
                                 SyncDependencies syncDependencies,
                                 std::shared_ptr<SelectiveSyncHandlerInternal> selectiveSyncHandler,
                                 SyncContext syncContext, std::weak_ptr<SyncTaskDelegate> syncTaskDelegate,
                                 std::weak_ptr<SyncStatusDelegate> syncStatusDelegate)
    : localURL_(normalizedPath(fromAPI.localURL))
    , rootDirectoryURL_(fromAPI.rootDirectoryURL)
    , folderWalks_(fromAPI.folderWalks)
    , context_(syncContext)
    , syncDependencies_(std::move(syncDependencies))
    , selectiveSyncHandler_(std::move(selectiveSyncHandler))
    , localItemIgnoreDecider_(std::move(localItemIgnoreDecider))
    , syncTaskDelegate_(std::move(syncTaskDelegate))
    , syncStatusDelegate_(std::move(syncStatusDelegate))
{
}

APIFileResolver::~APIFileResolver() = default;

std::shared_ptr<platform::DispatchQueue> APIFileResolver::processingQueue()
{
    std::lock_guard lock(mutex_);
    if (!processingQueue_) {
        processingQueue_ = platform::DispatchQueue::create("APIFileResolver", platform::DispatchQueue::Attribute::serial,
                                                           KorvanaSync::Queue::syncLoopQueue());
    }
    return processingQueue_;
}

// ------------------------------------------------------------ entry gate

void APIFileResolver::resolve(std::shared_ptr<const SyncAPIItemWithHash> apiItem, Completion completion)
{
    // Every path below ends in this one completion; a second call is dropped.
    auto once = std::make_shared<OnceCompletion<Result>>(std::move(completion));
    const Completion done = [once, apiItem](Result result) {
        if (!(*once)(std::move(result))) {
            SyncLog::sync()->error("Ignoring a second completion of the file resolution of {}", apiItem->path());
        }
    };
    if (isCanceled_.load()) {
        done(std::unexpected(SyncResolverError::canceled()));
        return;
    }

    const std::optional<ItemIdentifier> parentIdentifier = identifierOnDisk(localURL_.parent_path());
    if (!parentIdentifier) {
        SyncLog::syncDecision()->info("Parent was not found on file system for {}. Skipping it for now, will try "
                                      "again next loop",
                                      localURL_.string());
        done({});
        return;
    }
    PersistenceManager& persistence = *syncDependencies_.persistenceManager;
    // Every folder between the root and the file must be a real folder: a
    // symbolic link there leads out of the sync folder, and the file is never
    // read, adopted or downloaded through it. The files of one listed folder
    // share the walk while that folder is still the one walked to.
    if (auto refused = folderWalks_ ? folderWalks_->refusal(rootDirectoryURL_, localURL_, *parentIdentifier)
                                    : ListedFolderWalks::walkRefusal(rootDirectoryURL_, localURL_)) {
        item_resolver::recordRefusedItem(*apiItem, SyncResolverError::from(*refused), persistence);
        done({});
        return;
    }
    const bool isIncluded = item_resolver::selectiveSyncSubscription(*apiItem, ItemType::file,
                                                                     *selectiveSyncHandler_, rootDirectoryURL_)
                                .has_value();
    // The file's identity as `make` found it when it looked, else as found now.
    std::optional<ItemIdentifier> localIdentifier;
    if (auto found = std::exchange(identifierFoundByMake_, std::nullopt)) {
        localIdentifier = std::move(*found);
    } else {
        localIdentifier = identifierOnDisk(localURL_);
    }
    if (!apiItem->readable() || (!localIdentifier && !isIncluded) || !apiItem->writable()) {
        item_resolver::createAndPersistNonReadableItem(*apiItem, isIncluded, localIdentifier, persistence);
        done({});
        return;
    }
    // Removing a record the level's records know is not there removes
    // nothing: no look for it, while the batch has written nothing since.
    if (const auto absentAt = std::exchange(noNonReadableItemAt_, std::nullopt);
        !absentAt || currentBatchMark(persistence) != absentAt) {
        (void)persistence.deleteNonReadableItem(ItemIdentifier(apiItem->remoteIdentifier()), true);
    }

    const auto& communicator = *syncDependencies_.syncAPICommunicator;
    std::optional<ItemIdentifier> linkedIdentifier;
    {
        std::lock_guard lock(mutex_);
        if (localFile_) {
            linkedIdentifier = localFile_->item().identifier();
        }
    }
    if (communicator.hasOngoingRequest(localIdentifier.value_or(ItemIdentifier("0"))) ||
        communicator.hasOngoingRequest(ItemIdentifier(apiItem->remoteIdentifier())) ||
        (linkedIdentifier && communicator.hasOngoingRequest(*linkedIdentifier))) {
        SyncLog::syncDecision()->info("On going request for file {}. Skipping resolution for now...",
                                      localURL_.string());
        done({});
        return;
    }
    // A file this device is creating there, answered by the server but not
    // recorded yet: it is no new file of the server's, and its local file may
    // already have another name.
    if (apiItem->parentRemoteIdentifier() && syncDependencies_.uploader &&
        syncDependencies_.uploader->isCreating(*apiItem->parentRemoteIdentifier(), apiItem->name())) {
        SyncLog::syncDecision()->info("An upload of this device is creating {}. Skipping resolution for now...",
                                      localURL_.string());
        done({});
        return;
    }
    takeAction(apiItem, localIdentifier.has_value(), isIncluded, done);
}

void APIFileResolver::cancel()
{
    isCanceled_.store(true);
    RemoteContainer remote;
    std::shared_ptr<common::Cancelable> task;
    {
        std::lock_guard lock(mutex_);
        remote = remoteFile_;
        task = currentTask_;
    }
    if (remote) {
        syncDependencies_.downloader->cancelDownload(remote->item().identifier());
    }
    if (task) {
        task->cancel();
    }
}

void APIFileResolver::setCurrentTask(std::shared_ptr<common::Cancelable> task)
{
    {
        std::lock_guard lock(mutex_);
        currentTask_ = task;
    }
    if (isCanceled_.load() && task) {
        task->cancel();
    }
}

// ------------------------------------------------------- record situations

void APIFileResolver::takeAction(const APIItem& apiItem, bool isOnDisk, bool isIncluded,
                                 const Completion& completion)
{
    FileContainer local;
    RemoteContainer remote;
    {
        std::lock_guard lock(mutex_);
        local = localFile_;
        remote = remoteFile_;
    }
    Step step;
    if (!local) {
        if (!remote && isOnDisk) {
            step = handleAlreadyExistingItems(apiItem, completion);
        } else if (!remote) {
            SyncLog::syncDecision()->debug("Noting stored in DB (local or remote) for {}. Starting download...",
                                           apiItem->path());
            step = downloadItem(apiItem, isIncluded, completion);
        } else if (isOnDisk && syncDependencies_.downloader->isItemDownloading(localURL_)) {
            // The file in its place without a record is the one the download
            // under way brings, before the download has recorded it. Adopted
            // now, with the waiting download read before it ended, the file
            // would be fetched again once it has arrived. The download
            // records it; a later loop compares it.
            SyncLog::syncDecision()->info("{} is being downloaded. Skipping resolution for now...",
                                          localURL_.string());
            completion({});
        } else if (isOnDisk) {
            SyncLog::syncDecision()->debug("Item still exists locally. It will be re-added in the DB");
            recreateLocalRecord(apiItem, remote, completion);
        } else {
            step = downloadItem(apiItem, isIncluded, completion);
        }
    } else if (!remote) {
        step = linkToNewRemoteRecord(apiItem, local, completion);
    } else if (local->item().isMarkedForDeletion()) {
        item_resolver::deleteRemoteItem(remote, local, syncDependencies_.syncAPICommunicator,
                                        syncDependencies_.persistenceManager,
                                        [completion](item_resolver::Result<DirectoryBrowseAction> deleted) {
                                            if (!deleted) {
                                                completion(std::unexpected(std::move(deleted).error()));
                                                return;
                                            }
                                            completion({});
                                        });
    } else {
        step = performActionsAndPersistExistingContainers(apiItem, local, remote, ConflictCopySpecialCase::none(),
                                                          completion);
    }
    if (!step) {
        SyncLog::sync()->info("Error caught while resolving {} - {}", apiItem->path(), step.error().description());
        completion(std::unexpected(std::move(step).error()));
    }
}

APIFileResolver::Step APIFileResolver::handleAlreadyExistingItems(const APIItem& apiItem,
                                                                  const Completion& completion)
{
    SyncLog::syncFlow()->info("Noting stored in DB (local or remote) for {} but found file locally. Triggering the "
                              "diff check...",
                              apiItem->path());
    // The file's state is taken now. A small file is read and recorded at
    // once, on this thread: inside the level's run of files, a folder of
    // them shares one write transaction and needs no hop to another queue.
    // A larger one is read on the resolver's queue, outside any transaction:
    // it would hold every other write back meanwhile.
    PersistenceManager& persistence = *syncDependencies_.persistenceManager;
    auto local =
        LocalFileContainer::make(localURL_, LocalContainerRemoteInfo{}, rootDirectoryURL_, persistence, false);
    if (!local) {
        completion(std::unexpected(std::move(local).error()));
        return {};
    }
    if ((*local)->item().size().value_or(0) <= adoptedAtOnceBytes) {
        adoptFoundFile(apiItem, std::move(*local), completion, false);
        return {};
    }
    processingQueue()->async([self = shared_from_this(), apiItem, completion, local = std::move(*local)] {
        self->adoptFoundFile(apiItem, local, completion, true);
    });
    return {};
}

void APIFileResolver::adoptFoundFile(const APIItem& apiItem, const FileContainer& local,
                                     const Completion& completion, bool answerOnMain)
{
    // Off the main queue, every answer goes back there.
    auto answer = [answerOnMain](std::function<void()> then) {
        if (answerOnMain) {
            platform::DispatchQueue::main()->async(std::move(then));
        } else {
            then();
        }
    };
    auto fail = [&](SyncResolverError error) {
        answer([completion, error = std::move(error)] { completion(std::unexpected(error)); });
    };
    PersistenceManager& persistence = *syncDependencies_.persistenceManager;
    // Read after the file's state was taken.
    const ItemIdentifier identifier = local->item().identifier();
    auto tree = persistence_detail::computeContentHashTree(persistence, identifier, localURL_);
    if (!tree) {
        fail(std::move(tree).error());
        return;
    }
    auto remote = RemoteFileContainer::make(*apiItem, PendingTransfer::none);
    if (!remote) {
        fail(std::move(remote).error());
        return;
    }
    local->item().setRemoteIdentifier((*remote)->item().identifier());
    // The content tree, the file's record and its link to the listed item
    // in one transaction (the open one, when there is one); the link is only
    // stored with the tree.
    common::Result<void, SyncResolverError> stored;
    const auto committed = performBatch(persistence, [&] {
        auto top = LocalFileContainer::storeContentHashTree(persistence, identifier, *tree);
        if (!top) {
            stored = std::unexpected(std::move(top).error());
            return;
        }
        local->setTopLevelContentHash(std::move(*top));
        stored = persistence.persist(local.get(), remote->get(), true);
    });
    if (!committed || !stored) {
        fail(!committed ? committed.error() : stored.error());
        return;
    }
    answer([self = shared_from_this(), apiItem, completion, local, remote = std::move(*remote)] {
        {
            std::lock_guard lock(self->mutex_);
            self->localFile_ = local;
        }
        const bool isUploading = self->syncDependencies_.uploader->isUploading(local->item().identifier());
        auto step = self->performActionsAndPersistExistingContainers(
            apiItem, local, remote, ConflictCopySpecialCase::newRemoteContainer(isUploading, apiItem), completion);
        if (!step) {
            completion(std::unexpected(std::move(step).error()));
        }
    });
}

APIFileResolver::Step APIFileResolver::downloadItem(const APIItem& apiItem, bool isIncluded,
                                                    const Completion& completion)
{
    // The answer the resolution took on this thread a moment ago.
    if (isIncluded) {
        if (auto queued = triggerDownloadAndPersist(apiItem); !queued) {
            return queued;
        }
    }
    // The download queue finishes and records the file on its own.
    completion({});
    return {};
}

void APIFileResolver::recreateLocalRecord(const APIItem& apiItem, const RemoteContainer& remote,
                                          const Completion& completion)
{
    item_resolver::recreateLocalPesistableContainer(
        localURL_, rootDirectoryURL_, processingQueue(), remote, syncDependencies_.persistenceManager,
        [self = shared_from_this(), apiItem, remote,
         completion](item_resolver::Result<std::shared_ptr<LocalPersistableContainer>> recreated) {
            if (!recreated) {
                completion(std::unexpected(std::move(recreated).error()));
                return;
            }
            auto local = std::dynamic_pointer_cast<LocalFileContainer>(*recreated);
            if (!local) {
                completion(std::unexpected(
                    SyncResolverError::unexpectedSituation("A listed file lies as a directory on disk")));
                return;
            }
            auto step = self->performActionsAndPersistExistingContainers(apiItem, local, remote,
                                                                         ConflictCopySpecialCase::none(), completion);
            if (!step) {
                auto stored = self->syncDependencies_.persistenceManager->persist(local.get(), remote.get(), true);
                completion(std::unexpected(stored ? std::move(step).error() : std::move(stored).error()));
            }
        });
}

APIFileResolver::Step APIFileResolver::linkToNewRemoteRecord(const APIItem& apiItem, const FileContainer& local,
                                                             const Completion& completion)
{
    PersistenceManager& persistence = *syncDependencies_.persistenceManager;
    const ItemIdentifier& localIdentifier = local->item().identifier();
    const bool isUploading = syncDependencies_.uploader->isUploading(localIdentifier);
    PendingTransfer pendingTransfer = PendingTransfer::none;
    if (isUploading) {
        pendingTransfer = PendingTransfer::upload;
    } else if (syncDependencies_.downloader->isItemDownloading(localURL_)) {
        pendingTransfer = PendingTransfer::download;
    } else {
        auto fromErrors = pendingTransferFromItemError(localIdentifier);
        if (!fromErrors) {
            return std::unexpected(std::move(fromErrors).error());
        }
        pendingTransfer = *fromErrors;
    }
    auto created = RemoteFileContainer::make(*apiItem, pendingTransfer);
    if (!created) {
        return std::unexpected(std::move(created).error());
    }
    RemoteContainer remote = std::move(*created);
    ConflictCopySpecialCase specialCase = ConflictCopySpecialCase::newRemoteContainer(isUploading, apiItem);

    if (const std::optional<ItemIdentifier> oldRemoteIdentifier = local->item().remoteIdentifier()) {
        auto siblings = item_resolver::siblingAPIItemsWithSameName(*apiItem, persistence);
        if (!siblings) {
            return std::unexpected(std::move(siblings).error());
        }
        if (!siblings->empty()) {
            if (item_resolver::selectiveSyncSubscription(*apiItem, ItemType::file, *selectiveSyncHandler_,
                                                         rootDirectoryURL_)) {
                return std::unexpected(SyncResolverError::anotherItemWithSameNameOnFileSystem(localURL_));
            }
            item_resolver::createAndPersistNonReadableItem(*apiItem, false, localIdentifier, persistence);
            completion({});
            return {};
        }
        SyncLog::syncDecision()->info("Found localItem {} without remoteItem but with a stored remoteIdentifier. "
                                      "Updating its remoteItem to {}",
                                      local->item().debugDescription(), apiItem->description());
        auto old = persistence.fetchRemoteFileContainer(*oldRemoteIdentifier);
        if (!old) {
            return std::unexpected(std::move(old).error());
        }
        if (*old) {
            if (auto taken = remote->updateContentHash(**old); !taken) {
                return taken;
            }
            remote->setPendingTransfer((*old)->item().pendingTransfer());
            specialCase = ConflictCopySpecialCase::none();
        }
        if (auto deleted = persistence.deleteRemoteItem(*oldRemoteIdentifier, true, false); !deleted) {
            return deleted;
        }
    }
    local->item().setRemoteIdentifier(remote->item().identifier());
    SyncLog::syncDecision()->info("Linking {} to remoteItem {}. Conflict copy special case {}:",
                                  local->item().debugDescription(), remote->item().identifier().string(),
                                  specialCase.description());
    {
        std::lock_guard lock(mutex_);
        remoteFile_ = remote;
    }
    const auto store = syncDependencies_.persistenceManager;
    return performActionsAndPersistExistingContainers(
        apiItem, local, remote, specialCase, [store, local, remote, completion](Result result) {
            // The pair is stored whatever the choice did; a failing write
            // leaves it for the next loop.
            (void)store->persist(local.get(), remote.get(), true);
            completion(std::move(result));
        });
}

common::Result<PendingTransfer, SyncResolverError> APIFileResolver::pendingTransferFromItemError(
    const ItemIdentifier& forLocalIdentifier) const
{
    const auto taskDelegate = syncTaskDelegate_.lock();
    if (!taskDelegate) {
        return std::unexpected(
            SyncResolverError::unfulfilledRequirement("Cannot determine pendingTransfer without a syncTaskDelegate"));
    }
    bool hasDownloadError = false;
    if (const auto gatherer = taskDelegate->syncErrorGatherer()) {
        for (const auto& error : gatherer->allErrors()) {
            if (error.localIdentifierString() != forLocalIdentifier.string()) {
                continue;
            }
            if (error.syncErrorCategory() == SyncErrorCategory::upload) {
                return PendingTransfer::upload;
            }
            hasDownloadError = hasDownloadError || error.syncErrorCategory() == SyncErrorCategory::download;
        }
    }
    return hasDownloadError ? PendingTransfer::download : PendingTransfer::none;
}

// ---------------------------------------------------- choice for a linked pair

APIFileResolver::Step APIFileResolver::performActionsAndPersistExistingContainers(
    const APIItem& apiItem, const FileContainer& local, const RemoteContainer& remote,
    const ConflictCopySpecialCase& conflictCopySpecialCase, const Completion& completion)
{
    if (isCanceled_.load()) {
        completion(std::unexpected(SyncResolverError::canceled()));
        return {};
    }
    PendingTransfer pendingTransfer = remote->item().pendingTransfer();
    if (pendingTransfer == PendingTransfer::upload && syncDependencies_.uploader &&
        syncDependencies_.uploader->isUploading(local->item().identifier())) {
        // The listing may already show what this upload sent, while the
        // stored records still hold the version before it: judged now, the
        // device's own upload would look like another device's change. The
        // upload checks the server's version itself before it sends, and
        // its end updates the records for the next run.
        SyncLog::syncDecision()->debug("Leaving {} to its upload under way", local->item().rootRelativePath());
        completion({});
        return {};
    }
    if (auto taken = takeOwnChangesFromServer(*apiItem, local, remote); !taken) {
        return taken;
    }
    pendingTransfer = remote->item().pendingTransfer();
    // A waiting transfer is restarted only while one side still holds the
    // version it was made from; when both sides changed meanwhile, both
    // versions are compared below (and each kept) instead of one being
    // written over the other.
    bool serverChanged = false;
    // This device's own upload cut short: what the server holds is its part
    // of this device's version, and the upload goes on.
    const bool ownUnfinishedUpload =
        pendingTransfer == PendingTransfer::upload && unfinished_upload::isMarked(*apiItem);
    if (pendingTransfer != PendingTransfer::none && !ownUnfinishedUpload) {
        auto changed = differencesBetween(*apiItem, *remote, false);
        serverChanged = changed && changed->contains(SyncDifference::contentHash);
    }
    // An upload waits over the server's version it was made from.
    const bool serverChangedUnderUpload = pendingTransfer == PendingTransfer::upload && serverChanged;
    if (serverChangedUnderUpload) {
        SyncLog::syncDecision()->info("The server's version of {} changed while its upload waited",
                                      local->item().rootRelativePath());
    }
    // A download left waiting by a failed try was to replace the local
    // version it was queued over. An edit made since is on no server: its
    // upload is refused while the download waits, and a restart would write
    // over it. The mark goes, so that the edit is compared like any other.
    // While the server's version is still the stored one, the download is
    // of that very version (a new file over its empty placeholder, a
    // block-wise download cut short), and what differs locally is what it
    // is to replace: it is restarted.
    if (pendingTransfer == PendingTransfer::download && serverChanged &&
        !localHoldsStoredRemoteContent(*local, *remote)) {
        SyncLog::syncDecision()->info("{} changed locally while its download waited",
                                      local->item().rootRelativePath());
        if (auto cleared = syncDependencies_.persistenceManager->updatePendingTransfer(PendingTransfer::none,
                                                                                       remote->item().identifier());
            !cleared) {
            return std::unexpected(std::move(cleared).error());
        }
        remote->setPendingTransfer(PendingTransfer::none);
        pendingTransfer = PendingTransfer::none;
    }
    if (pendingTransfer != PendingTransfer::none && !serverChangedUnderUpload) {
        SyncLog::syncDecision()->debug("Restarting {} for item {}", toStoredString(pendingTransfer),
                                       local->item().rootRelativePath());
        if (pendingTransfer == PendingTransfer::upload) {
            triggerUploadAndPersist(local);
        } else if (auto queued = triggerDownloadAndPersist(apiItem); !queued) {
            return queued;
        }
        completion({});
        return {};
    }

    PersistenceManager& persistence = *syncDependencies_.persistenceManager;
    auto localDifferences = differencesBetween(*local, *remote, persistence, false);
    if (!localDifferences) {
        return std::unexpected(std::move(localDifferences).error());
    }
    auto apiDifferences = differencesBetween(*apiItem, *remote, false);
    if (!apiDifferences) {
        return std::unexpected(std::move(apiDifferences).error());
    }

    if (!apiDifferences->empty() && !apiItemWasRefreshed_.load()) {
        item_resolver::refreshAPIItem(
            *apiItem, *syncDependencies_.syncAPICommunicator, syncDependencies_.persistenceManager,
            [self = shared_from_this(), local, remote, conflictCopySpecialCase,
             completion](item_resolver::Result<APIItem> fresh) {
                if (!fresh) {
                    completion(std::unexpected(std::move(fresh).error()));
                    return;
                }
                self->apiItemWasRefreshed_.store(true);
                auto step = self->performActionsAndPersistExistingContainers(*fresh, local, remote,
                                                                             conflictCopySpecialCase, completion);
                if (!step) {
                    completion(std::unexpected(std::move(step).error()));
                }
            });
        return {};
    }

    if (shouldTriggerConflictCopy(context_, *apiDifferences, localDifferences->differences,
                                  conflictCopySpecialCase)) {
        // Whether the file is ignored decides only whether a copy is made:
        // the question is asked for the files that may get one alone.
        const bool isIgnored = localItemIgnoreDecider_->shouldIgnoreItem(localURL_, false, false);
        auto writable = isParentWritable(apiItem, remote);
        if (!writable) {
            return std::unexpected(std::move(writable).error());
        }
        if (*writable && !isIgnored) {
            // The copy renames the file on disk and cuts its record loose.
            // Inside a write batch the record would wait for the batch's
            // commit while the rename is there at once: the listener and the
            // second step would find the synced file under another name and
            // take it for the user's move, renaming the server's version to
            // the copy's name, where the copy's upload then replaces it. So
            // the copy is made once the batch has been committed.
            auto copy = [self = shared_from_this(), local, apiItem, completion] {
                SyncLog::conflictCopy()->info("Creating conflict copy for {}", apiItem->path());
                ConflictCopyTask task(conflict_suffix::current(), self->rootDirectoryURL_,
                                      self->syncDependencies_.uploader, self->syncDependencies_.downloader,
                                      self->syncDependencies_.persistenceManager);
                if (auto copied = task.perform(local, apiItem); !copied) {
                    SyncLog::sync()->info("Error caught while resolving {} - {}", apiItem->path(),
                                          copied.error().description());
                    completion(std::unexpected(std::move(copied).error()));
                    return;
                }
                completion({});
            };
            performAfterBatch(persistence, std::move(copy));
            return {};
        }
    }

    const bool hasSyncError = persistence.isTherePropagatedError(local->item().identifier()).value_or(false);
    const SyncUpdateActionDirection direction(*apiDifferences, localDifferences->differences, ItemType::file,
                                              hasSyncError);
    switch (direction.kind()) {
    case SyncUpdateActionDirection::Kind::none:
        item_resolver::cleanupOutdatedMetaHashForSyncedItem(*local, *remote, persistence);
        updateItemSyncStatusToSynced(local->item());
        completion({});
        return {};
    case SyncUpdateActionDirection::Kind::locally:
        chooseActionForApplyingLocally(direction.actions(), apiItem, local, remote, completion);
        return {};
    case SyncUpdateActionDirection::Kind::remotely:
        return chooseActionForApplyingRemotely(direction.actions(), apiItem, local, remote, completion);
    }
    return {};
}

APIFileResolver::Step APIFileResolver::takeOwnChangesFromServer(const SyncAPIItemWithHash& apiItem,
                                                                const FileContainer& local,
                                                                const RemoteContainer& remote)
{
    // The server may list what the local file already is under a stored
    // record of before: an upload, a creation, a rename or a move whose
    // answer was lost (a failure answered after the service had done the
    // work, a token that ended mid-request) landed all the same, and so may
    // have its retry. That is no change made elsewhere: the record takes
    // what both sides agree on, and nothing is sent, fetched or copied for it.
    // A waiting download is the server's change coming in, never the
    // device's own: it goes on as it is. A stored record without its content
    // hash is bad input and fails where the records are compared.
    const PendingTransfer pending = remote->item().pendingTransfer();
    if (pending == PendingTransfer::download) {
        return {};
    }
    RemoteFileContainer::ServerFields fields;
    fields.content = remote->topLevelContentHashValue() && localHoldsServerContent(*local, apiItem) &&
                     (!storedRemoteHoldsServerContent(*remote, apiItem) || pending == PendingTransfer::upload);
    if (!storedRemoteStandsWhereServerLists(*remote, apiItem)) {
        auto stands = localStandsWhereServerLists(*local, apiItem, *syncDependencies_.persistenceManager);
        if (!stands) {
            return std::unexpected(std::move(stands).error());
        }
        fields.place = *stands;
    }
    if (!fields.content && !fields.place) {
        return {};
    }
    SyncLog::syncDecision()->info("The server holds the local {}{}{} of {}: its record takes it",
                                  fields.place ? "name and place" : "", fields.place && fields.content ? " and " : "",
                                  fields.content ? "content" : "", local->item().rootRelativePath());
    if (auto taken = remote->takeFromServer(apiItem, fields); !taken) {
        return taken;
    }
    if (auto stored = syncDependencies_.persistenceManager->persist(*remote, local->item()); !stored) {
        return std::unexpected(std::move(stored).error());
    }
    return {};
}

void APIFileResolver::chooseActionForApplyingLocally(const SyncUpdateActions& actions, const APIItem& apiItem,
                                                     const FileContainer& local, const RemoteContainer& remote,
                                                     const Completion& completion)
{
    SyncLog::syncDecision()->info("Will apply changes locally for {} with actions: {}", apiItem->path(),
                                  description(actions));
    auto task = SyncUpdateActionLocallyTask::make(
        local, remote, apiItem, localURL_, rootDirectoryURL_,
        {syncDependencies_.downloader, syncDependencies_.persistenceManager, selectiveSyncHandler_,
         syncDependencies_.syncAPICommunicator, syncStatusDelegate_});
    setCurrentTask(task);
    task->perform(actions, completion);
}

APIFileResolver::Step APIFileResolver::chooseActionForApplyingRemotely(const SyncUpdateActions& actions,
                                                                       const APIItem& apiItem,
                                                                       const FileContainer& local,
                                                                       const RemoteContainer& remote,
                                                                       const Completion& completion)
{
    auto writable = isParentWritable(apiItem, remote);
    if (!writable) {
        return std::unexpected(std::move(writable).error());
    }
    if (!*writable) {
        SyncLog::syncDecision()->info("Will revert local changes for {} with actions: {}", apiItem->path(),
                                      description(actions));
        auto task = std::make_shared<SyncActionReverterTask>(local, apiItem, rootDirectoryURL_,
                                                             syncDependencies_.downloader,
                                                             syncDependencies_.persistenceManager,
                                                             selectiveSyncHandler_);
        setCurrentTask(task);
        task->perform(actions, completion);
        return {};
    }
    if (!apiItem->writable()) {
        SyncLog::syncDecision()->info("Won't apply changes remotely for {} with actions: {}. File is readonly",
                                      apiItem->path(), description(actions));
        completion(std::unexpected(SyncResolverError::remoteItemIsReadOnly(localURL_)));
        return {};
    }
    SyncLog::syncDecision()->info("Will apply changes remotely for {} with actions: {}", apiItem->path(),
                                  description(actions));
    auto task = SyncUpdateActionRemotelyTask::make(SyncUpdateActionContainer{rootDirectoryURL_, local, remote},
                                                   syncDependencies_.syncAPICommunicator, syncDependencies_.uploader,
                                                   syncDependencies_.persistenceManager);
    setCurrentTask(task);
    task->perform(actions, completion);
    return {};
}

APIFileResolver::Step APIFileResolver::triggerDownloadAndPersist(const APIItem& apiItem)
{
    if (isKnownToBeReadOnly(localURL_)) {
        SyncLog::syncDecision()->info("Download destination is read only {}", localURL_.string());
        return std::unexpected(SyncResolverError::localItemIsReadOnly(localURL_));
    }
    SyncLog::syncLoopAction()->debug("Trigger download for {} {}", apiItem->path(), apiItem->remoteIdentifier());
    syncDependencies_.downloader->downloadFile(apiItem, localURL_, nullptr);
    return {};
}

void APIFileResolver::triggerUploadAndPersist(const FileContainer& local)
{
    if (const auto& log = SyncLog::syncLoopAction(); log->isEnabled(platform::LogLevel::debug)) {
        log->debug("Trigger upload for {}", local->item().debugDescription());
    }
    syncDependencies_.uploader->uploadFile(local, UploadPriority::normal, nullptr);
}

void APIFileResolver::updateItemSyncStatusToSynced(const LocalItem& localItem)
{
    PersistenceManager& persistence = *syncDependencies_.persistenceManager;
    const ItemSyncStatus synced{localItem.identifier(), ItemSyncStatusCases::synced};
    if (currentBatchMark(persistence)) {
        // The batch holds the writer: the row is compared and written in one
        // statement, with no read before it.
        (void)persistence.updateStoredItemSyncStatus(synced);
        return;
    }
    // Read once: found different, it is written without a second look.
    auto stored = persistence.fetchItemSyncStatus(localItem.identifier());
    if (stored && *stored && (*stored)->itemSyncStatusCase != ItemSyncStatusCases::synced) {
        (void)persistence.replaceItemSyncStatus(synced);
    }
}

common::Result<bool, SyncResolverError> APIFileResolver::isParentWritable(const APIItem& apiItem,
                                                                          const RemoteContainer& remote) const
{
    // The listed item's folder, which may differ from the stored one.
    return remote->item().updatedWith(*apiItem).isParentWritable(*syncDependencies_.persistenceManager);
}

} // namespace korvana::sync
