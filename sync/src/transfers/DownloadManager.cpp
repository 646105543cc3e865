#include <KorvanaSync/transfers/DownloadManager.h>

#include <KorvanaSync/core/FileManagerExtensions.h>
#include <KorvanaSync/core/PathBelowRoot.h>
#include <KorvanaSync/core/SyncError.h>
#include <KorvanaSync/core/SyncEvent.h>
#include <KorvanaSync/core/SyncLog.h>
#include <KorvanaSync/core/SyncStatusDelegate.h>
#include <KorvanaSync/core/SyncTaskDelegate.h>
#include <KorvanaSync/local/HashUpdaterScheduling.h>
#include <KorvanaSync/local/LocalItem.h>
#include <KorvanaSync/local/ParentDirectoryModificationTime.h>
#include <KorvanaSync/persistence/LocalFileContainer.h>
#include <KorvanaSync/persistence/PersistenceManager.h>
#include <KorvanaSync/persistence/RemoteFileContainer.h>
#include <KorvanaSync/remote/SyncAPICommunicatorWithLocalItems.h>
#include <KorvanaSync/remote/SyncAPIItem.h>
#include <KorvanaSync/status/SyncErrorGatherable.h>
#include <KorvanaSync/persistence/PersistenceBatch.h>
#include <KorvanaSync/transfers/DownloadTemporary.h>
#include <KorvanaSync/transfers/TransferSafeguard.h>
#include <KorvanaSync/transfers/UnfinishedUpload.h>

#include "OnMainThread.h"
#include "local/LocalItemChange.h"
#include "TransferErrors.h"

#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/OwnWriteRegistry.h>
#include <KorvanaPlatform/MainThread.h>
#include <KorvanaPlatform/sqlite/DatabaseBatch.h>
#include <KorvanaPlatform/sqlite/DatabasePool.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

