/*
 * Takes uploads of local files from admission to a recorded outcome. A file is admitted on the
 * main thread, waits in a queue for its priority and takes a slot when one is free; after the
 * quota check a creation task or a block-by-block task sends it. A finished task comes back
 * through uploadTaskFinished(), which asks the server for the item's metadata. Confirmed uploads
 * are recorded in batches on the processing queue and answered on the main thread. The waiting and
 * running lists belong to the main thread, while creations_ has its own mutex.
 */
#include <KorvanaSync/transfers/UploadManager.h>

#include <KorvanaSync/core/PathSafety.h>
#include <KorvanaSync/core/SyncError.h>
#include <KorvanaSync/core/SyncLog.h>
#include <KorvanaSync/core/SyncTaskDelegate.h>
#include <KorvanaSync/hashes/FileContentHash.h>
#include <KorvanaSync/local/HashUpdaterScheduling.h>
#include <KorvanaSync/persistence/LocalFileContainer.h>
#include <KorvanaSync/persistence/PersistenceBatch.h>
#include <KorvanaSync/persistence/PersistenceManager.h>
#include <KorvanaSync/persistence/RemoteFileContainer.h>
#include <KorvanaSync/remote/SyncAPICommunicatorWithLocalItems.h>
#include <KorvanaSync/status/SyncErrorGatherable.h>
#include <KorvanaSync/transfers/CreateItemUploadTask.h>
#include <KorvanaSync/transfers/PartialUploadTask.h>
#include <KorvanaSync/transfers/TransferSafeguard.h>
#include <KorvanaSync/transfers/UploadTracker.h>

#include "OnMainThread.h"
#include "TransferErrors.h"
#include "hashes/HashRecordSupport.h"

#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/MainThread.h>
#include <KorvanaPlatform/sqlite/DatabaseBatch.h>
#include <KorvanaPlatform/sqlite/DatabasePool.h>

#include <algorithm>
#include <cctype>
#include <utility>

