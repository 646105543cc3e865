/*
 * Walks the sync folder after the choice of synced directories has changed and removes local
 * directories that are no longer chosen. Runs go one after another on a serial queue; a shared
 * generation number, raised by each new run and by cancel, tells a run that it is out of date.
 * Each entry gets a verdict that decides whether the walk goes on below it. A directory that still
 * holds work the server lacks is kept: its files are collected for upload and a delete observation
 * is registered in place of the removal. Status changes, uploads and completions go through the
 * main queue, in the order in which the walk puts them there.
 */
#include <KorvanaSync/selective/CleanupSelectiveSyncTask.h>

#include <KorvanaSync/core/FileManagerExtensions.h>
#include <KorvanaSync/core/PathBelowRoot.h>
#include <KorvanaSync/core/SyncLocalItemAllowerDelegate.h>
#include <KorvanaSync/core/SyncLog.h>
#include <KorvanaSync/local/LocalItem.h>
#include <KorvanaSync/persistence/LocalFileContainer.h>
#include <KorvanaSync/persistence/LocalPersistableContainer.h>
#include <KorvanaSync/persistence/LocalPersistableContainerFactory.h>
#include <KorvanaSync/persistence/NonReadableItem.h>
#include <KorvanaSync/persistence/PersistenceManager.h>
#include <KorvanaSync/persistence/RemotePersistableContainer.h>
#include <KorvanaSync/status/ItemSyncStatusObserverable.h>
#include <KorvanaSync/status/SyncTaskStatus.h>
#include <KorvanaSync/status/UnsyncedLocalWork.h>
#include <KorvanaSync/transfers/Downloader.h>
#include <KorvanaSync/transfers/Uploader.h>

#include <KorvanaPlatform/DispatchQueue.h>

#include <deque>
#include <set>
#include <stdexcept>
#include <string>