namespace korvana::sync {

namespace {

using Stage = SyncTaskDelegate::TaskStage;

/// How many conflict names a new empty file may try before giving up.
constexpr std::int64_t kMaxNameAttempts = 10'000;

void downloadProgress(const std::weak_ptr<SyncTaskDelegate>& delegate, Stage stage)
{
    if (auto status = delegate.lock()) {
        status->updateTaskProgress(TransferStatus::Source::download, stage);
    }
}

SyncResolverError factoryError(DownloadTaskFactory::DownloadTaskError error, const std::filesystem::path& url)
{
    using Error = DownloadTaskFactory::DownloadTaskError;
    switch (error) {
    case Error::insufficientLocalStorage:
        return SyncResolverError::insufficientLocalStorage(url);
    case Error::downloadTaskDelegateIsNil:
        return SyncResolverError::unexpectedSituation("downloadTaskDelegateIsNil");
    case Error::downloadTaskFactoryDelegateIsNil:
        return SyncResolverError::unexpectedSituation("downloadTaskFactoryDelegateIsNil");
    case Error::syncTaskDelegateIsNil:
        break;
    }
    return SyncResolverError::unexpectedSituation("SyncTaskDelegateIsNil");
}

/// Whether the file the queued download would write into is no longer the
/// one its container recorded when the download was queued: another object
/// at its place, or the same file with another time or size. Nothing at its
/// place, or nothing recorded, is no change.
bool localFileChangedSinceQueued(const DownloadQueueItem& item, const std::filesystem::path& rootDirectoryURL)
{
    const auto container = item.localFileContainer();
    if (!container) {
        return false;
    }
    const LocalItem& recorded = container->item();
    const auto onDisk =
        LocalItem::make(recorded.url(rootDirectoryURL), rootDirectoryURL, recorded.remoteIdentifier());
    if (!onDisk) {
        return false;
    }
    return onDisk->identifier() != recorded.identifier() || detail::hasChangedOnDisk(recorded, *onDisk);
}

} // namespace

std::shared_ptr<DownloadManager> DownloadManager::make(Dependencies dependencies)
{
    auto manager = std::make_shared<DownloadManager>(std::move(dependencies));
    manager->factory_.setDelegate(manager);
    manager->factory_.setDownloadTaskDelegate(manager);
    manager->dependencies_.transferSafeguard->setDownloader(manager);
    return manager;
}

DownloadManager::DownloadManager(Dependencies dependencies)
    : dependencies_(std::move(dependencies))
    , processingQueue_(platform::DispatchQueue::create("DownloadManager"))
    , factory_(DownloadTaskFactory::Dependencies{dependencies_.rootDirectoryURL, dependencies_.syncAPICommunicator,
                                                 dependencies_.persistenceManager, dependencies_.syncTaskDelegate,
                                                 dependencies_.temporaryDownloadsDirectory, dependencies_.makeFullTask})
{
}

DownloadManager::~DownloadManager()
{
    for (auto& task : downloading_) {
        task->cancel();
    }
}

bool DownloadManager::isDownloading() const
{
    return onMainThread([this] { return !downloading_.empty(); });
}

bool DownloadManager::hasDownloadingOrQueuedItems() const
{
    return onMainThread([this] { return !downloading_.empty() || !waitingQueue_.empty(); });
}

std::vector<Downloader::DownloadingOrQueuedItem> DownloadManager::downloadingOrQueuedItems() const
{
    return onMainThread([this] {
        std::vector<DownloadingOrQueuedItem> items;
        for (const auto& task : downloading_) {
            items.push_back({task->remoteIdentifier(), task->localURL()});
        }
        for (const auto& waiting : waitingQueue_) {
            items.push_back({waiting.item->remoteIdentifier(), waiting.item->localURL()});
        }
        return items;
    });
}

bool DownloadManager::isQueuedOrRunning(const URL& atLocalURL) const
{
    return waitingByLocalURL_.contains(atLocalURL) ||
           std::any_of(downloading_.begin(), downloading_.end(),
                       [&](const auto& task) { return task->isAtLocalURL(atLocalURL); });
}

void DownloadManager::pushWaiting(std::shared_ptr<DownloadQueueItem> item, const URL& localURL)
{
    const auto position = waitingQueue_.insert(waitingQueue_.end(), Waiting{std::move(item), localURL});
    waitingByLocalURL_.emplace(localURL, position);
    waitingByRemoteIdentifier_.emplace(position->item->remoteIdentifier(), position);
}

std::shared_ptr<DownloadQueueItem> DownloadManager::takeWaiting(WaitingQueue::iterator position)
{
    if (const auto byURL = waitingByLocalURL_.find(position->localURL);
        byURL != waitingByLocalURL_.end() && byURL->second == position) {
        waitingByLocalURL_.erase(byURL);
    }
    auto [entry, end] = waitingByRemoteIdentifier_.equal_range(position->item->remoteIdentifier());
    while (entry != end && entry->second != position) {
        ++entry;
    }
    if (entry != end) {
        waitingByRemoteIdentifier_.erase(entry);
    }
    auto item = std::move(position->item);
    waitingQueue_.erase(position);
    return item;
}

void DownloadManager::clearWaiting()
{
    waitingByLocalURL_.clear();
    waitingByRemoteIdentifier_.clear();
    waitingQueue_.clear();
}

bool DownloadManager::isItemDownloading(const URL& atLocalURL) const
{
    return onMainThread([this, &atLocalURL] { return isQueuedOrRunning(atLocalURL); });
}

void DownloadManager::downloadFile(std::shared_ptr<const SyncAPIItemWithHash> apiItem, const URL& atLocalURL,
                                   DownloadCompletion completionHandler)
{
    if (!platform::isMainThread()) {
        platform::DispatchQueue::main()->async([self = shared_from_this(), apiItem = std::move(apiItem), atLocalURL,
                                                completionHandler = std::move(completionHandler)]() mutable {
            self->admit(std::move(apiItem), atLocalURL, std::move(completionHandler));
        });
        return;
    }
    admit(std::move(apiItem), atLocalURL, std::move(completionHandler));
}

void DownloadManager::admit(std::shared_ptr<const SyncAPIItemWithHash> apiItem, const URL& atLocalURL,
                            DownloadCompletion completionHandler)
{
    const ItemIdentifier remoteIdentifier(apiItem->remoteIdentifier());
    const auto& log = SyncLog::downloadQueue();
    auto accept = [&]() -> common::Result<std::shared_ptr<LocalFileContainer>, SyncResolverError> {
        if (isQueuedOrRunning(atLocalURL)) {
            // Each loop run asks again for every file still queued: the
            // texts of the refusal are built only when they are written.
            if (log->isEnabled(platform::LogLevel::info)) {
                log->info("remoteIdentifier{}, atLocalURL: {} is already downloading / planned for download",
                          remoteIdentifier.string(), atLocalURL.string());
            }
            return std::unexpected(SyncResolverError::alreadyRunning());
        }
        auto status = dependencies_.syncTaskDelegate.lock();
        if (!status || !status->canSyncTaskRun()) {
            return std::unexpected(SyncResolverError::unexpectedSituation(
                "Item " + atLocalURL.string() + " added in download queue while not allowed"));
        }
        auto& persistence = *dependencies_.persistenceManager;
        // The server record and the file's are read on one reader in one
        // snapshot, not with a hand-off each; the reader goes back before
        // anything is written.
        std::optional<platform::DatabaseReadSession> reads;
        reads.emplace(*persistence.databasePool());
        auto remote = persistence.fetchRemoteItem(remoteIdentifier);
        if (!remote) {
            return std::unexpected(remote.error());
        }
        if (*remote) {
            auto container = persistence.fetchLocalFileContainer(**remote);
            reads.reset();
            if (!container) {
                return std::unexpected(container.error());
            }
            if ((*remote)->pendingTransfer() == PendingTransfer::upload) {
                return std::unexpected(SyncResolverError::unexpectedSituation("File should be uploaded instead"));
            }
            if (auto marked = persistence.updatePendingTransfer(PendingTransfer::download, remoteIdentifier); !marked) {
                return std::unexpected(marked.error());
            }
            return *container;
        }
        reads.reset();
        auto uploading = dependencies_.transferSafeguard->isUploading(atLocalURL);
        if (!uploading) {
            return std::unexpected(uploading.error());
        }
        if (*uploading) {
            return std::unexpected(SyncResolverError::unexpectedSituation("File should be uploaded instead"));
        }
        auto made = toRemotePersistableContainer(*apiItem, PendingTransfer::download);
        if (!made) {
            return std::unexpected(made.error());
        }
        if (auto stored = persistence.persist(nullptr, made->get(), true); !stored) {
            return std::unexpected(stored.error());
        }
        return nullptr;
    };
    auto container = accept();
    if (!container) {
        if (log->isEnabled(platform::LogLevel::info)) {
            log->info("Download schedule for {}: {}", atLocalURL.string(), container.error().description());
        }
        if (completionHandler) {
            completionHandler(std::unexpected(container.error()));
        }
        return;
    }
    pushWaiting(std::make_shared<DownloadQueueItem>(std::move(apiItem), remoteIdentifier, atLocalURL,
                                                    std::move(*container), std::move(completionHandler)),
                atLocalURL);
    // The debug lines of every file build their texts only when they are written.
    if (log->isEnabled(platform::LogLevel::debug)) {
        log->debug("Remote id {} added in download queue for localURL {}", remoteIdentifier.string(),
                   atLocalURL.string());
    }
    downloadProgress(dependencies_.syncTaskDelegate, Stage::scheduled);
    startDownloadIfAllowed();
}

void DownloadManager::scheduleStart()
{
    platform::DispatchQueue::main()->async([weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->startDownloadIfAllowed();
        }
    });
}