namespace korvana::sync {

namespace {

using Stage = SyncTaskDelegate::TaskStage;

// The delegate is held weakly, so a stage reported after it is gone is dropped.
void uploadProgress(const std::weak_ptr<SyncTaskDelegate>& delegate, Stage stage)
{
    if (auto status = delegate.lock()) {
        status->updateTaskProgress(TransferStatus::Source::upload, stage);
    }
}

} // namespace

// The safeguard is given the manager here and not in the constructor, because no shared pointer to
// the object exists until make_shared returns. A manager built without this function is not
// registered there.
std::shared_ptr<UploadManager> UploadManager::make(Dependencies dependencies)
{
    auto manager = std::make_shared<UploadManager>(std::move(dependencies));
    manager->dependencies_.transferSafeguard->setUploader(manager);
    return manager;
}

UploadManager::UploadManager(Dependencies dependencies)
    : dependencies_(std::move(dependencies))
    , processingQueue_(platform::DispatchQueue::create("UploadManager"))
{
    waitingQueue_[UploadPriority::normal];
    waitingQueue_[UploadPriority::high];
}

// The weak pointers handed to the tasks no longer lock at this point, so cancelling cannot lead
// back into the manager through them.
UploadManager::~UploadManager()
{
    SyncLog::uploadQueue()->debug("UploadManager deinit()");
    for (auto& running : uploading_) {
        running.task->cancel();
    }
}

bool UploadManager::isUploading() const
{
    return onMainThread([this] { return !uploading_.empty(); });
}

// Running files come first, then the waiting ones queue by queue. A file is popped from its queue
// before it enters uploading_, so it is not listed twice.
std::vector<ItemIdentifier> UploadManager::uploadingOrQueuedItems() const
{
    return onMainThread([this] {
        std::vector<ItemIdentifier> identifiers;
        for (const auto& running : uploading_) {
            identifiers.push_back(running.task->identifier());
        }
        for (const auto& [priority, queue] : waitingQueue_) {
            for (const auto& item : queue) {
                identifiers.push_back(item.localIdentifier);
            }
        }
        return identifiers;
    });
}

// Running tasks are compared one by one, but waiting files are looked up in waitingIdentifiers_,
// which mirrors the queues and saves walking them. A file that only waits for a quota retry is in
// neither and gives false.
bool UploadManager::isUploading(const ItemIdentifier& forLocalIdentifier) const
{
    return onMainThread([this, &forLocalIdentifier] {
        for (const auto& running : uploading_) {
            if (running.task->identifier() == forLocalIdentifier) {
                return true;
            }
        }
        return waitingIdentifiers_.contains(forLocalIdentifier);
    });
}

bool UploadManager::isCreating(const std::string& parentRemoteIdentifier, const std::string& name) const
{
    // Asked by the sync loop for every server file it does not know: no trip
    // to the main thread, and nothing to compare while no creation runs.
    std::vector<std::shared_ptr<CreateItemUploadTask>> running;
    {
        // The lock covers just the copying of strong pointers. Asking the tasks for their place
        // and normalizing names happen after it is released, so noteCreation() and
        // forgetCreation() are not held up, and the tasks stay alive during the comparison.
        std::lock_guard lock(creationsMutex_);
        for (const auto& weak : creations_) {
            if (auto task = weak.lock()) {
                running.push_back(std::move(task));
            }
        }
    }
    if (running.empty()) {
        return false;
    }
    // Both names are brought to NFC, so an "é" stored as one code point equals one stored as "e"
    // plus a combining accent. A byte comparison would miss that the server file is the one being
    // created here. A task without a place yet matches nothing.
    const std::string wanted = nfcNormalized(name);
    return std::ranges::any_of(running, [&](const std::shared_ptr<CreateItemUploadTask>& task) {
        const auto place = task->place();
        return place && place->parentRemoteIdentifier == parentRemoteIdentifier && nfcNormalized(place->name) == wanted;
    });
}

// Block-by-block tasks fail the cast and are not noted, as their server item exists already.
// Entries whose task is gone are swept out on the way, so the list does not grow with past
// uploads.
void UploadManager::noteCreation(const std::shared_ptr<UploadTask>& task)
{
    auto creation = std::dynamic_pointer_cast<CreateItemUploadTask>(task);
    if (!creation) {
        return;
    }
    std::lock_guard lock(creationsMutex_);
    std::erase_if(creations_, [](const std::weak_ptr<CreateItemUploadTask>& weak) { return weak.expired(); });
    creations_.push_back(creation);
}

// Also drops expired entries. A creation that was replaced by a block-by-block task needs no call
// of its own: its entry stops counting once the task object is destroyed.
void UploadManager::forgetCreation(const std::shared_ptr<UploadTask>& task)
{
    std::lock_guard lock(creationsMutex_);
    std::erase_if(creations_, [&](const std::weak_ptr<CreateItemUploadTask>& weak) {
        const auto held = weak.lock();
        return !held || held == task;
    });
}

bool UploadManager::hasUploadingOrQueuedItems() const
{
    return onMainThread([this] { return !uploading_.empty() || !waitingIdentifiers_.empty(); });
}

// waitingIdentifiers_ and the queues must change together, here as in popWaiting(), clearWaiting()
// and cancelUpload(). An identifier left behind would make isUploading() refuse that file from
// then on. It is inserted first because the next line moves the item away.
void UploadManager::pushWaiting(UploadPriority priority, QueueItem item)
{
    waitingIdentifiers_.insert(item.localIdentifier);
    waitingQueue_[priority].push_back(std::move(item));
}

// The caller must have checked that this queue is not empty, since front() and pop_front() on an
// empty one are undefined.
UploadManager::QueueItem UploadManager::popWaiting(UploadPriority priority)
{
    auto& queue = waitingQueue_[priority];
    QueueItem item = std::move(queue.front());
    queue.pop_front();
    waitingIdentifiers_.erase(item.localIdentifier);
    return item;
}

bool UploadManager::anyWaiting() const
{
    return std::any_of(waitingQueue_.begin(), waitingQueue_.end(),
                       [](const auto& entry) { return !entry.second.empty(); });
}

void UploadManager::clearWaiting()
{
    waitingQueue_[UploadPriority::normal].clear();
    waitingQueue_[UploadPriority::high].clear();
    waitingIdentifiers_.clear();
}

// On the main thread the file is admitted within the call, so a refusal reaches completionHandler
// before this function returns. From another thread the admission is posted, and the block's
// strong pointer keeps the manager alive until it has run.
void UploadManager::uploadFile(std::shared_ptr<LocalFileContainer> localFileContainer, UploadPriority priority,
                               UploadCompletion completionHandler)
{
    if (!platform::isMainThread()) {
        platform::DispatchQueue::main()->async(
            [self = shared_from_this(), localFileContainer = std::move(localFileContainer), priority,
             completionHandler = std::move(completionHandler)]() mutable {
                self->admit(std::move(localFileContainer), priority, std::move(completionHandler));
            });
        return;
    }
    admit(std::move(localFileContainer), priority, std::move(completionHandler));
}

void UploadManager::recordUserError(const SyncResolverError& error, const ItemIdentifier& localIdentifier)
{
    recordTransferError(dependencies_.syncTaskDelegate, error, dependencies_.rootDirectoryURL, localIdentifier,
                        SyncErrorCategory::upload);
}

// Runs on the main thread. The checks go from the cheap ones in memory to those that read the
// database, and each refusal records an error for the file and answers the completion at once. A
// file that passes is queued, and may even be started before this returns.
void UploadManager::admit(std::shared_ptr<LocalFileContainer> localFileContainer, UploadPriority priority,
                          UploadCompletion completionHandler)
{
    const LocalItem item = localFileContainer->item();
    const URL url = item.url(dependencies_.rootDirectoryURL);
    // Captures completionHandler by reference, so it may be used only before the handler is moved
    // into the queue item at the end.
    auto refuse = [&](const SyncResolverError& error) {
        recordUserError(error, item.identifier());
        SyncLog::uploadQueue()->info("Upload schedule for {}: {}", item.debugDescription(), error.description());
        if (completionHandler) {
            completionHandler(std::unexpected(error));
        }
    };
    if (isUploading(item.identifier())) {
        SyncLog::uploadQueue()->info("File for identifier {}, path: {} is already uploading / planned for upload",
                                     item.identifier().string(), item.rootRelativePath());
        refuse(SyncResolverError::alreadyRunning());
        return;
    }
    auto status = dependencies_.syncTaskDelegate.lock();
    if (!status || !status->canSyncTaskRun()) {
        refuse(SyncResolverError::unexpectedSituation("Item " + item.debugDescription() +
                                                      " added in upload queue while not allowed"));
        return;
    }
    // Files without a server identifier skip the tracker, which counts uploads by server item and
    // content hash. With an identifier but no local hash yet, the tracker decides whether the
    // upload may go ahead or has to wait for the hash.
    if (const auto& remoteIdentifier = item.remoteIdentifier()) {
        if (const auto& hash = localFileContainer->topLevelContentHash()) {
            if (!dependencies_.uploadTracker->canUpload(*remoteIdentifier, std::string(hash->string()))) {
                refuse(SyncResolverError::tooManyRepeatedUploads(url));
                return;
            }
        } else if (!dependencies_.uploadTracker->canUploadForMissingContentHash(*remoteIdentifier)) {
            refuse(SyncResolverError::unfulfilledRequirement("Waiting for contentHash calculation before upload"));
            return;
        }
    }
    auto remote = dependencies_.persistenceManager->fetchRemoteItem(item);
    if (!remote) {
        refuse(remote.error());
        return;
    }
    // Without a server record there is no pendingTransfer to tell the direction, so the safeguard
    // is asked whether this path is being downloaded. A failed answer refuses the upload as well:
    // sending a file that is still being written by a download would put partial content on the
    // server.
    if (!*remote) {
        auto downloading = dependencies_.transferSafeguard->isDownloading(url);
        if (!downloading || *downloading) {
            refuse(downloading ? SyncResolverError::unexpectedSituation("File should be downloaded instead")
                               : downloading.error());
            return;
        }
    } else if ((*remote)->pendingTransfer() == PendingTransfer::download) {
        refuse(SyncResolverError::unexpectedSituation("File should be downloaded instead"));
        // This condition does the marking itself: a record reaching it is set to pending upload
        // while the file still waits, and the branch body runs only when that write fails.
        return;
    } else if (auto marked = dependencies_.persistenceManager->updatePendingTransfer(PendingTransfer::upload,
                                                                                     (*remote)->identifier());
               !marked) {
        refuse(marked.error());
        return;
    }
    // The debug lines of every file build their texts only when they are written.
    if (const auto& log = SyncLog::uploadQueue(); log->isEnabled(platform::LogLevel::debug)) {
        log->debug("Item {} added in upload queue for path {}", item.debugDescription(), item.rootRelativePath());
    }
    // The file is queued before the start is tried, since startUploadIfAllowed() takes from the
    // queues. It may pick another file, as the high queue goes first and older entries precede
    // newer ones.
    pushWaiting(priority, QueueItem{item.identifier(), std::move(completionHandler)});
    uploadProgress(dependencies_.syncTaskDelegate, Stage::scheduled);
    startUploadIfAllowed();
}

// The block holds the manager weakly, so a start still pending does not prolong its life. When it
// runs, the slots and queues are looked at again, so a superfluous call does no harm.
void UploadManager::scheduleStart()
{
    platform::DispatchQueue::main()->async([weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->startUploadIfAllowed();
        }
    });
}