namespace korvana::sync {

namespace fs = std::filesystem;

namespace {

/// A failure while judging one directory: logged, and the walk goes on.
struct JudgeFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Turns a failed result into an exception, so the helpers below evaluateItem need no error paths
// of their own: its catch blocks log the failure. Call it only beneath that try block.
template <typename T>
T valueOrJudgeFailure(common::Result<T, SyncResolverError> result)
{
    if (!result) {
        throw JudgeFailure(result.error().description());
    }
    return std::move(*result);
}

// The same for results without a value. In a row of calls, the first failure keeps the later ones
// from running.
void orThrow(common::Result<void, SyncResolverError> result)
{
    if (!result) {
        throw JudgeFailure(result.error().description());
    }
}

std::string joined(const std::vector<SubscribableItem>& directories)
{
    std::string text = "[";
    for (const auto& directory : directories) {
        // The text starts as "[", so a size above 1 means that an entry is already there and a
        // comma is due: "[Docs, Music (recursive)]".
        text += (text.size() > 1 ? ", " : "") + directory.relativeLocalURL().string() +
                (directory.recursive() ? " (recursive)" : "");
    }
    return text + "]";
}

} // namespace

/// One run: its generation, the choice, and what it leaves for its end.
struct CleanupSelectiveSyncTask::Run {
    // Fixed when the run is created; the run is out of date as soon as the task's counter differs
    // from it.
    std::uint64_t generation;
    std::vector<SubscribableItem> directories;
    // May be empty; finish tests it before the call.
    Completion completion;
    // Locked from the weak pointer at the start of the walk and held by the run, so the delegate
    // cannot go away between two entries. evaluateItem needs it set.
    std::shared_ptr<SyncLocalItemAllowerDelegate> allower;
    /// Files to upload once the preparing status is `stopped` again.
    std::vector<std::shared_ptr<LocalFileContainer>> uploads;
    /// Their local identifiers: a file met again below is queued once.
    std::set<std::string> uploadIdentifiers;
};

std::shared_ptr<CleanupSelectiveSyncTask> CleanupSelectiveSyncTask::make(
    URL rootSyncDirectoryURL, std::shared_ptr<PersistenceManager> persistenceManager,
    std::weak_ptr<SyncTaskStatus> syncStatusTask, std::weak_ptr<SyncLocalItemAllowerDelegate> localItemAllowerDelegate,
    std::shared_ptr<ItemSyncStatusObserverable> itemSyncStatusObserver, std::shared_ptr<Downloader> downloader,
    std::shared_ptr<Uploader> uploader)
{
    return std::make_shared<CleanupSelectiveSyncTask>(
        PrivateTag{}, std::move(rootSyncDirectoryURL), std::move(persistenceManager), std::move(syncStatusTask),
        std::move(localItemAllowerDelegate), std::move(itemSyncStatusObserver), std::move(downloader),
        std::move(uploader));
}

// The status task and the allower are held weakly, so this task does not keep them alive and must
// lock them at each use. The queue is serial, which keeps two walks from deleting in the same tree
// at once.
CleanupSelectiveSyncTask::CleanupSelectiveSyncTask(PrivateTag, URL rootSyncDirectoryURL,
                                                   std::shared_ptr<PersistenceManager> persistenceManager,
                                                   std::weak_ptr<SyncTaskStatus> syncStatusTask,
                                                   std::weak_ptr<SyncLocalItemAllowerDelegate> localItemAllowerDelegate,
                                                   std::shared_ptr<ItemSyncStatusObserverable> itemSyncStatusObserver,
                                                   std::shared_ptr<Downloader> downloader,
                                                   std::shared_ptr<Uploader> uploader)
    : rootSyncDirectoryURL_(std::move(rootSyncDirectoryURL))
    , persistenceManager_(std::move(persistenceManager))
    , syncStatusTask_(std::move(syncStatusTask))
    , localItemAllowerDelegate_(std::move(localItemAllowerDelegate))
    , itemSyncStatusObserver_(std::move(itemSyncStatusObserver))
    , downloader_(std::move(downloader))
    , uploader_(std::move(uploader))
    , queue_(platform::DispatchQueue::create("CleanupSelectiveSyncTask", platform::DispatchQueue::Attribute::serial,
                                             nullptr, platform::QualityOfService::userInteractive))
{
}

CleanupSelectiveSyncTask::~CleanupSelectiveSyncTask() = default;

// Asked again between steps, since a new run or a cancel can come from another thread at any time.
bool CleanupSelectiveSyncTask::isCurrent(const Run& run) const noexcept
{
    return run.generation == generation_.load();
}

void CleanupSelectiveSyncTask::perform(std::vector<SubscribableItem> directories, Completion completion)
{
    // A new generation cancels the run before; the serial queue makes this
    // one wait until that run has ended.
    auto run = std::make_shared<Run>();
    // If the counter stands at 4, this run gets 5. A later perform or cancel makes it 6, and
    // isCurrent is false for this run from then on.
    run->generation = ++generation_;
    run->directories = std::move(directories);
    run->completion = std::move(completion);
    // Counts runs that are still waiting in the queue as well, so cancel reaches them too.
    ++runningCount_;
    queue_->async([self = shared_from_this(), run] {
        SyncLog::cleanupSelectiveSync()->debug("Starting task for {}", joined(run->directories));
        // A run replaced while it waited skips the walk but still goes through finish, so its
        // completion is called and the count goes down.
        if (self->isCurrent(*run)) {
            self->scanAndClean(*run);
        }
        self->finish(run);
    });
}

// Raising the generation puts the walking run and the waiting ones out of date together. With no
// run outstanding the counter is left alone.
void CleanupSelectiveSyncTask::cancel()
{
    if (runningCount_.load() > 0) {
        ++generation_;
    }
}

void CleanupSelectiveSyncTask::finish(std::shared_ptr<Run> run)
{
    SyncLog::cleanupSelectiveSync()->debug("Task finished");
    // Decided when the walk ends: a run started later does not turn this
    // one's completion into a cancellation.
    const bool completed = isCurrent(*run);
    // Queued after the walk's upload block, so on the main queue the files are handed over before
    // the completion is called.
    platform::DispatchQueue::main()->async([self = shared_from_this(), run, completed] {
        // Lowered before the completion is called, so a cancel made from inside it no longer
        // counts this run.
        --self->runningCount_;
        if (run->completion) {
            run->completion(completed);
        }
    });
}

void CleanupSelectiveSyncTask::updatePreparingSyncStatus(bool inProgress)
{
    // Captures the weak pointer and not the task. It is locked only when the block runs, and a
    // status object that is gone by then is skipped.
    platform::DispatchQueue::main()->async([task = syncStatusTask_, inProgress] {
        if (const auto status = task.lock()) {
            status->setPreparingSyncStatus(inProgress ? PreparingSyncStatus::inProgress : PreparingSyncStatus::stopped);
        }
    });
}

// Prepares the stored state, walks the tree breadth first and then hands over the collected
// uploads. The root itself is never judged, only what lies below it.
void CleanupSelectiveSyncTask::scanAndClean(Run& run)
{
    const auto log = SyncLog::cleanupSelectiveSync();
    updatePreparingSyncStatus(true);
    // Drops the stored local content hashes for the root; if the root's identifier cannot be read,
    // this step is skipped and the walk still takes place.
    if (const auto rootIdentifier = LocalItem::localIdentifier(rootSyncDirectoryURL_)) {
        (void)persistenceManager_->deleteDirectoryContentHashes(*rootIdentifier, HashLocation::local, true);
    }
    run.allower = localItemAllowerDelegate_.lock();
    if (!run.allower) {
        log->error("Impossible to get localItemAllowerDelegate. Interrupting task...");
        // inProgress was already queued above, so this early way out must queue stopped as well,
        // or the status would stay at preparing.
        updatePreparingSyncStatus(false);
        return;
    }
    (void)persistenceManager_->deleteAllNonReadableItemsAndCleanupParentHashes(
        NonReadableItemCategory::selectivelyNotSynced);

    // First in, first out: a directory is judged before anything inside it, and one that is
    // removed or wanted as a whole never has its children listed.
    std::deque<URL> directories{rootSyncDirectoryURL_};
    while (!directories.empty() && isCurrent(run)) {
        const auto directory = directories.front();
        directories.pop_front();
        for (const auto& entry : file_manager::childrenOfDirectory(directory)) {
            if (!isCurrent(run)) {
                break;
            }
            // Only browseChildren puts an entry in line; hardStop leaves out the entry's whole
            // subtree.
            if (evaluateItem(run, entry) == Verdict::browseChildren) {
                directories.push_back(entry);
            }
        }
    }

    // The upload queue refuses work while sync is being prepared: the files
    // go up only once the status is back to `stopped`, in the same main-queue
    // block, and only for a run that is still the current one.
    platform::DispatchQueue::main()->async(
        [self = shared_from_this(), generation = run.generation, uploads = std::move(run.uploads)] {
            // Done for a replaced run too. It cannot undo the next run's inProgress, because that
            // run starts its walk, and queues its own status, only after this block was queued.
            if (const auto status = self->syncStatusTask_.lock()) {
                status->setPreparingSyncStatus(PreparingSyncStatus::stopped);
            }
            // Compared again at this point, since a cancel or a new run may have come between the
            // end of the walk and this block; the uploads are then dropped.
            if (generation != self->generation_.load()) {
                return;
            }
            for (const auto& container : uploads) {
                // Taken before the upload starts, so the callback needs only the path for its
                // message and not the container.
                const auto path = container->item().url(self->rootSyncDirectoryURL_);
                self->uploader_->uploadFile(container, UploadPriority::high, [path](Uploader::UploadResult result) {
                    if (!result) {
                        SyncLog::cleanupSelectiveSync()->error("Upload of {} before its folder leaves was refused: {}",
                                                               path.string(), result.error().description());
                    }
                });
            }
        });
}

// Decides the fate of one entry. Entries the allower refuses are deleted, then anything that is
// not a directory is left alone, and only known directories are compared with the choice. hardStop
// means that nothing below needs a visit, browseChildren that the children are judged one by one.
CleanupSelectiveSyncTask::Verdict CleanupSelectiveSyncTask::evaluateItem(Run& run, const URL& itemURL)
{
    const auto log = SyncLog::cleanupSelectiveSync();
    if (!run.allower->isItemAllowedOnLocalFileSystem(itemURL)) {
        log->info("Found item not allowed locally at URL: {}. Removing locally", itemURL.string());
        deleteNonAllowedLocalItem(itemURL);
        return Verdict::hardStop;
    }
    try {
        std::error_code error;
        // A symbolic link is never a directory here: it is not followed.
        if (!fs::is_directory(fs::symlink_status(itemURL, error))) {
            // Files are not judged one by one; they leave or stay with their directory. An entry
            // whose status cannot be read also ends up here, because its type is then not
            // directory.
            return Verdict::hardStop;
        }
        const auto localIdentifier = valueOrJudgeFailure(LocalItem::localIdentifier(itemURL));
        const auto localItem = valueOrJudgeFailure(persistenceManager_->fetchLocalItem(localIdentifier));
        // A directory without a database record is neither deleted nor entered, so its content
        // stays as it is.
        if (!localItem) {
            log->info("Found item not present in LocalItem DB at url {}, skipping", itemURL.string());
            return Verdict::hardStop;
        }
        const auto remoteItem = valueOrJudgeFailure(persistenceManager_->fetchRemoteItem(*localItem));
        const SubscribableItem* subscription = nullptr;
        // Subscriptions compare directories in their directory form ("Docs/").
        const auto directoryURL = itemURL / "";
        for (const auto& directory : run.directories) {
            // The identifier is a second way to match: it finds a chosen directory whose local
            // path differs from the one in the choice. The first match decides.
            if (directory.includesItemAtURL(rootSyncDirectoryURL_, directoryURL) ||
                (remoteItem && directory.remoteIdentifier() == remoteItem->identifier().string())) {
                subscription = &directory;
                break;
            }
        }
        if (subscription) {
            // A recursive choice wants the whole subtree, so there is nothing to look for below.
            // Otherwise the directory stays, but its subdirectories still have to be judged.
            return subscription->recursive() ? Verdict::hardStop : Verdict::browseChildren;
        }
        // When the directory cannot leave yet, the walk goes on below it, so subdirectories that
        // are ready can be removed before their parent.
        if (remoteItem) {
            // A directory removed at once has nothing left to walk.
            return handleItemsWithRemoteIdentifier(run, itemURL, localIdentifier.string(),
                                                   remoteItem->identifier().string())
                       ? Verdict::hardStop
                       : Verdict::browseChildren;
        }
        // No remote item is known, so removing the directory now could lose the only copy. A
        // delete observation is registered in place of the removal.
        const auto parentIdentifier = valueOrJudgeFailure(LocalItem::localIdentifier(itemURL.parent_path()));
        addDeleteObservation(localIdentifier.string(), true, parentIdentifier.string());
    } catch (const SyncResolverError& failure) {
        log->info("Failed to delete folder in selective sync for url: {}: {}", itemURL.string(), failure.description());
    } catch (const std::exception& failure) {
        // JudgeFailure arrives here, as do exceptions from the filesystem library: one directory
        // that fails does not end the walk.
        log->info("Failed to delete folder in selective sync for url: {}: {}", itemURL.string(), failure.what());
    }
    // Reached after a failure and after an observation alone; in both cases the directory is still
    // there and its children are judged.
    return Verdict::browseChildren;
}

// Removes a directory that has a server counterpart, if nothing in it would be lost. It first
// looks for blocking work, in the database and then on disk, and deletes only if none is found.
// Returns true only after the deletion; false means that the directory is still there, or that a
// run out of date stopped early.
bool CleanupSelectiveSyncTask::handleItemsWithRemoteIdentifier(Run& run, const URL& itemURL,
                                                               const std::string& localIdentifier,
                                                               const std::string& remoteIdentifier)
{
    const auto log = SyncLog::cleanupSelectiveSync();
    // Linux has no hidden flag, and a leading-dot rename would move the item
    // away from the path the database and the observer know.
    log->debug("Not hiding {}: no hidden flag on this platform", itemURL.string());

    const auto localContainer =
        valueOrJudgeFailure(persistenceManager_->fetchLocalPersistableContainer(ItemIdentifier(localIdentifier)));
    const auto remoteContainer =
        valueOrJudgeFailure(persistenceManager_->fetchRemotePersistableContainer(ItemIdentifier(remoteIdentifier)));
    // Both records are needed for the comparison and the deletion below. If one is missing,
    // nothing is changed and no observation is added.
    if (!localContainer || !remoteContainer) {
        return false;
    }

    bool blocked = false;
    for (const auto& child :
         valueOrJudgeFailure(persistenceManager_->fetchAllChildrenLocalIdentifiers(ItemIdentifier(localIdentifier)))) {
        // Leaves without an observation. Files already collected are dropped later by the
        // generation check in scanAndClean.
        if (!isCurrent(run)) {
            return false;
        }
        // The call stands to the left of ||, so it runs even when blocked is already true: the
        // other children still need their downloads cancelled or their uploads collected.
        blocked = handleChildren(run, child.string(), localIdentifier) || blocked;
    }
    // Entries on disk the database does not know (or cannot be read) are
    // local work too.
    blocked = handleLocalWorkBelow(run, itemURL, localIdentifier) || blocked;
    (void)persistenceManager_->deleteLocalDirectoryContentHashes(ItemIdentifier(localIdentifier), true);

    const auto parentIdentifier = valueOrJudgeFailure(LocalItem::localIdentifier(itemURL.parent_path())).string();
    const bool isDirectory = localContainer->item().type() == ItemType::directory;
    const auto& local = *localContainer;
    const auto& remote = *remoteContainer;
    // The four presence tests matter, because two empty optionals compare equal: without them, two
    // missing hashes would pass for a match.
    const bool synced = local.topLevelContentHashValue() && local.metaHashValue() &&
                        remote.topLevelContentHashValue() && remote.metaHashValue() &&
                        local.topLevelContentHashValue() == remote.topLevelContentHashValue() &&
                        local.metaHashValue() == remote.metaHashValue();
    const bool notPendingUpload = remote.item().pendingTransfer() != PendingTransfer::upload;
    // Asked in addition to the pending transfer in the remote record, so an upload the uploader is
    // working on counts even if that record does not show it.
    const bool uploading = uploader_->isUploading(ItemIdentifier(localIdentifier));

    // Happens before the decision, so downloads of the children stop even when the directory
    // itself has to stay for now.
    if (isDirectory) {
        for (const auto& remoteChild :
             valueOrJudgeFailure(persistenceManager_->fetchAllChildrenRemoteIdentifiers(ItemIdentifier(remoteIdentifier)))) {
            downloader_->cancelDownload(remoteChild);
        }
    }
    // Kept if a child is still observed, if local work was found, or if the item is not synced and
    // an upload is pending or running. With synced false, no pending upload and uploading false,
    // the last part is !(false || true), so the deletion goes ahead; with uploading true it is
    // !(false || false), and the directory stays.
    if (itemSyncStatusObserver_->hasChildrenObserving(localIdentifier) || blocked ||
        !(synced || (notPendingUpload && !uploading))) {
        addDeleteObservation(localIdentifier, isDirectory, parentIdentifier);
        return false;
    }
    // The last point at which a replaced run can leave without effect. The steps below are carried
    // through together, so disk and database do not part halfway because of a cancel.
    if (!isCurrent(run)) {
        return false;
    }
    downloader_->cancelDownload(ItemIdentifier(remoteIdentifier));
    // Read from disk again: the guarded delete compares inode and time with it.
    (void)localContainer->updateLocalItem(itemURL, rootSyncDirectoryURL_);
    // The disk comes first: if this fails, the exception skips the record changes below, and the
    // database still knows the directory for a later run.
    orThrow(localContainer->deleteItem(rootSyncDirectoryURL_));
    remoteContainer->markForDeletion();
    orThrow(persistenceManager_->deleteRemoteItem(ItemIdentifier(remoteIdentifier), true, true));
    orThrow(persistenceManager_->persist(localContainer.get(), remoteContainer.get(), true));
    // An earlier run may have registered an observation while the directory was blocked; with the
    // directory gone, it would wait for an item that no longer exists.
    if (itemSyncStatusObserver_->hasObservation(localIdentifier)) {
        itemSyncStatusObserver_->removeObservation(localIdentifier);
    }
    return true;
}

// Tells whether one child recorded in the database keeps its parent from leaving. A child known on
// the server with no upload pending or running does not block; other recorded children do, and
// files among them are collected for upload unless one is already running.
bool CleanupSelectiveSyncTask::handleChildren(Run& run, const std::string& childLocalIdentifier,
                                              const std::string& parentLocalIdentifier)
{
    const auto localContainer =
        valueOrJudgeFailure(persistenceManager_->fetchLocalPersistableContainer(ItemIdentifier(childLocalIdentifier)));
    if (!localContainer) {
        // Gone from the database meanwhile: what is on disk is checked as a whole.
        return false;
    }
    const auto& item = localContainer->item();
    // Stays null when the child has no remote identifier and when that identifier has no record.
    // Both are treated as not yet on the server.
    std::shared_ptr<RemotePersistableContainer> remoteContainer;
    if (item.remoteIdentifier()) {
        remoteContainer = valueOrJudgeFailure(persistenceManager_->fetchRemotePersistableContainer(*item.remoteIdentifier()));
    }
    const bool uploading = uploader_->isUploading(ItemIdentifier(childLocalIdentifier));
    // A file that is still downloading, for example, has its download cancelled and does not hold
    // the parent back, since the server has it.
    if (remoteContainer && remoteContainer->item().pendingTransfer() != PendingTransfer::upload && !uploading) {
        downloader_->cancelDownload(remoteContainer->item().identifier());
        return false;
    }
    // Never uploaded, or waiting for its upload: the parent waits for it.
    if (item.type() == ItemType::file && !uploading) {
        auto file = std::dynamic_pointer_cast<LocalFileContainer>(localContainer);
        // The set and the list change together: only an identifier that is new to the set puts its
        // file in the list. A file already collected still gets the observation and still blocks.
        if (file && run.uploadIdentifiers.insert(childLocalIdentifier).second) {
            run.uploads.push_back(std::move(file));
        }
    }
    addDeleteObservation(childLocalIdentifier, item.type() == ItemType::directory, parentLocalIdentifier);
    return true;
}

// Looks at the disk itself, where handleChildren relies on the database. Files that can be
// uploaded are collected and observed; other entries are only logged. Either way the result is
// true, and the folder stays.
bool CleanupSelectiveSyncTask::handleLocalWorkBelow(Run& run, const URL& itemURL, const std::string& localIdentifier)
{
    const auto log = SyncLog::cleanupSelectiveSync();
    bool blocked = false;
    // For entries this run cannot send to the server: they block the folder but get neither an
    // upload nor an observation.
    const auto keep = [&](const URL& entry, std::string_view why) {
        log->info("Keeping {} for now: {} is not on the server yet ({})", itemURL.string(), entry.string(), why);
        blocked = true;
    };
    const auto unreadable = visitUnsyncedLocalWork(
        *persistenceManager_, itemURL,
        [&](const URL& entry) {
            std::error_code error;
            // The link itself is examined, not its target, so a symbolic link is kept and never
            // uploaded as a file. An entry whose status cannot be read is kept as well.
            if (!fs::is_regular_file(fs::symlink_status(entry, error))) {
                keep(entry, "not a file");
                return true;
            }
            // Its folder must be on the server for the file to go up there.
            bool parentOnServer = false;
            // Needs a readable identifier, a database record and a remote identifier in it. If one
            // of them is missing the flag stays false, and the file waits for its folder.
            if (const auto parentIdentifier = LocalItem::localIdentifier(entry.parent_path())) {
                const auto parent = persistenceManager_->fetchLocalItem(*parentIdentifier);
                parentOnServer = parent && *parent && (*parent)->remoteIdentifier();
            }
            if (!parentOnServer) {
                keep(entry, "its folder is not on the server");
                return true;
            }
            const auto fileIdentifier = LocalItem::localIdentifier(entry);
            if (!fileIdentifier) {
                keep(entry, fileIdentifier.error().description());
                return true;
            }
            auto stored = persistenceManager_->fetchLocalPersistableContainer(*fileIdentifier);
            // Separates two cases that both give a null container: a lookup that succeeded without
            // finding a record, which is handled next, and one that failed, which ends at the cast
            // below with "it cannot be read".
            std::shared_ptr<LocalPersistableContainer> container = stored ? *stored : nullptr;
            if (stored && !container) {
                // Never reported: recorded now, as the local changes
                // listener would have.
                auto made = LocalPersistableContainerFactory::container(entry, rootSyncDirectoryURL_,
                                                                        *persistenceManager_, true);
                // The file has no server counterpart yet, so only the local container is
                // persisted. It is stored before it is used, so the upload starts from a recorded
                // item.
                if (!made || !persistenceManager_->persist(made->get(), nullptr, true)) {
                    keep(entry, "it cannot be recorded");
                    return true;
                }
                container = std::move(*made);
            }
            auto file = std::dynamic_pointer_cast<LocalFileContainer>(container);
            if (!file) {
                keep(entry, "it cannot be read");
                return true;
            }
            // Skips files already being uploaded and those handleChildren has collected in this
            // run.
            if (!uploader_->isUploading(*fileIdentifier) && run.uploadIdentifiers.insert(fileIdentifier->string()).second) {
                run.uploads.push_back(std::move(file));
            }
            // The folder being judged is given as the parent, even for a deeper file: for
            // Docs/a/b.txt, judged from Docs, it is Docs. An observation already registered for
            // the file is left as it is.
            addDeleteObservation(fileIdentifier->string(), false, localIdentifier);
            blocked = true;
            return isCurrent(run);
        },
        [&] { return !isCurrent(run); });
    // A folder that cannot be read to its end may hold work that was not seen, so it counts as
    // blocked.
    if (unreadable) {
        keep(*unreadable, "the folder cannot be read through");
    }
    return blocked;
}

// Removes an entry the allower refuses, whether or not the database knows it. It runs outside the
// try block in evaluateItem, so failed results are logged here and not thrown; the walk goes on
// after them.
void CleanupSelectiveSyncTask::deleteNonAllowedLocalItem(const URL& atURL)
{
    const auto log = SyncLog::selectiveSync();
    const auto fail = [&](const std::string& description) {
        log->info("Error caught while deleting non allowed item: {}", description);
    };
    const auto identifier = LocalItem::localIdentifier(atURL);
    if (!identifier) {
        return fail(identifier.error().description());
    }
    const auto container = persistenceManager_->fetchLocalPersistableContainer(*identifier);
    if (!container) {
        return fail(container.error().description());
    }
    // The record is used only when its own path is the entry's path. A record with the same
    // identifier but another path could otherwise lead to deleting an item somewhere else.
    if (*container && (*container)->item().url(rootSyncDirectoryURL_) == atURL) {
        (void)(*container)->updateLocalItem(atURL, rootSyncDirectoryURL_);
        if (auto removed = (*container)->deleteItem(rootSyncDirectoryURL_); !removed) {
            return fail(removed.error().description());
        }
    } else {
        // Without a matching record the entry is opened as a path below the sync root and removed
        // with its content.
        auto target = PathBelowRoot::open(rootSyncDirectoryURL_, atURL);
        if (!target) {
            return fail(target.error().description());
        }
        if (auto removed = target->removeRecursively(); !removed) {
            return fail(removed.error().description());
        }
    }
    // Reached only after the removal from disk succeeded, since failures return earlier; an entry
    // still on disk keeps its record.
    if (*container) {
        if (auto dropped = persistenceManager_->deleteLocalItem(*identifier, true); !dropped) {
            fail(dropped.error().description());
        }
    }
}

// Registers the wish to delete an item locally once its status is synced, which is how a directory
// blocked now can leave later without another choice.
void CleanupSelectiveSyncTask::addDeleteObservation(const std::string& itemIdentifier, bool isDirectory,
                                                    const std::string& parentItemIdentifier)
{
    // An observation already there is kept with its parent and action, so repeated runs, or a file
    // met twice in one run, do not add a second one.
    if (itemSyncStatusObserver_->hasObservation(itemIdentifier)) {
        return;
    }
    itemSyncStatusObserver_->addObservation(ItemSyncStatusObservation{
        ItemIdentifier(itemIdentifier), ItemIdentifier(parentItemIdentifier), ItemSyncStatusCases::synced,
        ItemSyncStatusChangedAction::localDelete, isDirectory ? ItemType::directory : ItemType::file});
}

} // namespace korvana::sync