void DownloadManager::startDownloadIfAllowed()
{
    if (static_cast<std::int64_t>(downloading_.size()) >= dependencies_.maxConcurrentDownloadCount ||
        waitingQueue_.empty()) {
        return;
    }
    auto item = takeWaiting(waitingQueue_.begin());
    if (localFileChangedSinceQueued(*item, dependencies_.rootDirectoryURL)) {
        // The loop chose the server's version while the file still held the
        // recorded one; the edit made since has not been compared with it.
        // The download gives way: once the edit is recorded and hashed, the
        // next run sees both changes and keeps both versions.
        SyncLog::downloadQueue()->info("Not downloading {} to {}: the local file changed since the download was queued",
                                       item->remoteIdentifier().string(), item->localURL().string());
        auto& persistence = *dependencies_.persistenceManager;
        if (auto remote = persistence.fetchRemoteItem(item->remoteIdentifier());
            remote && *remote && (*remote)->pendingTransfer() == PendingTransfer::download) {
            // Left pending, the next run would restart this download before
            // comparing anything, and the edit's upload would be refused.
            (void)persistence.updatePendingTransfer(PendingTransfer::none, item->remoteIdentifier());
        }
        item->complete(std::unexpected(
            SyncResolverError::unexpectedSituation("The local file changed since its download was queued")));
        downloadProgress(dependencies_.syncTaskDelegate, Stage::unscheduled);
        scheduleStart();
        return;
    }
    if (const auto& log = SyncLog::downloadQueue(); log->isEnabled(platform::LogLevel::debug)) {
        log->debug("Starting download for {} at localURL: {}", item->remoteIdentifier().string(),
                   item->localURL().string());
    }
    auto start = [&]() -> common::Result<std::shared_ptr<DownloadTask>, SyncResolverError> {
        auto task = factory_.downloadTask(item);
        if (!task) {
            return std::unexpected(factoryError(task.error(), item->localURL()));
        }
        auto& persistence = *dependencies_.persistenceManager;
        auto remote = persistence.fetchRemoteItem(item->remoteIdentifier());
        if (!remote) {
            return std::unexpected(remote.error());
        }
        if (!*remote) {
            auto uploading = dependencies_.transferSafeguard->isUploading(item->localURL());
            if (!uploading) {
                return std::unexpected(uploading.error());
            }
            if (*uploading) {
                return std::unexpected(SyncResolverError::unexpectedSituation("File should be uploaded"));
            }
        } else if ((*remote)->pendingTransfer() == PendingTransfer::upload) {
            return std::unexpected(SyncResolverError::unexpectedSituation("File should be uploaded"));
        } else if ((*remote)->pendingTransfer() != PendingTransfer::download) {
            // Admission marked it already, unless something changed the mark since.
            if (auto marked = persistence.updatePendingTransfer(PendingTransfer::download, item->remoteIdentifier());
                !marked) {
                return std::unexpected(marked.error());
            }
        }
        return *task;
    };
    auto task = start();
    if (!task) {
        const auto& error = task.error();
        SyncLog::downloadQueue()->info("Skipping download for {} at localURL: {}. Error: {}",
                                       item->remoteIdentifier().string(), item->localURL().string(),
                                       error.description());
        item->complete(std::unexpected(error));
        downloadProgress(dependencies_.syncTaskDelegate, Stage::unscheduled);
        std::optional<ItemIdentifier> localIdentifier;
        if (const auto container = item->localFileContainer()) {
            localIdentifier = container->item().identifier();
        } else if (auto parent = LocalItem::localIdentifier(item->localURL().parent_path())) {
            localIdentifier = *parent;
        }
        recordUserError(error, localIdentifier);
        scheduleStart();
        return;
    }
    downloading_.push_back(*task);
    scheduleStart();
    (*task)->perform();
}

