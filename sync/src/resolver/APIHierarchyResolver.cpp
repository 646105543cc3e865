#include <KorvanaSync/resolver/APIHierarchyResolver.h>

#include <KorvanaSync/core/InternalSyncStatus.h>
#include <KorvanaSync/core/KorvanaSync.h>
#include <KorvanaSync/core/PathSafety.h>
#include <KorvanaSync/core/SyncDifference.h>
#include <KorvanaSync/core/SyncError.h>
#include <KorvanaSync/core/SyncLog.h>
#include <KorvanaSync/core/SyncStatusDelegate.h>
#include <KorvanaSync/core/SyncTaskDelegate.h>
#include <KorvanaSync/local/LocalItem.h>
#include <KorvanaSync/persistence/NonReadableItem.h>
#include <KorvanaSync/persistence/LocalPersistableContainer.h>
#include <KorvanaSync/persistence/PersistenceBatch.h>
#include <KorvanaSync/persistence/PersistenceManager.h>
#include <KorvanaSync/persistence/RemotePersistableContainer.h>
#include <KorvanaSync/transfers/Uploader.h>
#include <KorvanaSync/remote/LocalItemNameParentPath.h>
#include <KorvanaSync/core/FileManagerExtensions.h>
#include <KorvanaSync/remote/SyncAPICommunicatorWithLocalItems.h>
#include <KorvanaSync/resolver/APIHierarchyResolverItemsProcessor.h>
#include <KorvanaSync/resolver/ListedLevelRecords.h>
#include <KorvanaSync/resolver/NameHashUpdater.h>
#include <KorvanaSync/status/SyncErrorGatherable.h>

#include <KorvanaPlatform/DispatchQueue.h>

#include <algorithm>
#include <thread>
#include <unordered_set>
#include <iterator>
#include <utility>

namespace korvana::sync {

namespace {

/// Calls the wrapped completion the first time only; a resolver that
/// completes twice is logged and its second answer dropped.
template <class Result>
std::function<void(Result)> firstCallOnly(std::string what, std::function<void(Result)> completion)
{
    auto called = std::make_shared<std::atomic<bool>>(false);
    return [called, what = std::move(what), completion = std::move(completion)](Result result) {
        if (called->exchange(true)) {
            SyncLog::sync()->error("Ignoring a second completion of the resolver of {}", what);
            return;
        }
        completion(std::move(result));
    };
}

bool isBreakingError(const std::optional<SyncError>& error)
{
    return error && (error->kind() == SyncError::Kind::rootDirectoryNotFound ||
                     error->kind() == SyncError::Kind::setupFailure);
}

} // namespace

struct KvAPIHierarchyResolver::Level {
    Items files;
    Items directories;
    std::size_t nextFile = 0;
    std::size_t nextDirectory = 0;
    std::vector<ItemIdentifier> result;
    /// The folder the level lists.
    std::optional<ItemIdentifier> parent;
    SyncContext context = SyncContext::regularSync;
    BrowseScope scope = BrowseScope::changedDirectories;
    WebSocketSubscription subscription;
    Completion completion;
    /// The walks to the level's folders on disk, shared by its items.
    std::shared_ptr<ListedFolderWalks> folderWalks = std::make_shared<ListedFolderWalks>();

    // A run of files resolved on the main queue inside one write batch. The
    // thread running the batch; a file that ends on it, on the batch's own
    // stack, leaves the next file to the batch (`fileEndedInBatch`) and any
    // other way on (`afterBatch`) until the batch has been committed. A file
    // that ends anywhere else, later, goes on as without a batch.
    std::atomic<std::thread::id> batchThread{};
    bool fileEndedInBatch = false;
    std::function<void()> afterBatch;
    /// The stored records of the run's files, read together (see
    /// `resolveFileBatch`); none between runs.
    std::shared_ptr<ListedLevelRecords> records;

    bool isInBatch() const { return batchThread.load() == std::this_thread::get_id(); }
    /// The run's records, on the thread of the batch only: a resolution
    /// that went on elsewhere may finish on another thread while the batch
    /// lets them go.
    ListedLevelRecords* recordsOfThisThread() const { return isInBatch() ? records.get() : nullptr; }