// Runs on the main thread and starts at most one file. With a limit of 3 and three running uploads
// it returns without touching the queues; the slot freed later brings the next call.
void UploadManager::startUploadIfAllowed()
{
    if (static_cast<std::int64_t>(uploading_.size()) >= dependencies_.maxConcurrentUploadCount) {
        return;
    }
    std::optional<QueueItem> next;
    // A normal file is taken only when no high one waits, so a steady flow of high priority files
    // holds the normal ones back.
    for (auto priority : {UploadPriority::high, UploadPriority::normal}) {
        if (!waitingQueue_[priority].empty()) {
            next = popWaiting(priority);
            break;
        }
    }
    if (!next) {
        return;
    }
    // Every early return in this lambda hands its error to the one place below that logs, records
    // and answers it. The item has left its queue by then, so a lost error would mean a file that
    // is neither waiting nor running and whose caller hears nothing.
    auto start = [&]() -> common::Result<void, SyncResolverError> {
        // The file's record, its parents' and its server record are read on
        // one reader in one snapshot, not with a hand-off each (marking the
        // server record gives the reader back, and later reads see the mark).
        std::optional<platform::DatabaseReadSession> reads;
        reads.emplace(*dependencies_.persistenceManager->databasePool());
        auto container = dependencies_.persistenceManager->fetchLocalFileContainer(next->localIdentifier);
        if (!container) {
            return std::unexpected(container.error());
        }
        if (!*container) {
            return std::unexpected(SyncResolverError::notFoundInDB());
        }
        // The completion also stays in next, from where a failed start is answered. After the task
        // has entered uploading_ no error leaves this lambda, so the upload item and next do not
        // both answer.
        auto uploadItem = std::make_shared<UploadItem>(*container, next->completion);
        const LocalItem& item = (*container)->item();
        SyncLog::uploadQueue()->debug("Starting upload for {}", item.name());
        const URL url = item.url(dependencies_.rootDirectoryURL);
        // The folder's record answers whether it may be written into and,
        // below, what a creation task needs of it: read once while nothing
        // is written in between.
        std::optional<LocalItem> storedParent;
        // An item without a parent identifier is no error here: storedParent stays empty, and the
        // check for the parent's server identifier further down turns the file away.
        const auto readParent = [&]() -> common::Result<void, SyncResolverError> {
            if (!item.parentIdentifier()) {
                return {};
            }
            auto stored = dependencies_.persistenceManager->fetchLocalItem(*item.parentIdentifier());
            if (!stored) {
                return std::unexpected(stored.error());
            }
            storedParent = std::move(*stored);
            return {};
        };
        if (auto read = readParent(); !read) {
            return read;
        }
        auto writable = item.isParentWritable(*dependencies_.persistenceManager, storedParent);
        if (!writable) {
            return std::unexpected(writable.error());
        }
        if (!*writable) {
            return std::unexpected(SyncResolverError::remoteItemIsReadOnly(url));
        }
        // The server record is read and judged again although admit() did so, because the file may
        // have waited long enough for a download to be planned or for the record to appear or
        // vanish.
        std::optional<RemoteItem> remote;
        if (item.remoteIdentifier()) {
            auto stored = dependencies_.persistenceManager->fetchRemoteItem(*item.remoteIdentifier());
            if (!stored) {
                return std::unexpected(stored.error());
            }
            remote = std::move(*stored);
        }
        if (remote) {
            if (remote->pendingTransfer() == PendingTransfer::download) {
                return std::unexpected(SyncResolverError::unexpectedSituation("File should be downloaded instead"));
            }
            if (auto marked = dependencies_.persistenceManager->updatePendingTransfer(PendingTransfer::upload,
                                                                                      remote->identifier());
                !marked) {
                return std::unexpected(marked.error());
            }
            // Read again after the write, as every read after it.
            if (auto read = readParent(); !read) {
                return read;
            }
        } else {
            // The same question as in admit(): no server record can say which way the transfer
            // goes, so the safeguard has to.
            auto downloading = dependencies_.transferSafeguard->isDownloading(url);
            if (!downloading) {
                return std::unexpected(downloading.error());
            }
            if (*downloading) {
                return std::unexpected(SyncResolverError::unexpectedSituation("File should be downloaded instead"));
            }
        }
        // The folder's whole record: a creation task started below uses it
        // with its server identifier instead of reading both again.
        CreateItemUploadTask::ParentAtStart parent;
        if (storedParent) {
            parent.remoteIdentifier = storedParent->remoteIdentifier();
            parent.record = std::make_shared<const LocalItem>(std::move(*storedParent));
        }
        // A server item can only be placed in a folder the server knows. The file is refused until
        // its folder has a server identifier.
        if (!parent.remoteIdentifier) {
            return std::unexpected(
                SyncResolverError::unfulfilledRequirement("Parent directory does not have a remoteID"));
        }
        // The reader goes back to the pool before the task is made and performed; kept longer, it
        // would be held through the quota question and whatever the task does within the call.
        reads.reset();
        auto task = uploadTask(uploadItem);
        if (!task) {
            return std::unexpected(task.error());
        }
        // The entry must exist before the quota is asked: the total there is summed over
        // uploading_, and a task that ends within the call is looked up here by finishTask().
        // Added afterwards, it would keep its slot although its upload is over.
        uploading_.push_back(Running{*task, uploadItem, false});
        noteCreation(*task);
        // A small file's quota question is answered within the call, which
        // then performs the task: only that perform may use what was read
        // here; one after an answer that came later reads afresh.
        const auto creation = std::dynamic_pointer_cast<CreateItemUploadTask>(*task);
        if (creation) {
            creation->useParentReadAtStart(std::move(parent));
        }
        checkAvailableQuotaAndStartTask(*task, uploadItem, url);
        if (creation) {
            creation->useParentReadAtStart(std::nullopt);
        }
        return {};
    };
    // The file is in neither list now, so a completion that asks for the same upload again is not
    // refused as already running. The start was not reported, hence the stage unscheduled instead
    // of failed.
    if (auto started = start(); !started) {
        const auto& error = started.error();
        SyncLog::uploadQueue()->info("Skiping upload for {}. Error while trying to start upload: {}",
                                     next->localIdentifier.string(), error.description());
        recordUserError(error, next->localIdentifier);
        if (next->completion) {
            next->completion(std::unexpected(error));
        }
        uploadProgress(dependencies_.syncTaskDelegate, Stage::unscheduled);
    }
    // The next waiting file starts in a block of its own. With none waiting
    // that block would find nothing: a file admitted later starts from its
    // own admission, and a slot freed later asks again when it is freed.
    if (anyWaiting()) {
        scheduleStart();
    }
}