void DownloadManager::recordUserError(const SyncResolverError& error,
                                      const std::optional<ItemIdentifier>& localIdentifier)
{
    recordTransferError(dependencies_.syncTaskDelegate, error, dependencies_.rootDirectoryURL, localIdentifier,
                        SyncErrorCategory::download);
}

void DownloadManager::cancelDownload(const ItemIdentifier& remoteIdentifier)
{
    onMainThread([this, &remoteIdentifier] {
        auto running = std::find_if(downloading_.begin(), downloading_.end(),
                                    [&](const auto& task) { return task->remoteIdentifier() == remoteIdentifier; });
        if (running != downloading_.end()) {
            auto task = *running;
            downloading_.erase(running);
            task->cancel();
            // Its slot is free from now: a waiting download takes it without
            // waiting for the cancelled one to wind down.
            scheduleStart();
            return true;
        }
        // Equal identifiers keep their order of admission: the first is the oldest.
        if (const auto waiting = waitingByRemoteIdentifier_.lower_bound(remoteIdentifier);
            waiting != waitingByRemoteIdentifier_.end() && waiting->first == remoteIdentifier) {
            (void)takeWaiting(waiting->second);
            downloadProgress(dependencies_.syncTaskDelegate, Stage::unscheduled);
            return true;
        }
        return false;
    });
}

void DownloadManager::cancelAll()
{
    onMainThread([this] {
        clearWaiting();
        auto running = std::move(downloading_);
        downloading_.clear();
        for (auto& task : running) {
            task->cancel();
        }
        if (auto status = dependencies_.syncTaskDelegate.lock()) {
            status->resetDownloads();
        }
        return true;
    });
}

