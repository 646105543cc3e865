// The local-changes listener: event gate, file adds and updates, directory
// creation, permission changes, and the request registry all handlers share.

#include <KorvanaSync/local/LocalChangesListenerImplementation.h>

#include <KorvanaSync/core/FileManagerExtensions.h>
#include <KorvanaSync/core/KorvanaSync.h>
#include <KorvanaSync/core/NameSpelling.h>
#include <KorvanaSync/core/PathSafety.h>
#include <KorvanaSync/core/SelectiveSyncHandlerInternal.h>
#include <KorvanaSync/core/SyncLog.h>
#include <KorvanaSync/core/SyncStatusDelegate.h>
#include <KorvanaSync/core/SyncTaskDelegate.h>
#include <KorvanaSync/core/UrlHelpers.h>
#include <KorvanaSync/local/FileContentHashScheduling.h>
#include <KorvanaSync/local/HashUpdaterScheduling.h>
#include <KorvanaSync/local/LocalChangesChecker.h>
#include <KorvanaSync/local/LocalChangesListenerAPICommunicator.h>
#include <KorvanaSync/local/LocalChangesListenerRequestQueue.h>
#include <KorvanaSync/local/LocalItemIgnoreDecider.h>
#include <KorvanaSync/local/ParentDirectoryModificationTime.h>
#include <KorvanaSync/persistence/LocalDirectoryContainer.h>
#include <KorvanaSync/persistence/LocalFileContainer.h>
#include <KorvanaSync/persistence/PersistenceManager.h>

#include "LocalItemChange.h"
#include "SupportedItemKind.h"

#include <KorvanaPlatform/MainThread.h>

#include <unistd.h>

#include <utility>