std::shared_ptr<UploadTask> UploadManager::partialTask(const std::shared_ptr<UploadItem>& item)
{
    return std::make_shared<PartialUploadTask>(dependencies_.persistenceManager, dependencies_.syncAPICommunicator,
                                               item, ChunkSizeManager::currentBlockInfo(), weak_from_this(),
                                               dependencies_.syncTaskDelegate, dependencies_.rootDirectoryURL);
}

// The server identifier decides: without one the item has to be created, with one its content is
// sent block by block. The tracker is asked again because further uploads of the same content may
// have been recorded while the file waited; a missing hash passes here, having been judged in
// admit().
common::Result<std::shared_ptr<UploadTask>, SyncResolverError>
UploadManager::uploadTask(const std::shared_ptr<UploadItem>& item)
{
    const auto container = item->localFileContainer();
    const LocalItem& localItem = container->item();
    if (!localItem.remoteIdentifier()) {
        return std::make_shared<CreateItemUploadTask>(dependencies_.persistenceManager, item,
                                                      dependencies_.rootDirectoryURL, weak_from_this(),
                                                      dependencies_.syncAPICommunicator);
    }
    if (const auto& hash = container->topLevelContentHash();
        hash && !dependencies_.uploadTracker->canUpload(*localItem.remoteIdentifier(), std::string(hash->string()))) {
        return std::unexpected(SyncResolverError::tooManyRepeatedUploads(localItem.url(dependencies_.rootDirectoryURL)));
    }
    return partialTask(item);
}

void UploadManager::checkAvailableQuotaAndStartTask(std::shared_ptr<UploadTask> task, std::shared_ptr<UploadItem> item,
                                                    URL url)
{
    // The new task is already in uploading_, so its own size is part of the total: 30 bytes
    // running and 10 new give size 10 and total 40. Negative sizes count as 0, as casting -1 to an
    // unsigned 64-bit value would give 18446744073709551615.
    std::uint64_t total = 0;
    for (const auto& running : uploading_) {
        total += static_cast<std::uint64_t>(std::max<std::int64_t>(0, running.task->itemSize()));
    }
    const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(0, task->itemSize()));
    dependencies_.syncAPICommunicator->isEnoughQuotaAvailableForUpload(
        size, total,
        [weak = weak_from_this(), task, item, url](common::Result<void, SyncAPIError> result) {
            // The manager may be gone when the answer comes; the task is then not performed.
            auto self = weak.lock();
            if (!self) {
                return;
            }
            // A refused quota ends the task on the same path as a failed transfer, which frees its
            // slot and, for lack of storage, plans a retry.
            if (!result) {
                self->uploadTaskFinished(task, item, std::unexpected(SyncResolverError::from(result.error())));
                return;
            }
            // Reported before perform(), which could finish within the call. TransferStatus cuts
            // finished down to started, so a success counted ahead of its start would be lost.
            uploadProgress(self->dependencies_.syncTaskDelegate, Stage::started);
            task->perform(url);
        });
}

// A successful result carries the server identifier, and the upload counts as confirmed only once
// the server returns that item's metadata. A failed or empty answer therefore ends as a failed
// upload, even though the task itself succeeded. The strong pointer keeps the manager alive until
// the answer.
void UploadManager::uploadTaskFinished(std::shared_ptr<UploadTask> task, std::shared_ptr<UploadItem> uploadItem,
                                       TaskResult result)
{
    if (!result) {
        uploadDidFail(task, uploadItem, result.error());
        return;
    }
    dependencies_.syncAPICommunicator->itemMetadata(
        SyncAPIItemIdentifier::pid(result->string()),
        [self = shared_from_this(), task, uploadItem](
            common::Result<SyncAPICommunicator::ItemWithHashPointer, SyncAPIError> answer) {
            if (!answer || !*answer) {
                self->uploadDidFail(task, uploadItem,
                                    answer ? SyncResolverError::unknown() : SyncResolverError::from(answer.error()));
                return;
            }
            self->uploadDidSucceed(task, uploadItem, *answer);
        });
}

void UploadManager::uploadDidSucceed(const std::shared_ptr<UploadTask>& task, const std::shared_ptr<UploadItem>& item,
                                     std::shared_ptr<const SyncAPIItemWithHash> apiItem)
{
    // Added before the round is asked for. The other way round, the round could run first, find
    // nothing and leave this upload unrecorded until the next confirmation.
    succeeded_.add({task, item, std::move(apiItem)});
    // Every confirmation asks for a round; a round takes all confirmed by
    // then, so the rounds after it may find nothing left.
    processingQueue_->async([self = shared_from_this()] { self->recordSucceeded(); });
}

void UploadManager::recordSucceeded()
{
    // Takes the whole list, so confirmations arriving from here on belong to a later round. The
    // results below line up with it by index: records[i] is the outcome of round[i], which the
    // hash updates and the answers rely on.
    std::vector<Succeeded> round = succeeded_.take();
    if (round.empty()) {
        return;
    }
    // The round's looks at the stored files and its reads and writes share
    // one write transaction: one commit and one status derivation for all of
    // them, reads without a hand-off of their own. Each upload's writes still
    // succeed or fail alone; when the commit fails nothing of it was kept,
    // and each upload is recorded again without a batch.
    auto& persistence = *dependencies_.persistenceManager;
    auto records = recordInBatches<Recorded, Succeeded>(
        persistence, round, [&](const Succeeded& done) { return recordSucceeded(done); },
        [](std::size_t count, const SyncResolverError& error) {
            SyncLog::upload()->warning("Cannot record {} uploads in one transaction, recording each without: {}",
                                       count, error.description());
        });
    // The answers, the hash updates and the next starts on the main thread,
    // where the confirmations came: each answer before the start it frees.
    platform::DispatchQueue::main()->async(
        [self = shared_from_this(), round = std::move(round), records = std::move(records)]() mutable {
            // Must precede the loop, which moves each record out; afterwards the hash updates
            // could no longer tell reliably which uploads were recorded.
            self->scheduleHashUpdates(round, records);
            for (std::size_t index = 0; index < round.size(); ++index) {
                self->endSucceeded(round[index], std::move(records[index]));
            }
        });
}