    void complete(APIHierarchyResolver::Result outcome)
    {
        // Moved out first: the completion runs exactly once.
        auto done = std::exchange(completion, nullptr);
        if (done) {
            done(std::move(outcome));
        }
    }
};

std::shared_ptr<KvAPIHierarchyResolver> KvAPIHierarchyResolver::make(
    URL rootDirectoryURL, SyncDependencies syncDependencies, std::weak_ptr<SyncStatusDelegate> syncStatusDelegate,
    std::weak_ptr<SyncTaskDelegate> syncTaskDelegate, std::shared_ptr<APIItemResolverFactory> itemResolverFactory)
{
    return std::make_shared<KvAPIHierarchyResolver>(PrivateTag{}, std::move(rootDirectoryURL),
                                                    std::move(syncDependencies), std::move(syncStatusDelegate),
                                                    std::move(syncTaskDelegate), std::move(itemResolverFactory));
}

KvAPIHierarchyResolver::KvAPIHierarchyResolver(PrivateTag, URL rootDirectoryURL, SyncDependencies syncDependencies,
                                               std::weak_ptr<SyncStatusDelegate> syncStatusDelegate,
                                               std::weak_ptr<SyncTaskDelegate> syncTaskDelegate,
                                               std::shared_ptr<APIItemResolverFactory> itemResolverFactory)
    : rootDirectoryURL_(std::move(rootDirectoryURL))
    , syncDependencies_(std::move(syncDependencies))
    , syncStatusDelegate_(std::move(syncStatusDelegate))
    , syncTaskDelegate_(std::move(syncTaskDelegate))
    , itemResolverFactory_(std::move(itemResolverFactory))
    , nameHashUpdater_(std::make_shared<NameHashUpdater>(syncDependencies_.persistenceManager,
                                                         syncDependencies_.syncAPICommunicator, rootDirectoryURL_))
    , itemsProcessor_(std::make_shared<KvAPIHierarchyResolverItemsProcessor>(syncDependencies_.downloader,
                                                                             syncDependencies_.persistenceManager))
    , processingQueue_(platform::DispatchQueue::create("KvAPIHierarchyResolver", platform::DispatchQueue::Attribute::serial,
                                                       KorvanaSync::Queue::syncLoopQueue(),
                                                       platform::QualityOfService::userInitiated))
{
}

KvAPIHierarchyResolver::~KvAPIHierarchyResolver() = default;

std::shared_ptr<KvAPIHierarchyResolver::Level> KvAPIHierarchyResolver::startLevel(
    std::optional<ItemIdentifier> parent, SyncContext context, BrowseScope scope, WebSocketSubscription subscriber,
    Completion completion)
{
    shouldCancelResolution_.store(false);
    auto level = std::make_shared<Level>();
    level->parent = std::move(parent);
    level->context = context;
    level->scope = scope;
    level->subscription = std::move(subscriber);
    level->completion = std::move(completion);
    return level;
}

void KvAPIHierarchyResolver::resolve(Items items, std::optional<ItemIdentifier> forParentRemoteIdentifier,
                                     SyncContext forContext, BrowseScope scope, WebSocketSubscription subscriber,
                                     Completion completion)
{
    auto level = startLevel(std::move(forParentRemoteIdentifier), forContext, scope, std::move(subscriber),
                            std::move(completion));
    sortLevel(level, std::move(items), [self = shared_from_this(), level] {
        platform::DispatchQueue::main()->async([self, level] { self->resolveNextFile(level); });
    });
}

void KvAPIHierarchyResolver::resolveWhileStoring(Items items, std::optional<ItemIdentifier> forParentRemoteIdentifier,
                                                 SyncContext forContext, BrowseScope scope,
                                                 WebSocketSubscription subscriber, const LevelStore& store,
                                                 Completion completion)
{
    auto level = startLevel(std::move(forParentRemoteIdentifier), forContext, scope, std::move(subscriber),
                            std::move(completion));
    // The sorting reads and writes no stored listing: it runs while the
    // caller stores the listing, and whichever of the two ends last starts
    // the level's items.
    struct Join {
        std::atomic<int> pending{2};
        std::atomic<bool> stored{false};
    };
    auto join = std::make_shared<Join>();
    auto oneDone = [self = shared_from_this(), level, join] {
        if (join->pending.fetch_sub(1) != 1) {
            return;
        }
        if (!join->stored.load()) {
            level->complete(std::unexpected(SyncResolverError::canceled()));
            return;
        }
        platform::DispatchQueue::main()->async([self, level] { self->resolveNextFile(level); });
    };
    sortLevel(level, std::move(items), oneDone);
    join->stored.store(store());
    oneDone();
}

void KvAPIHierarchyResolver::sortLevel(std::shared_ptr<Level> level, Items items, std::function<void()> sorted)
{
    processingQueue_->async([self = shared_from_this(), level = std::move(level), items = std::move(items),
                             sorted = std::move(sorted)] {
        const std::optional<ItemIdentifier>& parent = level->parent;
        self->removeFilesThatLeftTheServerInTheWay(items, parent);
        FilesDirectoriesContainer found = self->itemsProcessor_->processItems(items, parent);
        for (const auto& unsupported : found.unsupportedItems) {
            item_resolver::recordRefusedItem(
                *unsupported, SyncResolverError::unexpectedSituation("the server's entry cannot be a local item"),
                *self->syncDependencies_.persistenceManager);
        }
        self->forgetUnsupportedItemsNoLongerListed(items, parent);
        level->files = std::move(found.files);
        if (level->scope == BrowseScope::everyDirectory) {
            // Unchanged directories are resolved and listed too: what moved
            // below them does not show in their hashes.
            found.directories.clear();
            std::ranges::copy_if(items, std::back_inserter(found.directories),
                                 [](const auto& item) { return item && item->type() == ItemType::directory; });
        }
        level->directories = std::move(found.directories);
        sorted();
    });
}

void KvAPIHierarchyResolver::forgetUnsupportedItemsNoLongerListed(const Items& items,
                                                                   const std::optional<ItemIdentifier>& parent)
{
    if (!parent) {
        return;
    }
    auto& persistence = *syncDependencies_.persistenceManager;
    const auto directory = persistence.fetchRemoteItem(*parent);
    if (!directory || !*directory) {
        return;
    }
    const auto records = persistence.fetchNonReadableItems(**directory, NonReadableItemCategory::unsupportedItem);
    if (!records || records->empty()) {
        return;
    }
    std::unordered_set<std::string> listed;
    for (const auto& item : items) {
        if (item) {
            listed.insert(item->remoteIdentifier());
        }
    }
    for (const auto& record : *records) {
        if (!listed.contains(record.remoteIdentifier().string())) {
            (void)persistence.deleteNonReadableItem(record.remoteIdentifier(), false);
        }
    }
}

void KvAPIHierarchyResolver::removeFilesThatLeftTheServerInTheWay(const Items& items,
                                                                   const std::optional<ItemIdentifier>& parent)
{
    if (!parent || items.empty()) {
        return;
    }
    auto& persistence = *syncDependencies_.persistenceManager;
    const auto parentItem = persistence.fetchLocalItemForRemoteIdentifier(*parent);
    if (!parentItem || !*parentItem) {
        return;
    }
    std::unordered_set<std::string> listedIdentifiers;
    std::unordered_set<std::string> listedNames;
    for (const auto& item : items) {
        if (item) {
            listedIdentifiers.insert(item->remoteIdentifier());
            listedNames.insert(item->name());
        }
    }
    const auto children = persistence.fetchLocalItems((*parentItem)->identifier());
    if (!children) {
        return;
    }
    std::optional<std::unordered_set<ItemIdentifier>> uploading;
    for (const auto& child : *children) {
        const auto& remoteIdentifier = child.remoteIdentifier();
        if (child.type() != ItemType::file || !remoteIdentifier || child.isMarkedForDeletion() ||
            listedIdentifiers.contains(remoteIdentifier->string()) || !listedNames.contains(child.name())) {
            continue;
        }
        // The local-changes listener is bringing the item to the server (it
        // may have been uploaded after this listing was made): its work.
        const auto& communicator = *syncDependencies_.syncAPICommunicator;
        if (communicator.hasOngoingRequest(child.identifier()) || communicator.hasOngoingRequest(*remoteIdentifier)) {
            SyncLog::syncDecision()->info("{} is not listed, but a request for it is under way: it stays",
                                          child.rootRelativePath());
            continue;
        }
        if (!uploading) {
            uploading.emplace();
            for (auto& identifier : syncDependencies_.uploader->uploadingOrQueuedItems()) {
                uploading->insert(std::move(identifier));
            }
        }
        const auto remote = persistence.fetchRemotePersistableContainer(*remoteIdentifier);
        const auto local = persistence.fetchLocalPersistableContainer(child.identifier());
        if (!remote || !*remote || !local || !*local || (*remote)->item().pendingTransfer() == PendingTransfer::upload ||
            uploading->contains(child.identifier())) {
            SyncLog::syncDecision()->info("{} is gone from the server but holds local work: a listed item of the same "
                                          "name gets another name",
                                          child.rootRelativePath());
            continue;
        }
        // Only what the server had under the old item may go. An edit that
        // never reached the server (recorded while the program was off, or
        // refused by the upload queue) passes the tests above: it stays, and
        // the listed item's resolver compares the two versions and keeps each.
        if (!localHoldsStoredRemoteContent(**local, **remote)) {
            SyncLog::syncDecision()->info("{} is gone from the server but holds content the server may never have "
                                          "had: it stays for the comparison with the listed item",
                                          child.rootRelativePath());
            continue;
        }
        // The guarded delete leaves a file alone that changed since it was
        // recorded: such a file is local work too.
        if (auto deleted = (*local)->deleteItem(rootDirectoryURL_); !deleted) {
            SyncLog::syncDecision()->info("{} is gone from the server and stays in the way: {}",
                                          child.rootRelativePath(), deleted.error().description());
            continue;
        }
        (*remote)->markForDeletion();
        if (auto stored = persistence.persist(local->get(), remote->get(), true); !stored) {
            SyncLog::persistence()->warning("Cannot record the removal of {}: {}", child.rootRelativePath(),
                                            stored.error().description());
            continue;
        }
        SyncLog::syncLoopAction()->info("Deleted locally {}: gone from the server, and a listed item takes its name",
                                        child.rootRelativePath());
    }
}

void KvAPIHierarchyResolver::cancel()
{
    // The flag first: whichever check comes after the item's end sees it.
    shouldCancelResolution_.store(true);
    std::shared_ptr<common::Cancelable> task;
    {
        std::lock_guard lock(currentTaskMutex_);
        task = currentTask_;
    }
    if (task) {
        task->cancel();
    }
}

bool KvAPIHierarchyResolver::takeCancel()
{
    return shouldCancelResolution_.exchange(false);
}

void KvAPIHierarchyResolver::setCurrentTask(std::shared_ptr<common::Cancelable> task)
{
    std::lock_guard lock(currentTaskMutex_);
    currentTask_ = std::move(task);
}

// ------------------------------------------------------------ one item

bool KvAPIHierarchyResolver::isCycleInTheServersTree(const Level& level, const SyncAPIItemWithHash& item,
                                                     const URL& localURL) const
{
    // A member that names the listed folder itself, or that is its own
    // parent, or the sync root listed in a synced folder: following it would
    // move a folder (the sync root even) into itself, which never succeeds.
    // The sync root is resolved only as the top of a subscription, whose
    // parent is no synced folder.
    const std::string& identifier = item.remoteIdentifier();
    if ((level.parent && identifier == level.parent->string()) || item.parentRemoteIdentifier() == identifier) {
        return true;
    }
    if (!level.parent || isStrictlyBelow(localURL, rootDirectoryURL_)) {
        return false;
    }
    const auto listedFolder = syncDependencies_.persistenceManager->fetchLocalItemForRemoteIdentifier(*level.parent);
    return listedFolder && *listedFolder;
}

template <class Value, class Make, class Skip>
void KvAPIHierarchyResolver::startItem(
    std::shared_ptr<Level> level, std::shared_ptr<const SyncAPIItemWithHash> item, const char* kind,
    const char* skipMessage, Make make,
    void (KvAPIHierarchyResolver::*finish)(std::shared_ptr<Level>, const APIItemResolverDependencies&,
                                           common::Result<Value, SyncResolverError>),
    Skip skip)
{
    auto skipWith = [&](const SyncResolverError& error) {
        SyncLog::sync()->info("{}{}", skipMessage, error.description());
        skip();
    };
    std::optional<bool> linked;
    ListedLevelRecords* const records = level->recordsOfThisThread();
    auto url = createLocalURL(*item, &linked, records);
    if (url && isCycleInTheServersTree(*level, *item, *url)) {
        url = std::unexpected(SyncResolverError::unexpectedSituation(
            "The server lists " + item->remoteIdentifier() + " below itself or as the sync root's member"));
    }
    if (!url) {
        refuseItem(*item, url.error());
        skipWith(url.error());
        return;
    }
    // Whether the item's link was found goes to the resolver's own look-up:
    // files are started inside the level's write batch, which holds the
    // writer from before that read, and nothing between the two writes, so
    // a second read would find the same. The answer serves that look-up only.
    APIItemResolverDependencies dependencies{
        item, *url, rootDirectoryURL_, level->folderWalks, linked, records != nullptr ? level->records : nullptr};
    auto resolver = make(dependencies);
    dependencies.hasLinkedLocalItem.reset();
    dependencies.levelRecords.reset();
    if (!resolver) {
        skipWith(resolver.error());
        return;
    }
    SyncLog::syncStepTracking()->info("First Step for {}: {}", kind, url->string());
    // Known before it starts: a resolution that runs to its end on this
    // thread is reached by a cancel meanwhile too.
    setCurrentTask(*resolver);
    // The item's bundle is needed no more here: the completion takes it.
    (*resolver)->resolve(item, firstCallOnly<common::Result<Value, SyncResolverError>>(
                                   url->string(), [self = shared_from_this(), level,
                                                   dependencies = std::move(dependencies), finish](auto result) {
                                       ((*self).*finish)(level, dependencies, std::move(result));
                                   }));
}

// ------------------------------------------------------------------ files

void KvAPIHierarchyResolver::resolveNextFile(std::shared_ptr<Level> level)
{
    if (level->isInBatch()) {
        level->fileEndedInBatch = true;
        return;
    }
    if (takeCancel()) {
        level->complete(std::unexpected(SyncResolverError::canceled()));
        return;
    }
    if (level->nextFile >= level->files.size()) {
        resolveNextDirectory(std::move(level));
        return;
    }
    platform::DispatchQueue::main()->async([self = shared_from_this(), level] { self->resolveFileBatch(level); });
}

void KvAPIHierarchyResolver::resolveFileBatch(std::shared_ptr<Level> level)
{
    // Files whose resolution ends at once (linked records, files already in
    // step) share one transaction, so that a folder of them costs one commit
    // and each item's status is worked out once, after it, rather than a
    // commit and a derivation for every write. Each write still succeeds or
    // fails alone. The batch ends at a file that goes on elsewhere (a
    // request, a transfer, a task), at a cancel, and after `filesPerBatch_`
    // files, so that other threads' writes wait only briefly.
    bool endedInBatch = false;
    std::function<void()> afterBatch;
    const auto committed = performBatch(*syncDependencies_.persistenceManager, [&] {
        struct BatchThread {
            Level& batched;
            explicit BatchThread(Level& of)
                : batched(of)
            {
                batched.batchThread.store(std::this_thread::get_id());
            }
            ~BatchThread() { batched.batchThread.store(std::thread::id()); }
            BatchThread(const BatchThread&) = delete;
            BatchThread& operator=(const BatchThread&) = delete;
        } running(*level);
        // Let go however the run ends, while the batch is still the thread's.
        struct ForgetRecords {
            Level& of;
            ~ForgetRecords() { of.records.reset(); }
        } forget{*level};
        for (std::size_t count = 0; count < filesPerBatch_; ++count) {
            level->fileEndedInBatch = false;
            resolveFile(level);
            endedInBatch = std::exchange(level->fileEndedInBatch, false);
            afterBatch = std::exchange(level->afterBatch, nullptr);
            if (!endedInBatch || afterBatch || shouldCancelResolution_.load() ||
                level->nextFile >= level->files.size()) {
                break;
            }
            if (count == 0 && count + 1 < filesPerBatch_ && readsRecordsTogether_) {
                // After the run's first file, the records the next files
                // look up are read together. They serve the files after a
                // file that wrote nothing (as one whose content hash is not
                // computed yet, which is only compared in a later loop) and
                // after one linked to its server file alone; any other write
                // leaves each file to read for itself.
                const std::span<const std::shared_ptr<const SyncAPIItemWithHash>> files(level->files);
                const std::size_t next = std::min(filesPerBatch_ - 1, files.size() - level->nextFile);
                level->records =
                    ListedLevelRecords::read(syncDependencies_.persistenceManager, files.subspan(level->nextFile, next));
            }
        }
    });
    if (!committed) {
        // What the batch recorded is lost, and the records stand as before
        // it: the next loop finds the same items to resolve again.
        SyncLog::persistence()->warning("Cannot record the resolved files of a listed level: {}",
                                        committed.error().description());
    }
    if (afterBatch) {
        afterBatch();
    } else if (endedInBatch) {
        resolveNextFile(std::move(level));
    }
}

void KvAPIHierarchyResolver::resolveFile(std::shared_ptr<Level> level)
{
    startItem<void>(
        level, level->files[level->nextFile], "file", "Caught error, skiping to next file... Error: ",
        [&](const APIItemResolverDependencies& dependencies) {
            return itemResolverFactory_->makeFileResolver(dependencies, level->context);
        },
        &KvAPIHierarchyResolver::finishFile,
        [this, level] {
            ++level->nextFile;
            resolveNextFile(level);
        });
}

void KvAPIHierarchyResolver::finishFile(std::shared_ptr<Level> level, const APIItemResolverDependencies& item,
                                        common::Result<void, SyncResolverError> result)
{
    const std::optional<SyncResolverError> failure =
        result ? std::nullopt : std::optional<SyncResolverError>(result.error());
    const std::optional<SyncError> recorded =
        bookkeeping(*level, item, localIdentifier(item, level->recordsOfThisThread()), failure);
    // Inside a batch, the level goes on this way once the batch is committed.
    const auto afterBatch = [&](std::function<void()> then) {
        if (level->isInBatch()) {
            level->afterBatch = std::move(then);
        } else {
            then();
        }
    };
    if (failure) {
        if (isBreakingError(recorded)) {
            // Only the files end here; the directories are still resolved.
            level->nextFile = level->files.size();
            afterBatch([self = shared_from_this(), level] { self->resolveNextDirectory(level); });
            return;
        }
        if (failure->kind() == SyncResolverError::Kind::canceled) {
            SyncLog::sync()->debug("Sync has been cancelled {}", failure->description());
            afterBatch([level, error = *failure] { level->complete(std::unexpected(error)); });
            return;
        }
        SyncLog::sync()->debug("Caught error, skiping to next file... Error: {}", failure->description());
    }
    ++level->nextFile;
    const std::string& remoteIdentifier = item.syncRemoteItemWithHash->remoteIdentifier();
    ListedLevelRecords* const records = level->recordsOfThisThread();
    updateNameHash(remoteIdentifier, records != nullptr ? records->knownRemoteItem(remoteIdentifier) : std::nullopt,
                   [self = shared_from_this(), level] { self->resolveNextFile(level); });
}

// ------------------------------------------------------------ directories

void KvAPIHierarchyResolver::resolveNextDirectory(std::shared_ptr<Level> level)
{
    if (takeCancel()) {
        level->complete(std::unexpected(SyncResolverError::canceled()));
        return;
    }
    if (level->nextDirectory >= level->directories.size()) {
        level->complete(std::move(level->result));
        return;
    }
    platform::DispatchQueue::main()->async([self = shared_from_this(), level] { self->resolveDirectory(level); });
}

void KvAPIHierarchyResolver::resolveDirectory(std::shared_ptr<Level> level)
{
    const auto item = level->directories[level->nextDirectory];
    auto next = [this, level] {
        ++level->nextDirectory;
        resolveNextDirectory(level);
    };
    if (!level->subscription.recursive && item->remoteIdentifier() != level->subscription.directoryPublicID) {
        next();
        return;
    }
    startItem<DirectoryBrowseAction>(
        level, item, "directory", "Caught error, skipping to next directories... Error: ",
        [&](const APIItemResolverDependencies& dependencies) {
            return itemResolverFactory_->makeDirectoryResolver(dependencies);
        },
        &KvAPIHierarchyResolver::finishDirectory, next);
}

void KvAPIHierarchyResolver::finishDirectory(std::shared_ptr<Level> level, const APIItemResolverDependencies& item,
                                             common::Result<DirectoryBrowseAction, SyncResolverError> result)
{
    const std::optional<ItemIdentifier> identifier = localIdentifier(item);
    const std::optional<SyncResolverError> failure =
        result ? std::nullopt : std::optional<SyncResolverError>(result.error());
    // A local folder that cannot be read keeps the error of an item without
    // permission while it cannot: nothing below it is synced meanwhile.
    const bool unreadable = !failure && identifier && file_manager::isUnreadableFolder(item.localURL);
    const std::optional<SyncError> recorded =
        bookkeeping(*level, item, identifier,
                    unreadable ? std::optional(SyncResolverError::localItemIsReadOnly(item.localURL)) : failure);
    if (failure) {
        if (isBreakingError(recorded)) {
            level->complete(std::unexpected(*failure));
            return;
        }
        if (failure->kind() == SyncResolverError::Kind::canceled) {
            SyncLog::sync()->debug("Sync has been cancelled {}", failure->description());
            level->complete(std::unexpected(*failure));
            return;
        }
        SyncLog::sync()->info("Caught error, skipping to next directory... Error: {}", failure->description());
    }
    const DirectoryBrowseAction action = result ? *result : DirectoryBrowseAction::browseChildren;
    const std::string& remoteIdentifier = item.syncRemoteItemWithHash->remoteIdentifier();
    // A directory with no local identity has nothing below it to compare.
    const bool listedAnyway = level->scope == BrowseScope::everyDirectory &&
                              action == DirectoryBrowseAction::overridableStop && identifier.has_value();
    if (listedAnyway || shouldBrowseChildren(action, identifier, *syncDependencies_.persistenceManager)) {
        level->result.emplace_back(remoteIdentifier);
    }
    ++level->nextDirectory;
    updateNameHash(remoteIdentifier, std::nullopt,
                   [self = shared_from_this(), level] { self->resolveNextDirectory(level); });
}

// ------------------------------------------------------------- bookkeeping

std::optional<SyncError> KvAPIHierarchyResolver::bookkeeping(const Level& level,
                                                             const APIItemResolverDependencies& item,
                                                             const std::optional<ItemIdentifier>& localIdentifier,
                                                             const std::optional<SyncResolverError>& failure)
{
    const auto taskDelegate = syncTaskDelegate_.lock();
    auto clearLoopErrors = [&] {
        if (localIdentifier && taskDelegate) {
            if (auto gatherer = taskDelegate->syncErrorGatherer()) {
                gatherer->removeErrors(*localIdentifier, SyncErrorCategory::loop);
            }
        }
    };
    if (!failure) {
        clearLoopErrors();
        return std::nullopt;
    }
    std::optional<SyncError> error = SyncError::from(*failure, rootDirectoryURL_);
    if (!error) {
        SyncLog::sync()->info("handleError current item {} has failed it's time to move to the next one. {}",
                              localIdentifier ? localIdentifier->string() : std::string(), failure->description());
        clearLoopErrors();
        return std::nullopt;
    }
    if (error->kind() == SyncError::Kind::itemIsReadonlyOnRemote) {
        // Nothing is recorded for the server's own system directories.
        if (auto place = toLocalItemNameParentPath(*item.syncRemoteItemWithHash, rootDirectoryURL_)) {
            if (auto statusDelegate = syncStatusDelegate_.lock();
                statusDelegate && !statusDelegate->isRegularRemoteDirectory(place->name, place->parentPath)) {
                return std::nullopt;
            }
        }
    }
    if (taskDelegate) {
        if (auto gatherer = taskDelegate->syncErrorGatherer()) {
            gatherer->addError(*error, localIdentifier, SyncErrorCategory::loop);
        }
    }
    if (isBreakingError(error)) {
        SyncLog::sync()->error("Breaking sync error detected. we need to break the sync loop {}",
                               toString(error->kind()));
        if (taskDelegate) {
            taskDelegate->updateInternalStatus(InternalSyncStatus::error(*error), level.subscription);
        }
    }
    return error;
}

std::optional<ItemIdentifier> KvAPIHierarchyResolver::localIdentifier(const APIItemResolverDependencies& item,
                                                                      ListedLevelRecords* records) const
{
    if (auto onDisk = LocalItem::identifierIfPresent(item.localURL)) {
        return onDisk;
    }
    const std::string& remoteIdentifier = item.syncRemoteItemWithHash->remoteIdentifier();
    auto stored = records != nullptr ? records->localItemLinkedTo(remoteIdentifier)
                                     : syncDependencies_.persistenceManager->fetchLocalItemForRemoteIdentifier(
                                           ItemIdentifier(remoteIdentifier));
    if (stored && *stored) {
        return (*stored)->identifier();
    }
    return std::nullopt;
}

void KvAPIHierarchyResolver::updateNameHash(const std::string& remoteIdentifier,
                                            const std::optional<std::optional<RemoteItem>>& stored,
                                            std::function<void()> then)
{
    auto done = [remoteIdentifier, then = std::move(then)](common::Result<void, SyncResolverError> updated) {
        if (!updated) {
            SyncLog::sync()->debug("Cannot update nameHash for {}, error: {}", remoteIdentifier,
                                   updated.error().description());
        }
        then();
    };
    if (stored) {
        nameHashUpdater_->perform(ItemIdentifier(remoteIdentifier), stored, std::move(done));
        return;
    }
    nameHashUpdater_->perform(ItemIdentifier(remoteIdentifier), std::move(done));
}

// ---------------------------------------------------------------- local URL

common::Result<KvAPIHierarchyResolver::URL, SyncResolverError> KvAPIHierarchyResolver::createLocalURL(
    const SyncAPIItemWithHash& apiItemWithHash, std::optional<bool>* linked) const
{
    return createLocalURL(apiItemWithHash, linked, nullptr);
}

common::Result<KvAPIHierarchyResolver::URL, SyncResolverError> KvAPIHierarchyResolver::createLocalURL(
    const SyncAPIItemWithHash& apiItemWithHash, std::optional<bool>* linked, ListedLevelRecords* records) const
{
    PersistenceManager& persistence = *syncDependencies_.persistenceManager;
    const auto linkedTo = [&](const std::string& remoteIdentifier) {
        return records != nullptr ? records->localItemLinkedTo(remoteIdentifier)
                                  : persistence.fetchLocalItemForRemoteIdentifier(ItemIdentifier(remoteIdentifier));
    };
    auto stored = linkedTo(apiItemWithHash.remoteIdentifier());
    if (!stored) {
        return std::unexpected(std::move(stored).error());
    }
    if (linked != nullptr) {
        *linked = stored->has_value();
    }
    if (*stored) {
        return (*stored)->url(rootDirectoryURL_);
    }
    if (const auto& parent = apiItemWithHash.parentRemoteIdentifier()) {
        auto storedParent = linkedTo(*parent);
        if (!storedParent) {
            return std::unexpected(std::move(storedParent).error());
        }
        if (*storedParent) {
            const std::string& name = apiItemWithHash.name();
            URL url;
            if (item_resolver::isUsableServerName(name)) {
                // A usable name is one relative piece: joined as text, as
                // the path operator joins it.
                std::string text = folderURL(**storedParent);
                text.reserve(text.size() + 1 + name.size());
                if (!text.empty() && text.back() != '/') {
                    text += '/';
                }
                text += name;
                url = URL(std::move(text));
            }
            if (url.empty() || !isStrictlyBelow(url, rootDirectoryURL_)) {
                return std::unexpected(SyncResolverError::unexpectedSituation(
                    "The server's name of " + apiItemWithHash.remoteIdentifier() + " cannot be a local name"));
            }
            return url;
        }
    }
    return item_resolver::localURLForServerPath(apiItemWithHash, rootDirectoryURL_);
}

std::string KvAPIHierarchyResolver::folderURL(const LocalItem& folder) const
{
    std::lock_guard lock(placedFolderMutex_);
    if (!placedFolder_ || placedFolder_->treeLevel != folder.treeLevel() || placedFolder_->name != folder.name() ||
        placedFolder_->parentDirectoryPath != folder.parentDirectoryPath()) {
        placedFolder_ = PlacedFolder{folder.parentDirectoryPath(), folder.name(), folder.treeLevel(),
                                     folder.url(rootDirectoryURL_).native()};
    }
    return placedFolder_->url;
}

void KvAPIHierarchyResolver::refuseItem(const SyncAPIItemWithHash& item, const SyncResolverError& why)
{
    // A failing store read only skips the item for this loop.
    if (why.kind() == SyncResolverError::Kind::unexpectedSituation) {
        item_resolver::recordRefusedItem(item, why, *syncDependencies_.persistenceManager);
    }
}

} // namespace korvana::sync