namespace korvana::sync {

namespace {

// Both limits go to the request queue that the constructor makes itself; a queue handed in by the
// caller does not receive them.
constexpr std::int64_t maxWaitingRequestCount = 300;
constexpr std::int64_t maxOnGoingRequestCount = 5;

} // namespace

// Makes the listener as a shared object, which it must be: submit calls shared_from_this, and the
// completions hold weak_from_this.
std::shared_ptr<LocalChangesListenerImplementation> LocalChangesListenerImplementation::create(
    Duration apiRequestDelay, Duration createDirectoryRequestDelay, std::filesystem::path rootDirectoryURL,
    Collaborators collaborators)
{
    return std::make_shared<LocalChangesListenerImplementation>(PrivateTag{}, apiRequestDelay,
                                                                createDirectoryRequestDelay,
                                                                std::move(rootDirectoryURL), std::move(collaborators));
}

// Members are initialised in the order the class declares them, whatever order stands here. The
// communicator reads the hash updater scheduler and the root URL, and the request queue reads the
// communicator, so each must be declared after what it uses. The clock is copied into the queue
// and moved into its member, so the member must come after the queue.
LocalChangesListenerImplementation::LocalChangesListenerImplementation(PrivateTag, Duration apiRequestDelay,
                                                                       Duration createDirectoryRequestDelay,
                                                                       std::filesystem::path rootDirectoryURL,
                                                                       Collaborators collaborators)
    : rootDirectoryURL_(normalizedPath(rootDirectoryURL))
    , persistenceManager_(collaborators.syncDependencies.persistenceManager)
    , localChangesQueue_(platform::DispatchQueue::create("LocalChangesListenerImplementation",
                                                         platform::DispatchQueue::Attribute::serial,
                                                         KorvanaSync::Queue::localItemsQueue()))
    , syncTaskDelegate_(std::move(collaborators.syncTaskDelegate))
    , hashUpdaterScheduler_(std::move(collaborators.hashUpdaterScheduler))
    , selectiveSyncHandler_(std::move(collaborators.selectiveSyncHandler))
    , localChangesListenerAPICommunicator_(std::make_shared<LocalChangesListenerAPICommunicator>(
          collaborators.syncDependencies, hashUpdaterScheduler_, rootDirectoryURL_,
          std::move(collaborators.nameHashUpdater)))
    , requestQueue_(collaborators.requestQueue
                        ? std::move(collaborators.requestQueue)
                        : LocalChangesListenerRequestQueue::create(apiRequestDelay, localChangesListenerAPICommunicator_,
                                                                   maxWaitingRequestCount, maxOnGoingRequestCount,
                                                                   collaborators.clock))
    , localChangesChecker_(std::move(collaborators.localChangesChecker))
    , localItemIgnoreDecider_(std::move(collaborators.localItemIgnoreDecider))
    , fileContentHashProviderScheduler_(std::move(collaborators.fileContentHashProviderScheduler))
    , syncStatusDelegate_(collaborators.syncDependencies.syncStatusDelegate)
    , clock_(collaborators.clock ? std::move(collaborators.clock) : platform::Clock::system())
    , createDirectoryRequestDelay_(createDirectoryRequestDelay)
{
}

// ---------------------------------------------------------------- gate

bool LocalChangesListenerImplementation::passesGate(const URL& url, std::string_view eventName, bool reportIgnored)
{
    // This check runs on the caller's thread, before anything is queued. Once
    // stopListeningForTearDown has cleared the flag new events end here, while work already on the
    // queue still runs.
    if (!shouldProcessEvents_.load()) {
        SyncLog::fileSystemEvents()->debug("Stopped listening, {} event not processed for url: {}", eventName,
                                           url.string());
        return false;
    }
    bool ignored = localItemIgnoreDecider_ && localItemIgnoreDecider_->shouldIgnoreItem(url, true, true);
    if (ignored) {
        SyncLog::localChangesListener()->info("Ignored {} event for url: {}", eventName, url.string());
    } else if (reportIgnored) {
        // The kind is read from the disk, so it is asked only for events that expect an item
        // there. A deletion passes false for reportIgnored: nothing is left to inspect, and the
        // event must still reach the record.
        const SupportedItemKind kind = supportedItemKindBelow(url, rootDirectoryURL_);
        if (kind == SupportedItemKind::unsupported) {
            // Links, pipes, sockets and devices are never recorded nor opened.
            SyncLog::localChangesListener()->info("Unsupported item (symbolic link, pipe, socket or device), {} "
                                                  "event not processed for url: {}",
                                                  eventName, url.string());
            ignored = true;
        } else if (kind == SupportedItemKind::otherFileSystem) {
            SyncLog::localChangesListener()->info("Unsupported item on another file system than the sync root, {} "
                                                  "event not processed for url: {}",
                                                  eventName, url.string());
            ignored = true;
        }
    }
    if (ignored) {
        // An ignored deletion is not reported, as there is no item left whose status could be
        // shown.
        if (auto delegate = syncStatusDelegate_.lock(); delegate && reportIgnored) {
            delegate->itemStatusChanged(url, KvItemSyncStatus::ignored);
        }
        return false;
    }
    SyncLog::fileSystemEvents()->debug("{} event for url: {}", eventName, url.string());
    return true;
}

// Every handler's work goes through this serial queue, so two events never change the records at
// the same time and they are handled in the order they were submitted. The strong reference keeps
// the listener alive until its work has run.
void LocalChangesListenerImplementation::submit(std::function<void(LocalChangesListenerImplementation&)> work)
{
    localChangesQueue_->async([self = shared_from_this(), work = std::move(work)] {
        {
            // The identifiers of one event share what they learn of
            // directories that must be listed to check a name's spelling.
            file_manager::NameSpellingCache nameSpellings;
            const file_manager::NameSpellingScope scope(nameSpellings);
            work(*self);
        }
        // Runs after the spelling cache is gone, and also after work that failed, since the
        // handlers log their errors and return normally.
        if (self->localChangesChecker_) {
            self->localChangesChecker_->perform(nullptr);
        }
    });
}

// The queue is serial, so the block comes after all work submitted before this call, and then
// moves to the main queue. Work submitted later is not waited for, nor are requests that still
// wait for the server.
void LocalChangesListenerImplementation::notifyWhenIdle(std::function<void()> block)
{
    localChangesQueue_->async([block = std::move(block)] { platform::DispatchQueue::main()->async(block); });
}

// ------------------------------------------------------ entry points

void LocalChangesListenerImplementation::fileAddedOrUpdated(const URL& at)
{
    if (!passesGate(at, "file added", true)) {
        return;
    }
    submit([at](LocalChangesListenerImplementation& self) {
        // The updater is paused only when the file was recorded as changed or found in a read-only
        // folder. An unchanged file or an error gives false and leaves it running.
        if (self.addOrUpdateFile(at) && self.hashUpdaterScheduler_) {
            self.hashUpdaterScheduler_->pauseTemporarily();
        }
    });
}

void LocalChangesListenerImplementation::directoryAdded(const URL& at)
{
    if (!passesGate(at, "directory added", true)) {
        return;
    }
    submit([at](LocalChangesListenerImplementation& self) {
        // Paused before the work and in every case, because addDirectory does not tell whether it
        // changed anything.
        if (self.hashUpdaterScheduler_) {
            self.hashUpdaterScheduler_->pauseTemporarily();
        }
        self.addDirectory(at);
    });
}

void LocalChangesListenerImplementation::fileMovedOrRenamed(const URL& oldURL, const URL& newURL)
{
    // The gate is asked about the new URL, where the item now stands; the old one no longer leads
    // to it.
    if (!passesGate(newURL, "file moved or renamed", true)) {
        return;
    }
    submit([oldURL, newURL](LocalChangesListenerImplementation& self) { self.renameFile(oldURL, newURL, false); });
}

void LocalChangesListenerImplementation::fileReplaced(const URL& oldURL, const URL& newURL)
{
    if (!passesGate(newURL, "file replaced", true)) {
        return;
    }
    // The last argument tells renameFile that the move landed on an existing file, which is the
    // only difference from fileMovedOrRenamed.
    submit([oldURL, newURL](LocalChangesListenerImplementation& self) { self.renameFile(oldURL, newURL, true); });
}

void LocalChangesListenerImplementation::directoryMovedOrRenamed(const URL& oldURL, const URL& newURL)
{
    if (!passesGate(newURL, "directory moved or renamed", true)) {
        return;
    }
    submit([oldURL, newURL](LocalChangesListenerImplementation& self) {
        self.renameDirectory(oldURL, newURL, false);
    });
}

void LocalChangesListenerImplementation::directoryReplaced(const URL& oldURL, const URL& newURL)
{
    if (!passesGate(newURL, "directory replaced", true)) {
        return;
    }
    submit([oldURL, newURL](LocalChangesListenerImplementation& self) { self.renameDirectory(oldURL, newURL, true); });
}

void LocalChangesListenerImplementation::itemDeleted(const URL& at)
{
    if (!passesGate(at, "item deleted", false)) {
        return;
    }
    submit([at](LocalChangesListenerImplementation& self) { self.deleteItem(at); });
}

// Catches items that became accessible after their own event had passed: one that is writable and
// not yet recorded is treated as newly added. The checks run on the caller's thread; the add
// itself goes through the usual entry points with their gate and queue.
void LocalChangesListenerImplementation::itemPermissionChanged(const URL& at, bool isDirectory)
{
    SyncLog::fileSystemEvents()->debug("Item permission changed at URL: {}", at.string());
    // More than a question: isReadableFolder also records or clears the error of the folder.
    if (isDirectory && !isReadableFolder(at)) {
        return;
    }
    // access fails for a path that no longer exists too, so an item that has vanished since the
    // change also stops here.
    if (::access(at.c_str(), W_OK) != 0) {
        SyncLog::fileSystemEvents()->info("Item is read-only at URL: {}", at.string());
        return;
    }
    auto identifier = LocalItem::localIdentifier(at);
    if (!identifier) {
        SyncLog::fileSystemEvents()->warning("Unable to create identifier for URL: {}", at.string());
        return;
    }
    auto stored = persistenceManager_->fetchLocalItem(*identifier);
    // Only a record that was found ends the event. A lookup that fails goes on to the add, which
    // looks the item up once more and logs its own error.
    if (stored && *stored) {
        SyncLog::fileSystemEvents()->info("Item already in db at URL: {}", at.string());
        return;
    }
    if (isDirectory) {
        directoryAdded(at);
    } else {
        fileAddedOrUpdated(at);
    }
}

// Tells whether the folder can be listed and keeps its error entry in step with the answer. An
// item without an identifier counts as readable, because there is nothing an error could be
// attached to.
bool LocalChangesListenerImplementation::isReadableFolder(const URL& url)
{
    auto identifier = LocalItem::localIdentifier(url);
    if (!identifier) {
        return true;
    }
    if (!file_manager::isUnreadableFolder(url)) {
        // Clears every error of the folder, not only the one recorded below for an unreadable
        // folder.
        removeAllErrors(*identifier);
        return true;
    }
    // Everything below it stays as it is stored: a listing that fails tells
    // nothing of what the folder holds.
    SyncLog::fileSystemEvents()->warning("The folder {} cannot be read: nothing below it is synced until it can be",
                                         url.string());
    recordError(SyncError::Kind::itemIsReadonlyOnLocalFS, *identifier);
    return false;
}

// Starts the checker directly instead of through localChangesQueue_, so the scan does not wait
// behind queued events.
void LocalChangesListenerImplementation::mustScanFileSystem()
{
    SyncLog::fileSystemEvents()->info("Must scan file system");
    if (localChangesChecker_) {
        localChangesChecker_->perform(nullptr);
    }
}

// The communicator is switched first: when sync is turned on, the first request the queue lets go
// already finds calls allowed. Only sending is affected. Events still pass the gate and are
// recorded while sync is off, since the stop flag is a separate one.
void LocalChangesListenerImplementation::enableSync(bool enabled)
{
    localChangesListenerAPICommunicator_->setCanCallAPI(enabled);
    requestQueue_->enableQueue(enabled);
}

void LocalChangesListenerImplementation::stopListeningForTearDown()
{
    // The flag falls before the checker is canceled, so that no event arriving in between submits
    // work that would start the checker again.
    shouldProcessEvents_.store(false);
    if (localChangesChecker_) {
        localChangesChecker_->cancel();
    }
}

// ------------------------------------------------------- shared helpers

void LocalChangesListenerImplementation::removeAllErrors(const ItemIdentifier& identifier)
{
    // The task is held weakly and may have no gatherer; in either case there is nothing to clear
    // and the caller goes on.
    if (auto task = syncTaskDelegate_.lock()) {
        if (auto gatherer = task->syncErrorGatherer()) {
            gatherer->removeAllErrors(identifier);
        }
    }
}

void LocalChangesListenerImplementation::recordError(const SyncError& error, const ItemIdentifier& identifier)
{
    if (auto task = syncTaskDelegate_.lock()) {
        if (auto gatherer = task->syncErrorGatherer()) {
            // The identifier is the key by which removeAllErrors finds the entry again when the
            // item is next handled.
            gatherer->addError(error, identifier, SyncErrorCategory::loop);
        }
    }
}

// Makes sure that the folder around an item is recorded before a request is made for the item. The
// folder is identified by what stands on disk, not by its stored path. Both callers have written
// the item's own record by then, so on failure that record stays and only the request is left out.
common::Result<void, SyncResolverError> LocalChangesListenerImplementation::checkParentRequirements(
    const URL& childURL, const LocalItem& localItem)
{
    // At level 1 or above it in the tree there is no parent record to ask for.
    if (localItem.treeLevel() <= 1) {
        return {};
    }
    auto parentIdentifier = LocalItem::localIdentifier(normalizedParentPath(childURL));
    if (!parentIdentifier) {
        return std::unexpected(std::move(parentIdentifier).error());
    }
    auto parent = persistenceManager_->fetchLocalItem(*parentIdentifier);
    if (!parent) {
        return std::unexpected(std::move(parent).error());
    }
    // Happens when a file's event is handled before that of its new folder.
    if (!*parent) {
        return std::unexpected(SyncResolverError::localChanges(
            LocalChangesListenerError::unexpectedSituation("Parent is not created yet")));
    }
    return {};
}

// Copies a folder's modification time from the disk into its record, after an entry was added or
// removed and the file system changed that time. Each failure is only logged: the caller's add or
// delete matters more and goes on.
void LocalChangesListenerImplementation::updateModificationTimeFromFileSystemToDatabase(const URL& url)
{
    auto identifier = LocalItem::localIdentifier(url);
    if (!identifier) {
        SyncLog::sync()->warning("Cannot adjust modificationTime for {}: {}", url.string(),
                                 identifier.error().description());
        return;
    }
    const std::optional<common::Date> date = url_helpers::contentModificationDate(url);
    if (!date) {
        SyncLog::sync()->warning("Cannot adjust modificationTime for {}: Cannot find modificationDate for {}",
                                 url.string(), url.string());
        return;
    }
    if (auto updated = persistenceManager_->updateModificationTime(*date, *identifier); !updated) {
        SyncLog::sync()->warning("Cannot adjust modificationTime for {}: {}", url.string(),
                                 updated.error().description());
    }
}

void LocalChangesListenerImplementation::removeSubscription(const URL& url, bool force, bool refresh)
{
    if (selectiveSyncHandler_) {
        selectiveSyncHandler_->removeSubscription(url, force, refresh);
    }
}

// ----------------------------------------------------- request registry

void LocalChangesListenerImplementation::addRequest(LocalChangesListenerRequest request)
{
    // Each request of the handlers passes here. If the sync task cannot run, the request is not
    // kept for later: its completion is told it was canceled. Otherwise the request is passed to
    // the queue on the main thread, where hasRequest asks it too.
    auto task = syncTaskDelegate_.lock();
    const bool canRun = task && task->canSyncTaskRun();
    const LocalItemAPIRequest& apiRequest = request.apiRequest;
    // The subscription of a deleted folder goes even when the request cannot be queued; whether
    // the task can run decides only about the refresh.
    if (apiRequest.kind() == LocalItemAPIRequest::Kind::deleteRemoteItemWithLocalItem &&
        apiRequest.localItem().type() == ItemType::directory) {
        removeSubscription(apiRequest.localItem().url(rootDirectoryURL_), false, canRun);
    }
    if (!canRun) {
        SyncLog::localChangesListener()->info("Trying to add a request while the sync loop cannot run {}",
                                              apiRequest.description());
        // The completion runs on the current thread, before addRequest returns, so a caller must
        // have finished its own changes before it adds a request.
        if (request.completionHandler) {
            request.completionHandler(std::unexpected(SyncResolverError::canceled()));
        }
        return;
    }
    // The block holds the queue itself and not the listener, so a request already accepted is
    // still added if the listener goes away. The reference apiRequest points into the request and
    // must not be used after this move.
    platform::DispatchQueue::main()->async(
        [queue = requestQueue_, request = std::move(request)]() mutable { queue->add(std::move(request)); });
}

// Asks on the main thread, behind the additions addRequest has already posted there, so a request
// added just before is seen. A caller on the main thread asks directly, because waiting there for
// its own queue would block forever. For the same reason the main thread must not wait for work on
// localChangesQueue_.
bool LocalChangesListenerImplementation::hasRequest(const LocalChangesListenerRequest& request)
{
    if (platform::isMainThread()) {
        return requestQueue_->hasRequest(request);
    }
    return platform::DispatchQueue::main()->sync([&] { return requestQueue_->hasRequest(request); });
}

// Handles the answer to the creation of a file or a folder. The listener is held weakly, and the
// identifier is captured because the item itself goes into the request.
LocalChangesListenerImplementation::Completion LocalChangesListenerImplementation::creationCompletion(
    const ItemIdentifier& identifier, const URL& url, bool isDirectory)
{
    return [weakSelf = weak_from_this(), identifier, url, isDirectory](common::Result<void, SyncResolverError> result) {
        if (!isDirectory) {
            // Answered or refused (another upload of the file may be the one
            // running): a replace waiting for the creation looks again.
            if (auto self = weakSelf.lock()) {
                self->finishReplaceAfterCreation(identifier);
            }
        }
        if (result) {
            return;
        }
        const SyncResolverError& error = result.error();
        // Of the server's refusals only a forbidden one is recorded here, as read-only on the
        // remote side; the others end without a log line from this completion.
        if (error.kind() == SyncResolverError::Kind::apiError) {
            if (error.apiErrorValue() && error.apiErrorValue()->kind() == SyncAPIError::Kind::forbidden) {
                if (auto self = weakSelf.lock()) {
                    self->recordError(SyncError::Kind::itemIsReadonlyOnRemote, identifier);
                }
            }
            return;
        }
        // What remains did not come from the server's API, for example the cancellation addRequest
        // gives when the task cannot run.
        SyncLog::localChangesListener()->info("{} at {} failed with error {}. Doing nothing.",
                                              isDirectory ? "Create directory" : "create file", url.string(),
                                              error.description());
    };
}

// ---------------------------------------------------- file add / update

bool LocalChangesListenerImplementation::addOrUpdateFile(const URL& url)
{
    // False stands for two cases, a failure and a file that did not change; the caller only needs
    // to know whether to pause the hash updater.
    auto result = addOrUpdateFileSteps(url);
    if (!result) {
        SyncLog::localChangesListener()->warning("Error while receiving fileAddedOrUpdated for url: {}: {}",
                                                 url.string(), result.error().description());
        return false;
    }
    return *result;
}

// Records the file and queues its upload if it changed. The result is true when it changed, or
// when it lies in a read-only folder and got an error instead of an upload. It is false when there
// was nothing to send.
common::Result<bool, SyncResolverError> LocalChangesListenerImplementation::addOrUpdateFileSteps(const URL& url)
{
    // The gate looked at the item before the work was queued; by now something else may stand at
    // the path, so the kind is read again.
    if (const auto kind = supportedItemKindBelow(url, rootDirectoryURL_);
        kind == SupportedItemKind::unsupported || kind == SupportedItemKind::otherFileSystem) {
        return std::unexpected(
            SyncResolverError::localChanges(LocalChangesListenerError::cannotCreateLocalItem(url)));
    }
    auto identifier = LocalItem::localIdentifier(url);
    if (!identifier) {
        return std::unexpected(std::move(identifier).error());
    }
    // Must come before recordFile, which looks the file up by this number and would otherwise take
    // the record of a deleted file for its own.
    if (auto released = releaseReusedIdentifier(url, *identifier); !released) {
        return std::unexpected(std::move(released).error());
    }
    // Errors of earlier attempts go first; one that still holds, such as the read-only folder
    // below, is recorded again.
    removeAllErrors(*identifier);
    auto recorded = recordFile(url, *identifier);
    if (!recorded) {
        return std::unexpected(std::move(recorded).error());
    }
    const std::shared_ptr<LocalFileContainer> container = std::move(recorded->container);
    const bool changed = recorded->changed;
    // Refers into the container, which is therefore copied into the upload request and not moved.
    const LocalItem& item = container->item();
    if (auto parent = checkParentRequirements(url, item); !parent) {
        return std::unexpected(std::move(parent).error());
    }
    auto writable = item.isParentWritable(*persistenceManager_);
    if (!writable) {
        return std::unexpected(std::move(writable).error());
    }
    // The file keeps its record but is not uploaded, and the error tells why. This applies to an
    // unchanged file as well, since the folder is checked before the change is.
    if (!*writable) {
        if (auto deleted = persistenceManager_->deleteLocalDirectoryContentHashes(item.identifier(), true); !deleted) {
            return std::unexpected(std::move(deleted).error());
        }
        file_manager::adjustParentDirectoryModificationTime(item, rootDirectoryURL_, *persistenceManager_);
        recordError(SyncError::Kind::itemIsInReadonlyDirectory, item.identifier());
        return true;
    }
    if (!changed) {
        // Nothing to send: a pass under way may still be comparing the file,
        // while one that has ended leaves its result as it is.
        if (auto task = syncTaskDelegate_.lock()) {
            task->markActivityUnlessAtRest();
            task->updateSyncingProgress();
        }
        return false;
    }
    updateModificationTimeFromFileSystemToDatabase(normalizedParentPath(url));
    if (auto deleted = persistenceManager_->deleteLocalDirectoryContentHashes(item.identifier(), true); !deleted) {
        return std::unexpected(std::move(deleted).error());
    }
    // recordFile has dropped the stored content hash of a file edited in place, so a new one is
    // asked for here. That runs on its own, and the upload does not wait for it in this method.
    if (fileContentHashProviderScheduler_) {
        fileContentHashProviderScheduler_->schedule(item.identifier(), url);
    }
    // An upload carries no earliest time, unlike the creation of a folder, which can be held back.
    addRequest(LocalChangesListenerRequest{LocalItemAPIRequest::uploadFile(container, UploadPriority::high),
                                           creationCompletion(item.identifier(), url, false), std::nullopt, nullptr});
    return true;
}

// Writes the file's record and tells whether the file differs from what was stored. Suppose there
// is no record at first, and the sync loop records and links the file before the write:
// recordNewLocalItem answers true, the second round fetches the linked record, updates it from the
// disk and persists it. A file still found newly linked in the second round ends in the error
// below.
common::Result<LocalChangesListenerImplementation::RecordedFile, SyncResolverError>
LocalChangesListenerImplementation::recordFile(const URL& url, const ItemIdentifier& identifier)
{
    // The sync loop may meet the same file meanwhile, record it and link it
    // to the server item its upload made: a record written here without that
    // link would have the file created on the server once more, under
    // another name. Found linked when it is written, the file is taken up
    // again from that record.
    constexpr int attempts = 2;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        auto stored = persistenceManager_->fetchLocalFileContainer(identifier);
        if (!stored) {
            return std::unexpected(std::move(stored).error());
        }
        std::shared_ptr<LocalFileContainer> container;
        // Stays true for a file without a record, so a new file is always sent.
        bool changed = true;
        if (!*stored) {
            auto item = LocalItem::make(url, rootDirectoryURL_, std::nullopt);
            if (!item) {
                return std::unexpected(std::move(item).error());
            }
            container = std::make_shared<LocalFileContainer>(std::move(*item), nullptr, nullptr);
        } else {
            // A copy, because updateLocalItem changes the container in place and the comparison
            // needs the state before it.
            const LocalItem before = (*stored)->item();
            if (auto updated = (*stored)->updateLocalItem(url, rootDirectoryURL_); !updated) {
                return std::unexpected(std::move(updated).error());
            }
            changed = detail::hasChangedOnDisk(before, (*stored)->item());
            // Edited in place, the stored content hash describes the bytes
            // before the edit. It goes before the row takes the new time and
            // size: a loop reading the file in between finds either the old
            // record whole or no hash to compare, never the new record with
            // the old hash, which would make the edit look like no content
            // change and let the server's version overwrite it. A record
            // found under another name (a move, or a number handed on to a
            // new file) is left to the handling that starts from it as stored.
            if (changed && before.url(rootDirectoryURL_) == (*stored)->item().url(rootDirectoryURL_)) {
                if (auto dropped = persistenceManager_->deleteLocalFileContentHashes({identifier}); !dropped) {
                    return std::unexpected(std::move(dropped).error());
                }
            }
            // The new container takes over the updated item and the stored meta hash only; the
            // second argument stays empty.
            container = std::make_shared<LocalFileContainer>((*stored)->item(), nullptr, (*stored)->metaHash());
        }
        // A record that is already linked can be written directly, since the link is part of what
        // is written. Without one the write must go through recordNewLocalItem, which finds out
        // whether a link has appeared meanwhile.
        if (container->item().remoteIdentifier()) {
            if (auto persisted = persistenceManager_->persist(container.get(), nullptr, true); !persisted) {
                return std::unexpected(std::move(persisted).error());
            }
            return RecordedFile{std::move(container), changed};
        }
        auto linked = persistenceManager_->recordNewLocalItem(*container);
        if (!linked) {
            return std::unexpected(std::move(linked).error());
        }
        // No link was found, so the record was written as it stands and is the one to upload from.
        if (!*linked) {
            return RecordedFile{std::move(container), changed};
        }
    }
    return std::unexpected(SyncResolverError::localChanges(
        LocalChangesListenerError::unexpectedSituation("The record of " + url.string() + " kept changing")));
}