void DownloadManager::finishTask(const std::shared_ptr<DownloadTask>& task)
{
    onMainThread([this, &task] {
        // The task itself: a cancelled download that ends late must not take
        // out the download of the same file that started after the cancel.
        auto found = std::find(downloading_.begin(), downloading_.end(), task);
        if (found != downloading_.end()) {
            downloading_.erase(found);
        }
        return true;
    });
    scheduleStart();
}

void DownloadManager::downloadTaskFinished(std::shared_ptr<DownloadTask> task,
                                           std::shared_ptr<DownloadQueueItem> downloadQueueItem, TaskResult result)
{
    // A task may end after the engine let go of its queue: nothing is left to record it.
    auto self = weak_from_this().lock();
    if (!self) {
        return;
    }
    if (!result) {
        didFail(task, downloadQueueItem, result.error());
        return;
    }
    // The server's answer is read on the queue that records the download:
    // it reaches it straight from the transfer, not through the REST
    // layer's queue and the main queue.
    dependencies_.syncAPICommunicator->itemMetadataOn(
        processingQueue_, SyncAPIItemIdentifier::pid(downloadQueueItem->remoteIdentifier().string()),
        [self, task, downloadQueueItem](
            common::Result<SyncAPICommunicator::ItemWithHashPointer, SyncAPIError> answer) {
            if (!answer || !*answer) {
                self->didFail(task, downloadQueueItem,
                              answer ? SyncResolverError::notFoundOnAPI() : SyncResolverError::from(answer.error()));
                return;
            }
            const auto& apiItem = **answer;
            if (unfinished_upload::isMarked(apiItem)) {
                // Another device began a new version while this one came
                // down: what arrived may hold parts of both, and the item's
                // hashes and size are not those of what arrived. The file
                // keeps what it had; the download is due again once that
                // upload ends.
                self->didFail(task, downloadQueueItem,
                              SyncResolverError::unexpectedSituation(
                                  "Another device's upload of the file began during its download"));
                return;
            }
            auto fit = [&]() -> common::Result<void, SyncResolverError> {
                if (!apiItem.size()) {
                    return std::unexpected(SyncResolverError::unexpectedSituation("API returned empty size"));
                }
                if (const auto built = task->builtFile()) {
                    // The new content waits beside the file: cut there, before it takes the name.
                    return built->cutToSize(*apiItem.size());
                }
                struct stat status {};
                if (::lstat(downloadQueueItem->localURL().c_str(), &status) != 0) {
                    return std::unexpected(SyncResolverError::unexpectedSituation("Cannot get local size"));
                }
                const auto container = downloadQueueItem->localFileContainer();
                if (status.st_size > *apiItem.size() && container) {
                    auto item = container->item();
                    if (auto cut = item.truncate(*apiItem.size(), self->dependencies_.rootDirectoryURL); !cut) {
                        return std::unexpected(cut.error());
                    }
                    container->setMetaHash(nullptr);
                }
                return {};
            };
            if (auto fitted = fit(); !fitted) {
                self->didFail(task, downloadQueueItem, fitted.error());
                return;
            }
            self->didSucceed(task, downloadQueueItem, *answer);
        });
}

void DownloadManager::didSucceed(const std::shared_ptr<DownloadTask>& task,
                                 const std::shared_ptr<DownloadQueueItem>& item,
                                 std::shared_ptr<const SyncAPIItemWithHash> apiItem)
{
    succeeded_.add({task, item, std::move(apiItem), std::nullopt, std::nullopt});
    // Every success asks for a round; a round takes all that succeeded by
    // then, so the rounds after it may find nothing left.
    processingQueue_->async([self = shared_from_this()] { self->recordSucceeded(); });
}

