#include <KorvanaSync/core/KvSecondStepSyncTask.h>

#include <KorvanaSync/core/FileManagerExtensions.h>
#include <KorvanaSync/core/KorvanaSync.h>
#include <KorvanaSync/core/PathSafety.h>
#include <KorvanaSync/core/SyncLog.h>
#include <KorvanaSync/core/SyncStatusDelegate.h>
#include <KorvanaSync/core/SyncTaskDelegate.h>
#include <KorvanaSync/local/DiskStatus.h>
#include <KorvanaSync/local/FileContentHashScheduling.h>
#include <KorvanaSync/local/HashUpdaterScheduling.h>
#include <KorvanaSync/local/LocalItemIgnoreDecider.h>
#include <KorvanaSync/persistence/KvLocalContainerUpdaterPersister.h>
#include <KorvanaSync/persistence/LocalDirectoryContainer.h>
#include <KorvanaSync/persistence/LocalPersistableContainerFactory.h>
#include <KorvanaSync/persistence/PersistenceManager.h>
#include <KorvanaSync/remote/SyncAPICommunicatorWithLocalItems.h>
#include <KorvanaSync/transfers/Downloader.h>

#include "BulkWorkMemory.h"

#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/sqlite/DatabaseBatch.h>
#include <KorvanaPlatform/sqlite/DatabasePool.h>

#include <unordered_set>

#include <sys/stat.h>