// --------------------------------------------------- directory creation

void LocalChangesListenerImplementation::addDirectory(const URL& url)
{
    if (auto result = addDirectorySteps(url); !result) {
        SyncLog::localChangesListener()->warning("Error while adding directory: {}", result.error().description());
    }
}

// Sorts a folder event into one of five ends: known at this place, nothing to do; known elsewhere,
// handled as a move; creation already requested, nothing to do; name held by another record, only
// the subscription is looked after; otherwise the folder is recorded and its creation requested.
common::Result<void, SyncResolverError> LocalChangesListenerImplementation::addDirectorySteps(const URL& url)
{
    auto log = SyncLog::localChangesListener();
    if (const auto kind = supportedItemKindBelow(url, rootDirectoryURL_);
        kind == SupportedItemKind::unsupported || kind == SupportedItemKind::otherFileSystem) {
        return std::unexpected(
            SyncResolverError::localChanges(LocalChangesListenerError::cannotCreateLocalItem(url)));
    }
    auto identifier = LocalItem::localIdentifier(url);
    if (!identifier) {
        return std::unexpected(std::move(identifier).error());
    }
    // Comes before the lookup by number, or a new folder that was given the number of a deleted
    // one would be forwarded below as a move of the old folder.
    if (auto released = releaseReusedIdentifier(url, *identifier); !released) {
        return std::unexpected(std::move(released).error());
    }
    removeAllErrors(*identifier);
    auto stored = persistenceManager_->fetchLocalDirectoryContainer(*identifier);
    if (!stored) {
        return std::unexpected(std::move(stored).error());
    }
    // Only a record linked to a server item counts as known. An unlinked one belongs to a folder
    // the server has not confirmed, so the search goes on for a request that is still waiting.
    if (*stored && (*stored)->item().remoteIdentifier()) {
        const URL storedURL = (*stored)->item().url(rootDirectoryURL_);
        // The URL is normalized for the comparison, so that another spelling of the same path is
        // not taken for a move.
        if (storedURL == normalizedPath(url)) {
            log->info("Directory already exists in DB for {} and was not moved or renamed. Doing nothing.",
                      url.string());
            return {};
        }
        log->info("Directory already exists in DB for {}. Forwarding to a directoryMovedOrRenamed event",
                  url.string());
        // Called directly, not through directoryMovedOrRenamed, because this already runs on the
        // queue; the move is finished within the same piece of work.
        renameDirectory(storedURL, url, false);
        return {};
    }
    // Built only to be compared with the waiting requests, which is why it has no completion.
    // Without this check two events for one new folder would request its creation twice.
    if (*stored &&
        hasRequest(LocalChangesListenerRequest{LocalItemAPIRequest::createDirectory(*stored), nullptr, std::nullopt,
                                               nullptr})) {
        log->info("Directory is already being created for {}. Doing nothing.", url.string());
        return {};
    }
    auto parentPath = LocalItem::parentRelativePath(url, rootDirectoryURL_);
    if (!parentPath) {
        return std::unexpected(std::move(parentPath).error());
    }
    auto byName = persistenceManager_->fetchLocalItem(normalizedFileName(url), *parentPath);
    if (!byName) {
        return std::unexpected(std::move(byName).error());
    }
    // The name is recorded under another number, for example 41 in the record and 57 on disk after
    // a folder was replaced by one of the same name. The record is kept and no creation is
    // requested; only the subscription is checked, with the server identifier of the recorded
    // item.
    if (*byName && (*byName)->identifier() != *identifier) {
        log->info("Found a directory in DB for {} with a different identifier. Doing nothing.", url.string());
        if (selectiveSyncHandler_) {
            auto task = syncTaskDelegate_.lock();
            // A refresh is left out only while a task exists and its status is paused; without a
            // task it is asked for.
            const bool refresh = !task || !task->isSyncStatusPaused();
            selectiveSyncHandler_->checkAndAddSubscriptionForCreateDirectory(url, (*byName)->remoteIdentifier(),
                                                                             refresh, true);
        }
        return {};
    }
    // Reached with no record for the folder, or with an unlinked one for which no request is
    // waiting; either way the record is built afresh from the disk.
    auto item = LocalItem::make(url, rootDirectoryURL_, std::nullopt);
    if (!item) {
        return std::unexpected(std::move(item).error());
    }
    return finishDirectoryCreation(std::make_shared<LocalDirectoryContainer>(std::move(*item), nullptr, nullptr), url);
}