// Writes one confirmed upload into the database and returns the outcome without answering anyone,
// as it may run again when the batch cannot be committed. Answering, freeing the slot and removing
// items on the server are left to endSucceeded().
UploadManager::Recorded UploadManager::recordSucceeded(const Succeeded& done)
{
    const auto& task = done.task;
    const SyncAPIItemWithHash& apiItem = *done.apiItem;
    const LocalItem& localItem = done.item->localFileContainer()->item();
    auto& persistence = *dependencies_.persistenceManager;
    // The file may have been deleted while it went up (its record gone, or
    // its number handed to a new item): nothing of a new item is touched,
    // and a server item this upload made for the file goes again, or it
    // would come back on every device.
    Recorded recorded;
    auto stored = persistence.fetchLocalItem(localItem.identifier());
    const bool superseded = stored && *stored && localItem.isSupersededBy(**stored);
    // Three things must hold together: the record is missing or belongs to a newer item, this task
    // created the server item, and the file is no longer in its folder. A failed read proves
    // nothing and gives false, so a database error does not lead to removing a server item.
    recorded.gone = stored && (!*stored || superseded) && std::dynamic_pointer_cast<CreateItemUploadTask>(task) &&
                    CreateItemUploadTask::isGoneFromItsFolder(localItem, localItem.url(dependencies_.rootDirectoryURL));
    // The remote field is not filled in on this path, so readers of the result have to check gone
    // first.
    if (recorded.gone) {
        return recorded;
    }
    // Called on the spot, so that its early returns end up in recorded.remote instead of leaving
    // the function.
    recorded.remote = [&]() -> common::Result<std::shared_ptr<RemoteFileContainer>, SyncResolverError> {
        if (superseded) {
            return std::unexpected(SyncResolverError::notFoundInDB());
        }
        std::shared_ptr<RemoteFileContainer> remote;
        // The record read above holds the link (in the round's transaction,
        // or just before when the round is recorded again item by item): the
        // file's row is not read a second time for it.
        auto remoteIdentifier = stored && task->identifier() == localItem.identifier()
                                    ? common::Result<std::optional<ItemIdentifier>, SyncResolverError>(
                                          *stored ? (*stored)->remoteIdentifier() : std::nullopt)
                                    : persistence.fetchRemoteIdentifier(task->identifier());
        // Failed lookups are not reported: remote stays null and a container is built from the
        // server's answer instead, so the upload can still be recorded.
        if (remoteIdentifier && *remoteIdentifier) {
            if (auto storedRemote = persistence.fetchRemoteFileContainer(**remoteIdentifier)) {
                remote = *storedRemote;
            }
        }
        if (!remote) {
            auto made = toRemotePersistableContainer(apiItem, PendingTransfer::none);
            remote = made ? std::dynamic_pointer_cast<RemoteFileContainer>(*made) : nullptr;
            if (!remote) {
                return std::unexpected(SyncResolverError::unexpectedSituation(
                    "Cannot convert " + apiItem.path() + " to `RemoteFileContainer`"));
            }
        }
        if (auto status = dependencies_.syncTaskDelegate.lock()) {
            if (auto gatherer = status->syncErrorGatherer()) {
                gatherer->removeErrors(localItem.identifier(), SyncErrorCategory::upload);
            }
        }
        // A stored record still carries the upload mark set at admission. It is cleared only in
        // the object here and reaches the database with persist() below.
        if (auto updated = remote->updateWith(apiItem); !updated) {
            return std::unexpected(updated.error());
        }
        remote->setPendingTransfer(PendingTransfer::none);
        // The file's row read above, in the round's transaction with nothing
        // written since, is the one the link is written over: inside the
        // round it is not read again for the check nor for the link.
        auto persisted =
            stored ? persistence.persist(*remote, localItem, *stored) : persistence.persist(*remote, localItem);
        if (!persisted) {
            return std::unexpected(persisted.error());
        }
        auto localHash = persistence.fetchTopLevelFileContentHash(localItem.identifier(), HashLocation::local);
        if (!localHash) {
            return std::unexpected(localHash.error());
        }
        if (*localHash) {
            // The hash is lowercased before it is tracked and compared, so that "AB12" and "ab12"
            // do not look like different content. The tracked pair of server identifier and hash
            // is what canUpload() is later asked about, which stops the same content from being
            // sent over and over.
            const std::string hash = detail::lowercased(std::string((*localHash)->string()));
            dependencies_.uploadTracker->trackSuccessfulUpload(remote->item().identifier(), hash);
            // The local hashes are deleted only if the sizes agree while the hashes differ. With
            // different sizes they are left alone and the upload still counts as recorded.
            if (hash != apiItem.topLevelContentHash() && localItem.size() == apiItem.size()) {
                SyncLog::upload()->info("Upload finished but hashes don't match for {}", apiItem.remoteIdentifier());
                if (auto deleted = persistence.deleteFileContentHashes(localItem.identifier(), HashLocation::local, true);
                    !deleted) {
                    return std::unexpected(deleted.error());
                }
            }
        }
        return remote;
    }();
    return recorded;
}

// The scheduler is optional, and without it nothing is done. Files that are gone or could not be
// recorded are left out; if none remain, the scheduler is not called at all.
void UploadManager::scheduleHashUpdates(const std::vector<Succeeded>& round, const std::vector<Recorded>& records)
{
    if (!dependencies_.hashUpdaterScheduler) {
        return;
    }
    // Asked for together, before the answers: the folders above several of
    // the round's files are brought up to date once for all.
    // The uploaded items' identifiers are known: the file system is not
    // asked for them again.
    std::vector<HashUpdaterScheduling::KnownLocalItem> items;
    items.reserve(round.size());
    for (std::size_t index = 0; index < round.size(); ++index) {
        if (!records[index].gone && records[index].remote) {
            const LocalItem& item = round[index].item->localFileContainer()->item();
            items.push_back({item.identifier(), item.url(dependencies_.rootDirectoryURL)});
        }
    }
    if (!items.empty()) {
        dependencies_.hashUpdaterScheduler->scheduleAllKnown(items);
    }
}