void DownloadManager::recordSucceeded()
{
    std::vector<Succeeded> round = succeeded_.take();
    if (round.empty()) {
        return;
    }
    for (auto& done : round) {
        if (const auto built = done.task->builtFile()) {
            // The content shows the server's time from the moment it takes
            // its name, so recording it finds the time set and leaves the
            // file alone. Should this fail, the record sets it.
            (void)built->setModificationTime(done.apiItem->modificationTime());
            auto placed = placeBuiltFile(*done.item, *built);
            if (placed) {
                done.replaced = *placed;
            } else {
                done.placing = placed.error();
                built->remove();
            }
        }
    }
    // The round's records share one write transaction: one commit and one
    // status derivation for all of them. Each download's writes still succeed
    // or fail alone; when the commit fails nothing of it was kept, and each
    // download is recorded again in a transaction of its own.
    auto& persistence = *dependencies_.persistenceManager;
    // Every file of the round is in its place before the first record: a
    // folder given back its time by one record keeps it through the others.
    std::unordered_set<ItemIdentifier> adjustedFolders;
    auto records = recordInBatches<common::Result<std::shared_ptr<LocalFileContainer>, SyncResolverError>, Succeeded>(
        persistence, round, [&](const Succeeded& done) { return recordSucceeded(done, adjustedFolders); },
        [](std::size_t count, const SyncResolverError& error) {
            SyncLog::download()->warning("Cannot record {} downloads in one transaction, recording each alone: {}",
                                         count, error.description());
        });
    // The hash updates of the round's files are asked for together: the
    // folders above several of them are brought up to date once for all.
    // Each record holds the file's identifier: the file system is not asked
    // for it again.
    std::vector<HashUpdaterScheduling::KnownLocalItem> hashed;
    hashed.reserve(round.size());
    for (std::size_t index = 0; index < round.size(); ++index) {
        if (!records[index]) {
            continue;
        }
        hashed.push_back({(*records[index])->item().identifier(), round[index].item->localURL()});
    }
    if (dependencies_.hashUpdaterScheduler && !hashed.empty()) {
        dependencies_.hashUpdaterScheduler->scheduleAllKnown(hashed);
    }
    platform::DispatchQueue::main()->async([self = shared_from_this(), round = std::move(round),
                                            records = std::move(records)] {
        for (std::size_t index = 0; index < round.size(); ++index) {
            const auto& done = round[index];
            const auto& local = records[index];
            if (local) {
                if (const auto& log = SyncLog::download(); log->isEnabled(platform::LogLevel::debug)) {
                    log->debug("Download succeeded {}, localURL {}", done.item->remoteIdentifier().string(),
                               done.item->localURL().string());
                }
                done.item->complete(*local);
            } else {
                SyncLog::download()->error("Failed to persist successful download for {}: {}",
                                           done.item->localURL().string(), local.error().description());
                done.item->complete(std::unexpected(local.error()));
            }
            self->finishTask(done.task);
            downloadProgress(self->dependencies_.syncTaskDelegate, local ? Stage::succeeded : Stage::failed);
        }
    });
}

common::Result<std::shared_ptr<LocalFileContainer>, SyncResolverError>
DownloadManager::recordSucceeded(const Succeeded& done, std::unordered_set<ItemIdentifier>& adjustedFolders)
{
    if (done.placing) {
        return std::unexpected(*done.placing);
    }
    auto& persistence = *dependencies_.persistenceManager;
    const URL url = done.item->localURL();
    // A task that hashed what it wrote spares reading the file again.
    const auto written = done.task->writtenContentHashTree();
    auto local = LocalFileContainer::make(url, {done.item->remoteIdentifier(), done.apiItem->modificationTime()},
                                          dependencies_.rootDirectoryURL, persistence, true, written.get());
    if (!local) {
        return std::unexpected(local.error());
    }
    // Only what the record writes is read: the stored content hash when it
    // is kept, never the meta hash.
    auto remote = persistence.fetchRemoteFileContainerToRecordDownload(
        done.item->remoteIdentifier(), RemoteFileContainer::keepsContentHashAfterDownload(**local, *done.apiItem));
    if (!remote) {
        return std::unexpected(remote.error());
    }
    if (*remote) {
        if (auto updated = (*remote)->updateAfterSuccessfulDownload(**local, *done.apiItem); !updated) {
            return std::unexpected(updated.error());
        }
    }
    if (const auto& folder = (*local)->item().parentIdentifier(); !folder || adjustedFolders.insert(*folder).second) {
        file_manager::adjustParentDirectoryModificationTime((*local)->item(), dependencies_.rootDirectoryURL, persistence);
    }
    // The new content is a new file: the rows of the one it replaced (its
    // hashes, statuses and errors) go in the transaction that records the
    // new one.
    const bool renewed = done.replaced && *done.replaced != (*local)->item().identifier();
    common::Result<void, SyncResolverError> stored;
    const auto committed = performBatch(persistence, [&] {
        if (renewed) {
            stored = persistence.deleteLocalItem(*done.replaced, false);
        }
        if (stored) {
            stored = persistence.persist(local->get(), remote->get(), true);
        }
    });
    if (!stored) {
        return std::unexpected(stored.error());
    }
    if (!committed) {
        return std::unexpected(committed.error());
    }
    // The errors the download leaves behind go with the record, in the
    // round's transaction: their looks at the stored marks need no hand-off
    // of their own. Should the round's commit fail, recording the download
    // again takes them again.
    const LocalItem& recorded = (*local)->item();
    if (auto status = dependencies_.syncTaskDelegate.lock()) {
        if (auto gatherer = status->syncErrorGatherer()) {
            if (renewed) {
                // The file the errors were about is gone.
                gatherer->removeAllErrors(*done.replaced);
            }
            gatherer->removeErrors(recorded.identifier(), SyncErrorCategory::download);
            if (const auto& parent = recorded.parentIdentifier()) {
                gatherer->removeDownloadErrorsInDirectory(url, *parent);
            }
        }
    }
    return *local;
}