// Records a new folder and requests its creation. The record comes first, so an error from a later
// step leaves the folder recorded but without a request.
common::Result<void, SyncResolverError> LocalChangesListenerImplementation::finishDirectoryCreation(
    std::shared_ptr<LocalDirectoryContainer> container, const URL& url)
{
    // The sync loop may have met the directory meanwhile and created it on
    // the server: its linked record stays, and nothing more is to be done.
    auto recorded = persistenceManager_->recordNewLocalItem(*container);
    if (!recorded) {
        return std::unexpected(std::move(recorded).error());
    }
    if (*recorded) {
        return {};
    }
    const LocalItem& item = container->item();
    if (auto deleted = persistenceManager_->deleteLocalDirectoryContentHashes(item.identifier(), true); !deleted) {
        return std::unexpected(std::move(deleted).error());
    }
    if (auto parent = checkParentRequirements(url, item); !parent) {
        return std::unexpected(std::move(parent).error());
    }
    auto writable = item.isParentWritable(*persistenceManager_);
    if (!writable) {
        return std::unexpected(std::move(writable).error());
    }
    // As with files, the folder keeps its record and gets an error, and the server is not asked to
    // create it.
    if (!*writable) {
        file_manager::adjustParentDirectoryModificationTime(item, rootDirectoryURL_, *persistenceManager_);
        recordError(SyncError::Kind::itemIsInReadonlyDirectory, item.identifier());
        return {};
    }
    updateModificationTimeFromFileSystemToDatabase(normalizedParentPath(url));
    createDirectoryRequest(url, std::move(container));
    return {};
}

// Queues the creation with two brakes, a time and a condition. With a delay of 2 seconds and a
// clock at 10:00:00 the request may start from 10:00:02. A zero delay sets no time. A folder still
// being copied gets no time either, as the condition below holds it back.
void LocalChangesListenerImplementation::createDirectoryRequest(const URL& url,
                                                                std::shared_ptr<LocalDirectoryContainer> container)
{
    // Copied before the container is moved into the request; the completion is built after that
    // move and could no longer read it from there.
    const ItemIdentifier identifier = container->item().identifier();
    std::optional<platform::Clock::TimePoint> earliestExecutionDate;
    if (createDirectoryRequestDelay_ > Duration::zero() && !url_helpers::isBeingCopied(url)) {
        earliestExecutionDate = clock_->now() + createDirectoryRequestDelay_;
    }
    // The last argument is a function, so whether the folder is still being copied is read when
    // the queue asks and not now. It captures the URL by value, because the request outlives this
    // call.
    addRequest(LocalChangesListenerRequest{LocalItemAPIRequest::createDirectory(std::move(container)),
                                           creationCompletion(identifier, url, true), earliestExecutionDate,
                                           [url] { return !url_helpers::isBeingCopied(url); }});
}

} // namespace korvana::sync