// Closes one recorded upload in one of three ways: the file is gone, recording failed, or it
// succeeded. In each of them finishTask() precedes complete(), so a completion that uploads the
// same file again does not meet its own old entry and get refused as already running.
void UploadManager::endSucceeded(const Succeeded& done, Recorded recorded)
{
    const auto& task = done.task;
    const auto& item = done.item;
    const LocalItem& localItem = item->localFileContainer()->item();
    // The slot stays taken until the server item's removal has ended, so isUploading() keeps
    // answering true for the file and a new upload of it cannot overlap with the removal.
    if (recorded.gone) {
        CreateItemUploadTask::removeItemMadeForUpload(
            *dependencies_.syncAPICommunicator, localItem.url(dependencies_.rootDirectoryURL),
            done.apiItem->remoteIdentifier(), CreateItemUploadTask::Removal::fileGone,
            [self = shared_from_this(), task, item] {
                self->finishTask(task);
                item->complete(std::unexpected(SyncResolverError::notFoundInDB()));
                uploadProgress(self->dependencies_.syncTaskDelegate, Stage::failed);
            });
        return;
    }
    if (!recorded.remote) {
        finishTask(task);
        item->complete(std::unexpected(recorded.remote.error()));
        uploadProgress(dependencies_.syncTaskDelegate, Stage::failed);
        return;
    }
    if (const auto& log = SyncLog::upload(); log->isEnabled(platform::LogLevel::debug)) {
        log->debug("Upload succeeded {}, path {}", task->identifier().string(), task->itemRootRelativePath());
    }
    // Success also sets the quota retry delay back to its first value.
    finishTask(task, true);
    item->complete(*recorded.remote);
    // Posted, not reported at once: finishTask() has already queued the next start, which
    // therefore runs first. If that file's quota is answered within the call, started goes from 1
    // to 2 before finished becomes 1, so TransferStatus does not see the two equal in between and
    // keeps counting new files openly.
    platform::DispatchQueue::main()->async(
        [delegate = dependencies_.syncTaskDelegate] { uploadProgress(delegate, Stage::succeeded); });
}

void UploadManager::uploadDidFail(const std::shared_ptr<UploadTask>& task, const std::shared_ptr<UploadItem>& item,
                                  const SyncResolverError& error)
{
    // A file created empty to be filled block by block whose filling failed
    // before any content landed: the empty item goes again (a cancelled
    // upload keeps it, marked unfinished, for the next one to fill).
    if (error.kind() != SyncResolverError::Kind::canceled) {
        // Has to be asked before finishTask() erases the running entry, which is where the created
        // item's identifier is kept.
        if (auto created = emptyItemCreatedBy(task)) {
            const LocalItem localItem = item->localFileContainer()->item();
            // The local link goes before the server item. Otherwise the file's record would point
            // to an item that no longer exists, and the next upload would try to fill that instead
            // of creating a new one. The failure is answered only when the removal has ended.
            forgetCreatedItem(localItem.identifier(), *created);
            CreateItemUploadTask::removeItemMadeForUpload(
                *dependencies_.syncAPICommunicator, localItem.url(dependencies_.rootDirectoryURL), *created,
                CreateItemUploadTask::Removal::uploadFailedEmpty,
                [self = shared_from_this(), task, item, error] { self->endFailedUpload(task, item, error); });
            return;
        }
    }
    endFailedUpload(task, item, error);
}

// Gives an identifier only for a block-by-block task that sent no content and whose running entry
// notes an item created empty. After a cancel the entry is gone, so the answer is empty then too.
std::optional<std::string> UploadManager::emptyItemCreatedBy(const std::shared_ptr<UploadTask>& task)
{
    auto partial = std::dynamic_pointer_cast<PartialUploadTask>(task);
    if (!partial || partial->sentContent()) {
        return std::nullopt;
    }
    return onMainThread([this, &task]() -> std::optional<std::string> {
        auto found = std::find_if(uploading_.begin(), uploading_.end(),
                                  [&](const Running& running) { return running.task == task; });
        return found == uploading_.end() ? std::nullopt : found->createdItem;
    });
}

// Errors in here are logged and not returned, because the upload has already failed for another
// reason and that one is to be reported.
void UploadManager::forgetCreatedItem(const ItemIdentifier& localIdentifier, const std::string& remoteIdentifier)
{
    auto& persistence = *dependencies_.persistenceManager;
    const ItemIdentifier created(remoteIdentifier);
    // The record is unlinked only while it still points to the created item; one that was linked
    // to another server item meanwhile keeps its link.
    if (auto container = persistence.fetchLocalFileContainer(localIdentifier);
        container && *container && (*container)->item().remoteIdentifier() == created) {
        (*container)->item().setRemoteIdentifier(std::nullopt);
        if (auto unlinked = persistence.persist(container->get(), nullptr, false); !unlinked) {
            SyncLog::upload()->info("Cannot unlink {} from {}: {}", localIdentifier.string(), remoteIdentifier,
                                    unlinked.error().description());
        }
    }
    if (auto deleted = persistence.deleteRemoteItem(created, false, true); !deleted) {
        SyncLog::upload()->info("Cannot forget the item {}: {}", remoteIdentifier, deleted.error().description());
    }
}

// One timer serves all files refused for quota. A file that arrives while it is armed just joins
// the set and waits for what is left of the delay.
void UploadManager::retryLaterForQuota(const ItemIdentifier& localIdentifier)
{
    onMainThread([this, &localIdentifier] {
        waitingForQuota_.insert(localIdentifier);
        if (quotaRetryArmed_) {
            return true;
        }
        quotaRetryArmed_ = true;
        SyncLog::uploadQueue()->info("Uploads refused for the storage quota are tried again in {} s",
                                     std::chrono::duration_cast<std::chrono::seconds>(quotaRetryDelay_).count());
        platform::DispatchQueue::main()->asyncAfter(quotaRetryDelay_, [weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                self->retryWaitingForQuota();
            }
        });
        // Doubled after arming, so the timer above used the old value. Starting from d the waits
        // are d, 2d, 4d and so on up to lastQuotaRetryDelay, until a successful upload brings back
        // the first one.
        quotaRetryDelay_ = std::min(quotaRetryDelay_ * 2, lastQuotaRetryDelay);
        return true;
    });
}