namespace korvana::sync {

std::string_view toString(KvSecondStepSyncTask::Status status) noexcept
{
    switch (status) {
    case KvSecondStepSyncTask::Status::ready:
        return "ready";
    case KvSecondStepSyncTask::Status::running:
        return "running";
    case KvSecondStepSyncTask::Status::canceling:
        return "canceling";
    }
    return "ready";
}

std::shared_ptr<KvSecondStepSyncTask> KvSecondStepSyncTask::make(
    URL rootDirectoryURL, SyncDependencies syncDependencies, std::weak_ptr<SyncStatusDelegate> syncStatusDelegate,
    std::weak_ptr<SyncTaskDelegate> syncTaskDelegate, std::shared_ptr<SelectiveSyncHandlerInternal> selectiveSyncHandler,
    std::shared_ptr<HashUpdaterScheduling> hashUpdaterScheduler,
    std::shared_ptr<FileContentHashScheduling> fileContentHashProviderScheduler,
    std::shared_ptr<LocalItemIgnoreDecider> localItemIgnoreDecider)
{
    return std::make_shared<KvSecondStepSyncTask>(
        PrivateTag{}, std::move(rootDirectoryURL), std::move(syncDependencies), std::move(syncStatusDelegate),
        std::move(syncTaskDelegate), std::move(selectiveSyncHandler), std::move(hashUpdaterScheduler),
        std::move(fileContentHashProviderScheduler), std::move(localItemIgnoreDecider));
}

KvSecondStepSyncTask::KvSecondStepSyncTask(PrivateTag, URL rootDirectoryURL, SyncDependencies syncDependencies,
                                           std::weak_ptr<SyncStatusDelegate> syncStatusDelegate,
                                           std::weak_ptr<SyncTaskDelegate> syncTaskDelegate,
                                           std::shared_ptr<SelectiveSyncHandlerInternal> selectiveSyncHandler,
                                           std::shared_ptr<HashUpdaterScheduling> hashUpdaterScheduler,
                                           std::shared_ptr<FileContentHashScheduling> fileContentHashProviderScheduler,
                                           std::shared_ptr<LocalItemIgnoreDecider> localItemIgnoreDecider)
    : rootDirectoryURL_(std::move(rootDirectoryURL))
    , uploader_(std::move(syncDependencies.uploader))
    , persistenceManager_(std::move(syncDependencies.persistenceManager))
    , hashUpdaterScheduler_(std::move(hashUpdaterScheduler))
    , downloader_(std::move(syncDependencies.downloader))
    , syncTaskDelegate_(std::move(syncTaskDelegate))
    , syncStatusDelegate_(std::move(syncStatusDelegate))
    , localItemIgnoreDecider_(std::move(localItemIgnoreDecider))
    , processingQueue_(platform::DispatchQueue::create("SecondStepSyncTask", platform::DispatchQueue::Attribute::serial,
                                                      KorvanaSync::Queue::syncLoopQueue(),
                                                      platform::QualityOfService::userInitiated))
    , syncAPICommunicator_(std::move(syncDependencies.syncAPICommunicator))
    , selectiveSyncHandler_(std::move(selectiveSyncHandler))
    , fileContentHashProviderScheduler_(std::move(fileContentHashProviderScheduler))
    , localContainerUpdater_(rootDirectoryURL_, std::make_shared<KvLocalContainerUpdaterPersister>(persistenceManager_))
    , itemFetcher_(SecondStepItemFetcher::make(processingQueue_, persistenceManager_, syncAPICommunicator_,
                                               SecondStepItemFetcher::AnswerStorage::heldTogether))
{
}

KvSecondStepSyncTask::~KvSecondStepSyncTask() = default;

KvSecondStepSyncTask::Status KvSecondStepSyncTask::status() const
{
    std::lock_guard lock(stateMutex_);
    return status_;
}

bool KvSecondStepSyncTask::isCanceling() const
{
    std::lock_guard lock(stateMutex_);
    return status_ == Status::canceling;
}

std::set<ItemIdentifier> KvSecondStepSyncTask::currentSkipIdentifiers() const
{
    std::lock_guard lock(stateMutex_);
    return skipIdentifiers_;
}

void KvSecondStepSyncTask::perform(std::set<ItemIdentifier> skipIdentifiers, Completion completion)
{
    const auto log = SyncLog::syncFlow();
    {
        std::unique_lock lock(stateMutex_);
        skipIdentifiersForNextRun_ = std::move(skipIdentifiers);
        if (status_ != Status::ready) {
            const auto current = status_;
            lock.unlock();
            log->debug("Task is already running, it can only be ran once at a time. When it will be over, each "
                       "subscription that tried to perform it will trigger a completion. Current status: {}",
                       toString(current));
            completion(std::unexpected(SyncResolverError::alreadyRunning()));
            return;
        }
    }
    const auto taskDelegate = syncTaskDelegate_.lock();
    if (!taskDelegate || !taskDelegate->canSyncTaskRun()) {
        log->debug("SecondStep was triggered but the loop is not allowed to run.");
        completion(std::unexpected(SyncResolverError::canceled()));
        return;
    }
    bool started = false;
    {
        std::lock_guard lock(stateMutex_);
        // Another caller may have started a run while the delegate was asked.
        if (status_ == Status::ready) {
            skipIdentifiers_ = skipIdentifiersForNextRun_;
            status_ = Status::running;
            started = true;
        }
    }
    if (!started) {
        completion(std::unexpected(SyncResolverError::alreadyRunning()));
        return;
    }
    log->debug("Starting second step.");
    processingQueue_->async(
        [self = shared_from_this(), completion = std::move(completion)]() mutable { self->run(std::move(completion)); });
}

void KvSecondStepSyncTask::cancel()
{
    std::lock_guard lock(stateMutex_);
    if (status_ == Status::running) {
        status_ = Status::canceling;
    }
}

void KvSecondStepSyncTask::run(Completion completion)
{
    cleanupOrphanAndOutdatedItems([self = shared_from_this(), completion = std::move(completion)]() mutable {
        if (self->fileContentHashProviderScheduler_) {
            self->fileContentHashProviderScheduler_->scheduleMissingFileContentHashCalculation();
        }
        auto urls = std::make_shared<std::deque<URL>>();
        for (auto& child : self->childrenOfDirectory(self->rootDirectoryURL_)) {
            urls->push_back(std::move(child));
        }
        self->performWalk(std::move(urls), std::move(completion));
    });
}

void KvSecondStepSyncTask::finishRun(Completion completion, SecondStepSyncTask::Result result)
{
    // However the walk ended, every item it analysed has its hash work, and
    // every server answer it had is stored before anyone hears of the end.
    flushFolderWork();
    itemFetcher_.storeHeldAnswers();
    platform::DispatchQueue::main()->async(
        [self = shared_from_this(), completion = std::move(completion), result = std::move(result)]() mutable {
            SyncLog::syncFlow()->debug("Finished second step.");
            {
                std::lock_guard lock(self->stateMutex_);
                self->status_ = Status::ready;
            }
            completion(std::move(result));
        });
    processingQueue_->async([] { returnFreeMemoryAfterBulkWork(platform::FreedMemoryMeasure::residentGrowth); });
}

void KvSecondStepSyncTask::performWalk(std::shared_ptr<std::deque<URL>> urls, Completion completion)
{
    if (urls->empty()) {
        finishRun(std::move(completion), {});
        return;
    }
    if (urls->front().parent_path() != folder_.url) {
        // The walk leaves the folder: what was kept for its items goes.
        flushFolderWork();
        folder_.url = urls->front().parent_path();
    }
    if (isCanceling()) {
        finishRun(std::move(completion), std::unexpected(SyncResolverError::canceled()));
        return;
    }
    const URL url = urls->front();
    // The item's reads (its record, its links, its stored server item, the
    // chains of its hash update) take one reader and one snapshot instead of
    // one each; the session ends when the analysis has answered here, or
    // before the analysis waits on another queue.
    itemReads_.emplace(*persistenceManager_->databasePool());
    analyseItem(url, [self = shared_from_this(), urls, url, completion = std::move(completion)](
                         AnalyseResult result) mutable {
        self->recalculateHashes(url, result);
        // Every step between two items goes through the queue: the walk never
        // deepens the stack, however the analysis answered.
        self->processingQueue_->async([self, urls = std::move(urls), result = std::move(result),
                                       completion = std::move(completion)]() mutable {
            self->triggerAnalysisCompletion(std::move(urls), std::move(result), std::move(completion));
        });
    });
    itemReads_.reset();
}

void KvSecondStepSyncTask::recalculateHashes(const URL& url, const AnalyseResult& result)
{
    if ((!result || result->second == HashCalculationAction::recalculate) && hashUpdaterScheduler_) {
        // Handed over with the folder's other items when the walk leaves the
        // folder: the directories above them are then summed once for all,
        // not once for each item.
        folder_.hashURLs.push_back(url);
        if (folder_.hashURLs.size() >= hashURLsPerHandOver) {
            flushFolderWork();
        }
    }
}

void KvSecondStepSyncTask::flushFolderWork()
{
    folder_.parentWritability.reset();
    folder_.syncedServerParent.reset();
    folder_.facts.reset();
    folder_.lookedAt = false;
    if (folder_.hashURLs.empty()) {
        return;
    }
    const auto urls = std::exchange(folder_.hashURLs, {});
    hashUpdaterScheduler_->scheduleAll(urls);
}

const LocalItem::Folder* KvSecondStepSyncTask::folderFacts(const URL& url)
{
    // The walk's items in a row share their folder (`performWalk` lets the
    // facts go when it leaves it): one look at the folder serves them all.
    const std::string& text = url.native();
    const auto slash = text.rfind('/');
    if (slash == std::string::npos || std::string_view(text).substr(0, slash) != folder_.url.native()) {
        return nullptr;
    }
    if (!folder_.lookedAt) {
        folder_.lookedAt = true;
        if (auto facts = LocalItem::folderOf(url, rootDirectoryURL_)) {
            folder_.facts = std::move(*facts);
        }
    }
    return folder_.facts ? &*folder_.facts : nullptr;
}

void KvSecondStepSyncTask::triggerAnalysisCompletion(std::shared_ptr<std::deque<URL>> urls, AnalyseResult result,
                                                     Completion completion)
{
    const URL url = urls->front();
    urls->pop_front();
    const auto appendChildren = [&] {
        for (auto& child : childrenOfDirectory(url)) {
            urls->push_back(std::move(child));
        }
    };
    if (result) {
        if (result->first == DirectoryBrowseAction::browseChildren) {
            appendChildren();
        }
    } else {
        const auto& error = result.error();
        if (error.kind() == SyncResolverError::Kind::canceled || error.kind() == SyncResolverError::Kind::offline) {
            reportAPIActivity();
            SyncLog::sync()->info("Error caught while analysing item at URL: {}. We STOP. - Error: {}", url.string(),
                                  error.description());
            finishRun(std::move(completion), std::unexpected(error));
            return;
        }
        SyncLog::sync()->info("Error caught while analysing item at URL: {}. We continue to browse. - Error: {}",
                              url.string(), error.description());
        if (error.kind() != SyncResolverError::Kind::ignoredItem) {
            appendChildren();
        }
    }
    performWalk(std::move(urls), std::move(completion));
}

std::vector<KvSecondStepSyncTask::URL> KvSecondStepSyncTask::childrenOfDirectory(const URL& url)
{
    // The walk comes here after every item whose analysis failed, files
    // included. Below the root, an object that is not a directory (a link
    // neither) has nothing to list, and no stored item can be reached below
    // it: one look at it spares the listing's opens and the read of stored
    // resource forks. The root is listed through a link to it.
    std::optional<DiskStatus> status;
    if (!isSameLexicalPath(url, rootDirectoryURL_)) {
        if (auto read = DiskStatus::read(url)) {
            if (!S_ISDIR(read->mode)) {
                return {};
            }
            status = *read;
        }
    }
    // Listed from the root without following a link: a symbolic link never
    // leads the walk out of the sync folder.
    auto children = file_manager::childrenOfDirectory(url, rootDirectoryURL_);
    // A name that is not UTF-8 cannot be stored or sent: the item stays local.
    std::erase_if(children, [](const URL& child) { return !isValidUTF8(child.filename().native()); });
    const auto identifier = status ? LocalItem::localIdentifier(url, *status) : LocalItem::localIdentifier(url);
    if (!identifier) {
        return children;
    }
    const auto forks = persistenceManager_->fetchLocalItemResourceForks(*identifier);
    if (!forks || forks->empty()) {
        return children;
    }
    // Stored resource forks the listing does not show; one that is listed is
    // not visited twice.
    std::unordered_set<std::string> listed;
    for (const auto& child : children) {
        listed.insert(child.filename().string());
    }
    for (const auto& fork : *forks) {
        if (!listed.contains(fork.name())) {
            children.push_back(url / fork.name());
        }
    }
    return children;
}

bool KvSecondStepSyncTask::takesThePlaceOfAStoredItem(const LocalPersistableContainer& container, const URL& url)
{
    const LocalItem& item = container.item();
    if (isSameLexicalPath(item.url(rootDirectoryURL_), url)) {
        return false;
    }
    const auto parentPath = LocalItem::parentRelativePath(url, rootDirectoryURL_);
    if (!parentPath) {
        return false;
    }
    const auto standing = persistenceManager_->fetchLocalItem(url.filename().string(), *parentPath);
    return standing && *standing && (*standing)->identifier() != item.identifier() &&
           (*standing)->type() == item.type();
}

common::Result<KvSecondStepSyncTask::ContainerPointer, SyncResolverError>
KvSecondStepSyncTask::localPersistableContainer(const URL& url)
{
    // One look at the item serves its identifier and the refresh of its
    // stored record; when the look fails, the identifier's own look tells why.
    const auto status = DiskStatus::read(url);
    const auto identifier = status ? LocalItem::localIdentifier(url, *status) : LocalItem::localIdentifier(url);
    if (!identifier) {
        return std::unexpected(identifier.error());
    }
    auto stored = persistenceManager_->fetchLocalPersistableContainer(*identifier);
    if (!stored) {
        return std::unexpected(std::move(stored).error());
    }
    ContainerPointer container = std::move(*stored);
    if (!container) {
        const auto parentPath = LocalItem::parentRelativePath(url, rootDirectoryURL_);
        if (!parentPath) {
            return std::unexpected(parentPath.error());
        }
        auto byName = persistenceManager_->fetchLocalPersistableContainer(url.filename().string(), *parentPath);
        if (!byName) {
            return std::unexpected(std::move(byName).error());
        }
        container = std::move(*byName);
    }
    if (container && takesThePlaceOfAStoredItem(*container, url)) {
        // Storing it here would silently drop the record of the item it
        // replaced, whose server item then comes back as a conflict: the
        // replace is the local changes listener's, on its way.
        return std::unexpected(SyncResolverError::unfulfilledRequirement(
            "Moved onto another item at " + url.string() + ". It will be handled as a replace"));
    }
    if (container) {
        constexpr auto itemChanged = LocalContainerUpdater::PersistCondition::itemChanged;
        const LocalItem::Folder* folder = status && !container->item().isRoot() ? folderFacts(url) : nullptr;
        if (auto updated = folder   ? localContainerUpdater_.update(*container, url, itemChanged, *status, *folder)
                           : status ? localContainerUpdater_.update(*container, url, itemChanged, *status)
                                    : localContainerUpdater_.update(*container, url, itemChanged);
            !updated) {
            return std::unexpected(std::move(updated).error());
        }
        return container;
    }
    if (localItemIgnoreDecider_ && localItemIgnoreDecider_->shouldIgnoreItem(url, false, true)) {
        return std::unexpected(SyncResolverError::ignoredItem(url));
    }
    // The download manager answers on the main queue: no reader is held
    // while it is waited for.
    itemReads_.reset();
    if (downloader_ && downloader_->isItemDownloading(url)) {
        return std::unexpected(SyncResolverError::notFoundInDB());
    }
    auto created = LocalPersistableContainerFactory::container(url, rootDirectoryURL_, *persistenceManager_, true);
    if (!created) {
        return std::unexpected(std::move(created).error());
    }
    // The local changes listener may have recorded the item meanwhile and
    // brought it to the server: then its linked record is the one to go on with.
    auto recorded = persistenceManager_->recordNewLocalItem(**created);
    if (!recorded) {
        return std::unexpected(std::move(recorded).error());
    }
    if (*recorded) {
        auto linked = persistenceManager_->fetchLocalPersistableContainer((*recorded)->identifier());
        if (!linked) {
            return std::unexpected(std::move(linked).error());
        }
        if (!*linked) {
            return std::unexpected(SyncResolverError::notFoundInDB());
        }
        return std::move(*linked);
    }
    return std::move(*created);
}

std::optional<ItemIdentifier> KvSecondStepSyncTask::fetchRemoteIdentifier(const LocalPersistableContainer& container)
{
    if (container.item().remoteIdentifier()) {
        return container.item().remoteIdentifier();
    }
    const auto nonReadable = persistenceManager_->fetchNonReadableItem(container.item());
    if (nonReadable && *nonReadable) {
        return (*nonReadable)->remoteIdentifier();
    }
    return std::nullopt;
}

common::Result<std::optional<bool>, SyncResolverError> KvSecondStepSyncTask::parentRemoteWritability(
    const ItemIdentifier& parentIdentifier)
{
    // The siblings of one folder ask about the same parent: its records are
    // read once while the walk is in the folder.
    if (folder_.parentWritability && folder_.parentWritability->first == parentIdentifier) {
        return folder_.parentWritability->second;
    }
    const auto parent = persistenceManager_->fetchLocalItem(parentIdentifier);
    if (!parent) {
        return std::unexpected(parent.error());
    }
    std::optional<bool> writable;
    if (*parent) {
        const auto parentRemote = persistenceManager_->fetchRemoteItem(**parent);
        if (!parentRemote) {
            return std::unexpected(parentRemote.error());
        }
        if (*parentRemote) {
            writable = (*parentRemote)->writable();
        }
    }
    folder_.parentWritability.emplace(parentIdentifier, writable);
    return writable;
}

common::Result<bool, SyncResolverError> KvSecondStepSyncTask::parentItemIsWritable(const LocalItem& localItem)
{
    if (!localItem.parentIdentifier()) {
        return true;
    }
    const auto parentWritable = parentRemoteWritability(*localItem.parentIdentifier());
    if (!parentWritable) {
        return std::unexpected(parentWritable.error());
    }
    if (!*parentWritable) {
        // No stored parent, or no server item for it.
        return true;
    }
    if (localItem.type() == ItemType::directory) {
        // The server's own system directories take new directories whatever
        // their parent says.
        if (const auto statusDelegate = syncStatusDelegate_.lock();
            statusDelegate && !statusDelegate->isRegularRemoteDirectory(localItem.name(), localItem.parentDirectoryPath())) {
            return true;
        }
    }
    return **parentWritable;
}

void KvSecondStepSyncTask::reportAPIActivity()
{
    if (const auto taskDelegate = syncTaskDelegate_.lock()) {
        taskDelegate->setAPIStatus(true, true);
        taskDelegate->updateSyncingProgress();
    }
}

void KvSecondStepSyncTask::analyseItem(const URL& url, AnalyseCompletion completion)
{
    SyncLog::syncStepTracking()->info("Second step for: {}", url.string());
    auto container = localPersistableContainer(url);
    if (!container) {
        SyncLog::sync()->info("Error caught during local directory listing: {}", container.error().description());
        completion(std::unexpected(container.error()));
        return;
    }
    analyseStoredItem(url, *container, std::move(completion));
}

void KvSecondStepSyncTask::analyseStoredItem(const URL& url, const ContainerPointer& container,
                                             AnalyseCompletion completion)
{
    const auto failed = [&](const SyncResolverError& error) {
        SyncLog::sync()->info("Error caught during local directory listing: {}", error.description());
        completion(std::unexpected(error));
    };
    const auto busy = [&] {
        SyncLog::syncFlow()->info("Ongoing request for item at {}", url.string());
        reportAPIActivity();
        completion(std::pair{DirectoryBrowseAction::hardStop, HashCalculationAction::none});
    };
    const LocalItem& item = container->item();
    std::optional<ItemIdentifier> remoteIdentifier;
    common::Result<bool, SyncResolverError> writable = true;
    {
        // A new item's server identifier and its parent's records: one reader
        // and one snapshot for the reads in a row.
        const platform::DatabaseReadSession reads(*persistenceManager_->databasePool());
        remoteIdentifier = fetchRemoteIdentifier(*container);
        if (!remoteIdentifier) {
            writable = parentItemIsWritable(item);
        }
    }
    const auto skipIdentifiers = currentSkipIdentifiers();

    if (!remoteIdentifier) {
        if (!writable) {
            return failed(writable.error());
        }
        if (!*writable) {
            SyncLog::syncFlow()->info("Parent item is readonly for itemURL {}", url.string());
            completion(reportLocalItemInReadonlyParent(*container));
            return;
        }
        if (skipIdentifiers.contains(item.identifier()) ||
            syncAPICommunicator_->ongoingRequestIdentifiers().contains(item.identifier())) {
            return busy();
        }
        createItemOnBackend(container, std::move(completion));
        return;
    }

    const auto ongoing = syncAPICommunicator_->ongoingRequestIdentifiers();
    if (ongoing.contains(item.identifier()) || skipIdentifiers.contains(item.identifier()) ||
        skipIdentifiers.contains(*remoteIdentifier) || ongoing.contains(*remoteIdentifier)) {
        return busy();
    }
    auto nonReadable = persistenceManager_->fetchNonReadableItem(*remoteIdentifier);
    if (!nonReadable) {
        return failed(nonReadable.error());
    }
    // Below the top level a non-readable record decides at once; a top-level
    // item is looked up first and keeps the record for the report.
    if (*nonReadable && item.treeLevel() > 1) {
        SyncLog::syncDecision()->info(
            "This remote identifier is marked as non readable. We should report the error and stop");
        completion(reportNonReadableItem(*container, *nonReadable));
        return;
    }
    itemFetcher_.fetchItemFromAPI(
        remoteIdentifier->string(), item.rootRelativePath(),
        [self = shared_from_this(), container, nonReadable = std::move(*nonReadable),
         completion = std::move(completion)](SecondStepItemFetcher::Result fetched) {
            if (!fetched || !*fetched) {
                completion(self->processErrorFromFetchItemFromAPI(
                    container, fetched ? SyncResolverError::unknown() : fetched.error()));
                return;
            }
            const auto& apiItem = **fetched;
            if (apiItem.teamfolder() && (!apiItem.writable() || !apiItem.readable())) {
                const auto deletable = self->canItemBeDeletedWithoutLoss(*container);
                if (deletable == Deletability::canceled) {
                    completion(std::unexpected(SyncResolverError::canceled()));
                    return;
                }
                if (deletable == Deletability::unsafe) {
                    // Its local changes cannot go up and must not be lost:
                    // the item stays and the user is told.
                    SyncLog::syncDecision()->info("Keeping item at path {} in a team folder that is not writable or "
                                                  "not readable: it holds local changes that are not on the server",
                                                  container->item().rootRelativePath());
                    self->addLoopError(SyncError::Kind::itemIsReadonlyOnRemote, container->item());
                    completion(std::pair{DirectoryBrowseAction::hardStop, HashCalculationAction::recalculate});
                    return;
                }
                if (auto deleted = self->deleteItem(*container, false); !deleted) {
                    completion(std::unexpected(deleted.error()));
                    return;
                }
                completion(std::pair{DirectoryBrowseAction::hardStop, HashCalculationAction::none});
                return;
            }
            if (!apiItem.readable()) {
                completion(self->reportNonReadableItem(*container, nonReadable));
                return;
            }
            self->handleItemRemotelyMovedToLocallyNotSyncedParent(apiItem, container);
            if (container->isMarkedForDeletion()) {
                // Deleted as moved out of the synced area: nothing left to visit.
                completion(std::pair{DirectoryBrowseAction::hardStop, HashCalculationAction::none});
                return;
            }
            completion(self->compareHashes(*container, apiItem));
        },
        item.type());
}

KvSecondStepSyncTask::AnalyseResult KvSecondStepSyncTask::compareHashes(const LocalPersistableContainer& container,
                                                                        const SyncAPIItemWithHash& apiItem)
{
    const auto* directory = dynamic_cast<const LocalDirectoryContainer*>(&container);
    if (!directory) {
        return std::pair{DirectoryBrowseAction::hardStop, HashCalculationAction::none};
    }
    // Both come in lower case; an empty stored content hash reads as forty
    // "0" (`topLevelContentHashValue`).
    const auto contentHash = directory->topLevelContentHashValue();
    const auto metaHash = directory->metaHashValue();
    const bool contentMatches = contentHash && *contentHash == apiItem.topLevelContentHash();
    const bool metaMatches = metaHash && *metaHash == apiItem.metaHash();
    return std::pair{contentMatches && metaMatches ? DirectoryBrowseAction::overridableStop
                                                   : DirectoryBrowseAction::browseChildren,
                     HashCalculationAction::none};
}

} // namespace korvana::sync