void DownloadManager::didFail(const std::shared_ptr<DownloadTask>& task, const std::shared_ptr<DownloadQueueItem>& item,
                              const SyncResolverError& error)
{
    if (error.kind() == SyncResolverError::Kind::canceled) {
        SyncLog::download()->debug("Download canceled {} localURL {}", item->remoteIdentifier().string(),
                                   item->localURL().string());
    } else {
        SyncLog::download()->info("Download task: {} localURL {}, failed with error: {}",
                                  item->remoteIdentifier().string(), item->localURL().string(), error.description());
    }
    if (const auto built = task->builtFile()) {
        built->remove();
    }
    processingQueue_->async([self = shared_from_this(), task, item, error] {
        auto& persistence = *self->dependencies_.persistenceManager;
        const URL url = item->localURL();
        auto record = [&]() -> common::Result<void, SyncResolverError> {
            if (!item->localFileContainer() && !LocalItem::localIdentifier(url)) {
                // A new file whose download failed has nothing on disk to
                // record: the error goes with its folder.
                auto parent = LocalItem::localIdentifier(url.parent_path());
                self->recordUserError(error, parent ? std::optional(*parent) : std::nullopt);
                return {};
            }
            auto local = LocalFileContainer::make(url, {item->remoteIdentifier(), std::nullopt},
                                                  self->dependencies_.rootDirectoryURL, persistence, false);
            if (!local) {
                return std::unexpected(local.error());
            }
            file_manager::adjustParentDirectoryModificationTime((*local)->item(), self->dependencies_.rootDirectoryURL,
                                                                persistence);
            if (auto stored = persistence.persist(local->get(), nullptr, true); !stored) {
                return std::unexpected(stored.error());
            }
            self->recordUserError(error, (*local)->item().identifier());
            if (self->dependencies_.hashUpdaterScheduler) {
                self->dependencies_.hashUpdaterScheduler->schedule(url);
            }
            return {};
        };
        if (auto recorded = record(); !recorded) {
            SyncLog::download()->error("Error while persisting failing download at URL {}: {}", url.string(),
                                       recorded.error().description());
        }
        platform::DispatchQueue::main()->async([self, task, item, error] {
            self->finishTask(task);
            item->complete(std::unexpected(error));
            // A task that ended before it started (not found, or no room
            // for its temporary) leaves the totals as a refused start does.
            const bool unscheduled = !task->didStart();
            downloadProgress(self->dependencies_.syncTaskDelegate, unscheduled ? Stage::unscheduled : Stage::failed);
        });
    });
}

common::Result<void, SyncResolverError> DownloadManager::createLocalFileContainer(DownloadQueueItem& downloadQueueItem)
{
    auto stored = dependencies_.persistenceManager->fetchLocalPersistableContainerForRemoteIdentifier(
        downloadQueueItem.remoteIdentifier());
    if (!stored) {
        return std::unexpected(stored.error());
    }
    auto container = std::dynamic_pointer_cast<LocalFileContainer>(*stored);
    if (!container) {
        auto made = createEmptyLocalFile(downloadQueueItem.localURL(), *downloadQueueItem.apiItem());
        if (!made) {
            return std::unexpected(made.error());
        }
        container = *made;
    }
    downloadQueueItem.setLocalFileContainer(container);
    const URL url = container->item().url(dependencies_.rootDirectoryURL);
    if (url != downloadQueueItem.localURL()) {
        downloadQueueItem.setLocalURL(url);
    }
    return {};
}