void UploadManager::retryWaitingForQuota()
{
    // Flag and set are reset before the loop because uploadFile() admits within the call here: an
    // upload refused again at once would go through retryLaterForQuota(), which must be able to
    // arm a new timer and to insert into the set without disturbing the one being walked.
    quotaRetryArmed_ = false;
    const auto waiting = std::exchange(waitingForQuota_, {});
    for (const auto& identifier : waiting) {
        auto container = dependencies_.persistenceManager->fetchLocalFileContainer(identifier);
        // Files whose record is missing or unreadable are dropped from the retries, as are those
        // that someone else has queued in the meantime.
        if (!container || !*container || isUploading(identifier)) {
            continue;
        }
        SyncLog::uploadQueue()->info("Trying the upload of {} again after the storage quota refused it",
                                     (*container)->item().rootRelativePath());
        // No completion is passed, since the caller was already answered when the quota refused
        // the upload the first time.
        uploadFile(*container, UploadPriority::normal, nullptr);
    }
}

// The common end of uploads that failed or were cancelled after their task was made. It keeps the
// server record marked, records the error, plans a quota retry if needed, and only then frees the
// slot and answers.
void UploadManager::endFailedUpload(const std::shared_ptr<UploadTask>& task, const std::shared_ptr<UploadItem>& item,
                                    const SyncResolverError& error)
{
    if (error.kind() == SyncResolverError::Kind::canceled) {
        SyncLog::upload()->debug("Upload canceled {} path {}", task->identifier().string(),
                                 task->itemRootRelativePath());
    } else {
        SyncLog::upload()->info("Upload task: {} path {}, failed with error: {}", task->identifier().string(),
                                task->itemRootRelativePath(), error.description());
    }
    // The link is read from the database, not from the container, which may predate changes such
    // as the unlinking in forgetCreatedItem(). Without a link there is nothing to mark. A failed
    // mark is only logged, so the upload still gets its end.
    auto remoteIdentifier = dependencies_.persistenceManager->fetchRemoteIdentifier(task->identifier());
    if (remoteIdentifier && *remoteIdentifier) {
        if (auto marked = dependencies_.persistenceManager->updatePendingTransfer(PendingTransfer::upload,
                                                                                  **remoteIdentifier);
            !marked) {
            SyncLog::upload()->info("Cannot update pendingTransfer for {}: {}", task->itemRootRelativePath(),
                                    marked.error().description());
        }
    } else if (!remoteIdentifier) {
        SyncLog::upload()->info("Cannot update pendingTransfer for {}: {}", task->itemRootRelativePath(),
                                remoteIdentifier.error().description());
    }
    const ItemIdentifier localIdentifier = item->localFileContainer()->item().identifier();
    // Recorded and put up for a retry before complete() runs, so the caller finds both in place.
    recordUserError(error, localIdentifier);
    if (const auto userError = SyncError::from(error, dependencies_.rootDirectoryURL);
        userError && userError->kind() == SyncError::Kind::insufficientRemoteStorage) {
        retryLaterForQuota(localIdentifier);
    }
    finishTask(task);
    item->complete(std::unexpected(error));
    // A task turned away by the quota question was not reported as started, so it leaves as
    // unscheduled. Reporting it as failed could lower the started count on behalf of another
    // transfer.
    uploadProgress(dependencies_.syncTaskDelegate, task->wasStarted() ? Stage::failed : Stage::unscheduled);
}

// Frees the task's slot. Calling it for a task that is no longer listed, as after a cancel, is
// harmless: nothing is erased, and a start is asked for only if files wait.
void UploadManager::finishTask(const std::shared_ptr<UploadTask>& task, bool succeeded)
{
    // A finished creation's answer is recorded (or it failed): a server item
    // it made is known from now on.
    forgetCreation(task);
    const bool anotherWaits = onMainThread([this, &task, succeeded] {
        if (succeeded) {
            quotaRetryDelay_ = firstQuotaRetryDelay;
        }
        // The task itself: a cancelled upload that ends late must not take
        // out the upload of the same file that started after the cancel.
        auto found = std::find_if(uploading_.begin(), uploading_.end(),
                                  [&](const Running& running) { return running.task == task; });
        if (found != uploading_.end()) {
            uploading_.erase(found);
        }
        return anyWaiting();
    });
    // The freed slot goes to a waiting file; with none waiting, the next file
    // admitted starts from its admission.
    if (anotherWaits) {
        scheduleStart();
    }
}

// Swaps the task inside its running entry, so the upload keeps its slot and no other file can
// start in between. Returns false, changing nothing, if the entry is gone after a cancel or if a
// second fallback is asked for; the caller then has to end the upload itself.
bool UploadManager::replaceTask(const std::shared_ptr<UploadTask>& task, const std::shared_ptr<UploadTask>& replacement,
                                bool isFallback)
{
    return onMainThread([this, &task, &replacement, isFallback] {
        auto found = std::find_if(uploading_.begin(), uploading_.end(),
                                  [&](const Running& running) { return running.task == task; });
        if (found == uploading_.end() || (isFallback && found->fellBack)) {
            return false;
        }
        found->task = replacement;
        // Once set, the flag stays. Create to blocks leaves it false, blocks back to create sets
        // it, create to blocks again keeps it true, and the next way back to create is refused
        // above.
        found->fellBack = found->fellBack || isFallback;
        return true;
    });
}

// Goes on with block-by-block sending after a creation that did not bring the whole content. The
// file's record is linked to the new server item, the creation's place is taken by a partial task,
// and that task is performed without asking for the quota again.
void UploadManager::uploadShouldContinueWithPartialUpload(std::shared_ptr<UploadTask> task,
                                                          std::shared_ptr<UploadItem> uploadItem,
                                                          std::shared_ptr<const SyncAPIItem> apiItem)
{
    // A copy, because prepare() gives the upload item a new container, while the error path still
    // needs the item as it was uploaded.
    const LocalItem uploaded = uploadItem->localFileContainer()->item();
    const auto localIdentifier = uploaded.identifier();
    auto prepare = [&]() -> common::Result<void, SyncResolverError> {
        auto remote = toRemotePersistableContainer(*apiItem, PendingTransfer::upload);
        if (!remote) {
            return std::unexpected(remote.error());
        }
        // Stored as pending upload, since the content has yet to follow. This write links the file
        // to its server item, so the container has to be fetched again after it: the old one does
        // not know the link, and the partial task works from the upload item's container.
        if (auto stored = dependencies_.persistenceManager->persist(**remote, uploaded); !stored) {
            return std::unexpected(stored.error());
        }
        auto container = dependencies_.persistenceManager->fetchLocalFileContainer(localIdentifier);
        if (!container) {
            return std::unexpected(container.error());
        }
        if (!*container) {
            return std::unexpected(SyncResolverError::notFoundInDB());
        }
        uploadItem->setLocalFileContainer(*container);
        return {};
    };
    // The file went meanwhile: the empty item made for it goes too.
    auto endWith = [&](SyncResolverError error) {
        const URL url = uploaded.url(dependencies_.rootDirectoryURL);
        // As long as the file is in its folder, the error takes the usual way and the server item
        // is left in place for a later attempt.
        if (!CreateItemUploadTask::isGoneFromItsFolder(uploaded, url)) {
            uploadTaskFinished(task, uploadItem, std::unexpected(std::move(error)));
            return;
        }
        CreateItemUploadTask::removeItemMadeForUpload(
            *dependencies_.syncAPICommunicator, url, apiItem->remoteIdentifier(),
            CreateItemUploadTask::Removal::fileGone, [self = shared_from_this(), task, uploadItem, error = std::move(error)] {
                self->uploadTaskFinished(task, uploadItem, std::unexpected(error));
            });
    };
    if (auto prepared = prepare(); !prepared) {
        endWith(prepared.error());
        return;
    }
    auto partial = partialTask(uploadItem);
    if (!replaceTask(task, partial, false)) {
        // Cancelled meanwhile: the create task's end is the upload's end.
        endWith(SyncResolverError::canceled());
        return;
    }
    // Looked up by the new task, as the entry no longer holds the old one. The identifier must be
    // noted before perform(), because a failure during it asks emptyItemCreatedBy() at once. A
    // missing size counts as empty.
    onMainThread([this, &partial, &apiItem] {
        auto found = std::find_if(uploading_.begin(), uploading_.end(),
                                  [&](const Running& running) { return running.task == partial; });
        // Only an item created empty: one that holds a first version of the
        // file (it grew while being created) is not taken back.
        if (found != uploading_.end() && apiItem->size().value_or(0) == 0) {
            found->createdItem = apiItem->remoteIdentifier();
        }
        return true;
    });
    partial->perform(uploadItem->localFileContainer()->item().url(dependencies_.rootDirectoryURL));
}

// Replaces a block-by-block upload that is stuck by a fresh creation in the same slot, once for
// each running entry.
void UploadManager::partialUploadTaskCannotProceed(std::shared_ptr<UploadTask> task,
                                                   std::shared_ptr<UploadItem> uploadItem)
{
    const LocalItem item = uploadItem->localFileContainer()->item();
    SyncLog::upload()->info("Partial upload of {} cannot proceed, retrying the upload from scratch...",
                            item.debugDescription());
    auto create = std::make_shared<CreateItemUploadTask>(dependencies_.persistenceManager, uploadItem,
                                                         dependencies_.rootDirectoryURL, weak_from_this(),
                                                         dependencies_.syncAPICommunicator);
    // Noted before it can run, so isCreating() knows the creation before the server could list its
    // item. If the replacement is refused, the task dies with this function and its entry expires
    // by itself.
    noteCreation(create);
    if (!replaceTask(task, create, true)) {
        // Starting from scratch once more could go on without end.
        uploadTaskFinished(task, uploadItem,
                           std::unexpected(SyncResolverError::unexpectedSituation(
                               "Upload of " + task->itemRootRelativePath() +
                               " cannot be sent block by block after it was created again")));
        return;
    }
    create->perform(item.url(dependencies_.rootDirectoryURL));
}

// Looks among the running uploads first, then in both queues. A running task reports its end
// itself when it winds down, so a progress stage is reported here only for a waiting file.
void UploadManager::cancelUpload(const ItemIdentifier& localIdentifier)
{
    onMainThread([this, &localIdentifier] {
        auto running = std::find_if(uploading_.begin(), uploading_.end(), [&](const Running& entry) {
            return entry.task->identifier() == localIdentifier;
        });
        if (running != uploading_.end()) {
            // The own pointer keeps the task alive after its entry is erased. The entry goes
            // before cancel(), so a task that ends within that call finds nothing to erase in
            // finishTask() and cannot invalidate the iterator used here.
            auto task = running->task;
            uploading_.erase(running);
            task->cancel();
            // Its slot is free from now: a waiting file takes it without
            // waiting for the cancelled upload to wind down.
            if (anyWaiting()) {
                scheduleStart();
            }
            return true;
        }
        for (auto priority : {UploadPriority::normal, UploadPriority::high}) {
            auto& queue = waitingQueue_[priority];
            auto waiting = std::find_if(queue.begin(), queue.end(),
                                        [&](const QueueItem& item) { return item.localIdentifier == localIdentifier; });
            if (waiting != queue.end()) {
                // The identifier is erased first because it is read through the iterator that the
                // next line invalidates.
                waitingIdentifiers_.erase(waiting->localIdentifier);
                queue.erase(waiting);
                uploadProgress(dependencies_.syncTaskDelegate, Stage::unscheduled);
                return true;
            }
        }
        return false;
    });
}

void UploadManager::cancelAll()
{
    onMainThread([this] {
        // The queues are emptied before any task is cancelled; otherwise the freed slots would be
        // given to waiting files that are to be dropped as well. A quota timer already armed still
        // fires, but finds only files refused after this point.
        clearWaiting();
        waitingForQuota_.clear();
        // The list is moved out before the loop, since a task that ends within cancel() comes back
        // to finishTask() and would erase from the vector being walked. The clear() that follows
        // gives the moved-from vector a definite empty state.
        auto running = std::move(uploading_);
        uploading_.clear();
        for (auto& entry : running) {
            entry.task->cancel();
        }
        // The reset comes after the cancels, so stages they report within the call are wiped out
        // along with the older counts.
        if (auto status = dependencies_.syncTaskDelegate.lock()) {
            status->resetUploads();
        }
        return true;
    });
}

} // namespace korvana::sync