common::Result<DownloadManager::URL, SyncResolverError>
DownloadManager::takeFreeName(const URL& url, const std::function<common::Result<void, FileSystemError>(const URL&)>& take)
{
    // Each name is taken without replacing what may lie there, so a file that
    // appears meanwhile is never overwritten: it makes the next conflict name
    // be tried.
    const std::string wanted = url.filename().string();
    URL current = url;
    bool taken = false;
    for (std::int64_t attempt = 0; attempt < kMaxNameAttempts && !taken; ++attempt) {
        current = attempt == 0 ? url : url.parent_path() / LocalItem::conflictName(wanted, attempt);
        auto result = take(current);
        if (result) {
            taken = true;
        } else if (result.error().code != std::errc::file_exists) {
            return std::unexpected(SyncResolverError::from(result.error()));
        }
    }
    if (!taken) {
        return std::unexpected(SyncResolverError::from(FileSystemError::fromErrno(EEXIST, current)));
    }
    if (current != url) {
        auto event = SyncEvent::localItemRenamedDueToNameConflict(url, dependencies_.rootDirectoryURL,
                                                                  current.filename().string());
        if (auto status = dependencies_.syncStatusDelegate.lock(); event && status) {
            status->syncEventOccurred(*event);
        }
    }
    return current;
}

common::Result<std::optional<ItemIdentifier>, SyncResolverError>
DownloadManager::placeBuiltFile(DownloadQueueItem& item, DownloadTemporary& built)
{
    const URL& root = dependencies_.rootDirectoryURL;
    if (const auto container = item.localFileContainer()) {
        const URL url = item.localURL();
        if (auto moved = built.moveInto(root, url); !moved) {
            return std::unexpected(SyncResolverError::from(moved.error()));
        }
        return std::optional(container->item().identifier());
    }
    // A new file takes its name, or the first free conflict name, only now
    // that its content is whole.
    auto taken = takeFreeName(item.localURL(), [&](const URL& candidate) { return built.moveInto(root, candidate, false); });
    if (!taken) {
        return std::unexpected(taken.error());
    }
    item.setLocalURL(*taken);
    return std::optional<ItemIdentifier>();
}

common::Result<std::shared_ptr<LocalFileContainer>, SyncResolverError>
DownloadManager::createEmptyLocalFile(const URL& url, const SyncAPIItemWithHash& apiItem)
{
    auto taken = takeFreeName(url, [&](const URL& candidate) -> common::Result<void, FileSystemError> {
        // The process's own file: the sync folder's watcher does not report it.
        const platform::OwnWriteRegistry::Scope own(candidate);
        // Reached from the root one folder at a time: never made through a link.
        auto place = PathBelowRoot::open(dependencies_.rootDirectoryURL, candidate);
        if (!place) {
            return std::unexpected(place.error());
        }
        auto opened = place->openFile(O_WRONLY | O_CREAT | O_EXCL);
        if (!opened) {
            return std::unexpected(opened.error());
        }
        ::close(*opened);
        return {};
    });
    if (!taken) {
        return std::unexpected(taken.error());
    }
    const URL current = *taken;
    auto& persistence = *dependencies_.persistenceManager;
    // The content hash of the empty file is the placeholder hash of forty zeros.
    auto container = LocalFileContainer::make(current, {ItemIdentifier(apiItem.remoteIdentifier()),
                                                        apiItem.modificationTime()},
                                              dependencies_.rootDirectoryURL, persistence, true);
    if (!container) {
        return std::unexpected(container.error());
    }
    file_manager::adjustParentDirectoryModificationTime((*container)->item(), dependencies_.rootDirectoryURL,
                                                        persistence);
    auto remote = toRemotePersistableContainer(apiItem, PendingTransfer::download);
    if (!remote) {
        return std::unexpected(remote.error());
    }
    if (auto stored = persistence.persist(container->get(), remote->get(), true); !stored) {
        return std::unexpected(stored.error());
    }
    if (auto exclusive = file_manager::makeItemOwnerExclusive(current, dependencies_.rootDirectoryURL); !exclusive) {
        return std::unexpected(SyncResolverError::from(exclusive.error()));
    }
    return *container;
}

} // namespace korvana::sync
