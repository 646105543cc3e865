#include <KorvanaSync/core/KvFirstStepSyncTask.h>

#include <KorvanaSync/core/KorvanaSync.h>
#include <KorvanaSync/core/PathBelowRoot.h>
#include <KorvanaSync/core/PathSafety.h>
#include <KorvanaSync/core/SyncLog.h>
#include <KorvanaSync/local/HashUpdaterScheduling.h>
#include <KorvanaSync/local/LocalItem.h>
#include <KorvanaSync/persistence/PersistenceBatch.h>
#include <KorvanaSync/persistence/PersistenceManager.h>
#include <KorvanaSync/remote/APIItemWithHash.h>
#include <KorvanaSync/remote/SyncAPICommunicatorWithLocalItems.h>
#include <KorvanaSync/resolver/APIHierarchyResolver.h>
#include <KorvanaSync/transfers/OnceCompletion.h>

#include <KorvanaPlatform/DispatchQueue.h>

#include <atomic>
#include <cerrno>
#include <utility>

namespace korvana::sync {

namespace fs = std::filesystem;

/// The directories of one level, browsed in order.
struct KvFirstStepSyncTask::Collection {
    std::vector<ItemIdentifier> identifiers;
    std::size_t next = 0;
};

/// One run of one subscription. The run's steps follow each other (one
/// listing or resolution in flight), so its fields need no lock; `finish`
/// may be reached from several places and runs once.
struct KvFirstStepSyncTask::Run {
    WebSocketSubscription subscription;
    SyncContext context = SyncContext::firstSync;
    BrowseScope scope = BrowseScope::changedDirectories;
    std::shared_ptr<OnceCompletion<Result>> finish;

    void complete(Result result) const { (*finish)(std::move(result)); }
    /// The task went away under a pending answer: the run ends as cancelled.
    void taskGone() const
    {
        SyncLog::sync()->warning("FirstStepSyncTask is nil");
        complete(std::unexpected(SyncResolverError::canceled()));
    }
};

namespace {

SyncResolverError canceledError()
{
    return SyncResolverError::canceled();
}

/// A continuation that runs `body` with the task when the task still exists
/// once the answer comes, and `gone` otherwise. The task is never kept alive
/// by a pending request.
template <class Task, class Gone, class Body>
auto whileAlive(std::weak_ptr<Task> weakTask, Gone gone, Body body)
{
    return [weakTask = std::move(weakTask), gone = std::move(gone),
            body = std::move(body)](auto&&... arguments) mutable {
        if (auto task = weakTask.lock()) {
            body(*task, std::forward<decltype(arguments)>(arguments)...);
        } else {
            gone();
        }
    };
}

/// What a step that went away does to the run: it ends cancelled.
template <class RunPointer>
auto endsRun(RunPointer run)
{
    return [run = std::move(run)] { run->taskGone(); };
}

/// What a clean-up whose task went away answers.
auto endsCleanup(std::function<void(common::Result<void, SyncResolverError>)> completion)
{
    return [completion = std::move(completion)] { completion(std::unexpected(canceledError())); };
}

} // namespace

std::shared_ptr<KvFirstStepSyncTask> KvFirstStepSyncTask::make(
    URL rootDirectoryURL, SyncDependencies syncDependencies, std::shared_ptr<SelectiveSyncHandlerInternal>,
    std::shared_ptr<HashUpdaterScheduling> hashUpdaterScheduler, std::shared_ptr<APIHierarchyResolver> hierarchyResolver)
{
    return std::make_shared<KvFirstStepSyncTask>(PrivateTag{}, std::move(rootDirectoryURL), std::move(syncDependencies),
                                                 std::move(hashUpdaterScheduler), std::move(hierarchyResolver));
}

KvFirstStepSyncTask::KvFirstStepSyncTask(PrivateTag, URL rootDirectoryURL, SyncDependencies syncDependencies,
                                         std::shared_ptr<HashUpdaterScheduling> hashUpdaterScheduler,
                                         std::shared_ptr<APIHierarchyResolver> hierarchyResolver)
    : rootDirectoryURL_(std::move(rootDirectoryURL))
    , persistenceManager_(std::move(syncDependencies.persistenceManager))
    , itemResolver_(std::move(hierarchyResolver))
    , syncAPICommunicator_(std::move(syncDependencies.syncAPICommunicator))
    , hashUpdaterScheduler_(std::move(hashUpdaterScheduler))
    , heavyProcessingQueue_(platform::DispatchQueue::create("FirstStepSyncTask", platform::DispatchQueue::Attribute::serial,
                                                            KorvanaSync::Queue::syncLoopQueue(),
                                                            platform::QualityOfService::utility))
{
}

KvFirstStepSyncTask::~KvFirstStepSyncTask() = default;

// ------------------------------------------------------------------ status

bool KvFirstStepSyncTask::isRunning(const WebSocketSubscription& forSubscription) const
{
    std::lock_guard lock(statusMutex_);
    const auto found = statusForSubscription_.find(forSubscription);
    return found != statusForSubscription_.end() && found->second != Status::ready;
}

bool KvFirstStepSyncTask::isCanceling(const WebSocketSubscription& subscription) const
{
    std::lock_guard lock(statusMutex_);
    const auto found = statusForSubscription_.find(subscription);
    return found != statusForSubscription_.end() && found->second == Status::canceling;
}

void KvFirstStepSyncTask::setStatus(const WebSocketSubscription& subscription, Status status)
{
    std::lock_guard lock(statusMutex_);
    statusForSubscription_[subscription] = status;
}

void KvFirstStepSyncTask::cancel()
{
    {
        std::lock_guard lock(statusMutex_);
        for (auto& [subscription, status] : statusForSubscription_) {
            if (status != Status::ready) {
                status = Status::canceling;
            }
        }
    }
    itemResolver_->cancel();
}

// ------------------------------------------------------------------- a run

void KvFirstStepSyncTask::perform(const WebSocketSubscription& forSubscription, SyncContext forContext,
                                  BrowseScope scope, Completion completion)
{
    {
        // Checked and claimed under one lock: of two racing calls exactly one runs.
        std::unique_lock lock(statusMutex_);
        auto& status = statusForSubscription_[forSubscription];
        if (status != Status::ready) {
            lock.unlock();
            SyncLog::syncFlow()->debug(
                "FirstStep was called although it is in already running. Waiting that the run is over to start again.");
            completion(std::unexpected(SyncResolverError::alreadyRunning()));
            return;
        }
        status = Status::running;
    }
    SyncLog::syncFlow()->debug("Starting First step");

    auto run = std::make_shared<Run>();
    run->subscription = forSubscription;
    run->context = forContext;
    run->scope = scope;
    // Every way out of the run passes here: the subscription is ready again
    // before the caller hears the result.
    run->finish = std::make_shared<OnceCompletion<Result>>(
        [weakSelf = weak_from_this(), subscription = forSubscription, completion = std::move(completion)](Result result) {
            if (auto self = weakSelf.lock()) {
                self->setStatus(subscription, Status::ready);
            }
            completion(std::move(result));
        });
    heavyProcessingQueue_->async(
        whileAlive(weak_from_this(), endsRun(run), [run](KvFirstStepSyncTask& task) { task.clearListings(run); }));
}

void KvFirstStepSyncTask::clearListings(RunPointer run)
{
    // The stored listing of every subscription goes: this run stores afresh what it lists.
    auto cleared = persistenceManager_->deleteAllAPIItemsWithHash();
    if (!cleared) {
        platform::DispatchQueue::main()->async(
            [run, error = cleared.error()] { run->complete(std::unexpected(error)); });
        return;
    }
    platform::DispatchQueue::main()->async(whileAlive(
        weak_from_this(), endsRun(run), [run](KvFirstStepSyncTask& task) { task.startBrowsingTopLevelDirectory(run); }));
}

void KvFirstStepSyncTask::startBrowsingTopLevelDirectory(RunPointer run)
{
    syncAPICommunicator_->directoryInfo(
        SyncAPIItemIdentifier::pid(run->subscription.directoryPublicID),
        whileAlive(weak_from_this(), endsRun(run),
                   [run](KvFirstStepSyncTask& task, common::Result<ItemWithHashPointer, SyncAPIError> answer) {
                       task.topLevelAnswered(run, std::move(answer));
                   }));
}

void KvFirstStepSyncTask::topLevelAnswered(RunPointer run, common::Result<ItemWithHashPointer, SyncAPIError> answer)
{
    if (isCanceling(run->subscription)) {
        run->complete(std::unexpected(canceledError()));
        return;
    }
    if (!answer || !*answer) {
        const auto error = answer ? SyncResolverError::unexpectedSituation("The server answered no directory")
                                  : SyncResolverError::from(answer.error());
        SyncLog::sync()->warning("Caught error while browsing directories: {}", error.description());
        run->complete(std::unexpected(error));
        return;
    }
    heavyProcessingQueue_->async(whileAlive(weak_from_this(), endsRun(run),
                                            [run, item = *answer](KvFirstStepSyncTask& task) {
                                                task.storeTopLevelAndResolve(run, item);
                                            }));
}

void KvFirstStepSyncTask::storeTopLevelAndResolve(RunPointer run, ItemWithHashPointer item)
{
    if (auto stored = persistenceManager_->persist(APIItemWithHash(*item)); !stored) {
        SyncLog::sync()->warning("Caught error while browsing directories: {}", stored.error().description());
        run->complete(std::unexpected(stored.error()));
        return;
    }
    if (isCanceling(run->subscription)) {
        run->complete(std::unexpected(canceledError()));
        return;
    }
    const std::optional<ItemIdentifier> parent =
        item->parentRemoteIdentifier() ? std::optional<ItemIdentifier>(*item->parentRemoteIdentifier()) : std::nullopt;
    itemResolver_->resolve({item}, parent, run->context, run->scope, run->subscription,
                           [weakSelf = weak_from_this(), run, item](APIHierarchyResolver::Result resolved) {
                               if (!resolved) {
                                   run->complete(std::unexpected(resolved.error()));
                                   return;
                               }
                               auto self = weakSelf.lock();
                               if (!self) {
                                   run->taskGone();
                                   return;
                               }
                               self->topLevelResolved(run, *item, std::move(*resolved));
                           });
}

void KvFirstStepSyncTask::topLevelResolved(RunPointer run, const SyncAPIItemWithHash& item,
                                           std::vector<ItemIdentifier> identifiers)
{
    if (identifiers.empty()) {
        // Not browsed: its remote hashes are still brought up to date.
        hashUpdaterScheduler_->schedule(ItemIdentifier(item.remoteIdentifier()));
    }
    browseCollection(std::move(identifiers), run,
                     whileAlive(weak_from_this(), endsRun(run), [run](KvFirstStepSyncTask& task, Result collection) {
                         task.collectionBrowsed(run, std::move(collection));
                     }));
}

void KvFirstStepSyncTask::collectionBrowsed(RunPointer run, Result collection)
{
    if (isCanceling(run->subscription)) {
        run->complete(std::unexpected(canceledError()));
        return;
    }
    // The clean-up's own outcome does not change the run's.
    cleanupMarkedForDeletionItems([run, collection = std::move(collection)](Result) { run->complete(collection); });
}

// -------------------------------------------------------------- the walk

void KvFirstStepSyncTask::browseCollection(std::vector<ItemIdentifier> identifiers, RunPointer run,
                                           StepCompletion completion)
{
    auto collection = std::make_shared<Collection>();
    collection->identifiers = std::move(identifiers);
    browseNext(std::move(collection), std::move(run), std::move(completion));
}

void KvFirstStepSyncTask::browseNext(std::shared_ptr<Collection> collection, RunPointer run,
                                     StepCompletion completion)
{
    // Every directory starts from the main queue: a communicator or resolver
    // that answers at once never nests the walk on the stack, however wide
    // or deep the tree.
    platform::DispatchQueue::main()->async(
        whileAlive(weak_from_this(), endsRun(run), [collection, run, completion](KvFirstStepSyncTask& task) {
            task.browseNextNow(collection, run, completion);
        }));
}

void KvFirstStepSyncTask::browseNextNow(std::shared_ptr<Collection> collection, RunPointer run,
                                        StepCompletion completion)
{
    if (collection->next >= collection->identifiers.size()) {
        completion({});
        return;
    }
    if (isCanceling(run->subscription)) {
        completion(std::unexpected(canceledError()));
        return;
    }
    auto current = collection->identifiers[collection->next++];
    browse(std::move(current), run,
           whileAlive(weak_from_this(), endsRun(run),
                      [collection, run, completion](KvFirstStepSyncTask& task, Result result) {
                          if (!result && result.error().kind() == SyncResolverError::Kind::canceled) {
                              completion(std::move(result));
                              return;
                          }
                          // Any other failure drops this directory's subtree for this run.
                          task.browseNext(collection, run, completion);
                      }));
}

void KvFirstStepSyncTask::browse(ItemIdentifier identifier, RunPointer run, StepCompletion completion)
{
    const std::string remoteIdentifier = identifier.string();
    syncAPICommunicator_->contentOfDirectory(
        remoteIdentifier,
        whileAlive(weak_from_this(), endsRun(run),
                   [identifier = std::move(identifier), run, completion](
                       KvFirstStepSyncTask& task,
                       common::Result<std::vector<ItemWithHashPointer>, SyncAPIError> answer) {
                       task.listingAnswered(identifier, run, completion, std::move(answer));
                   }));
}

void KvFirstStepSyncTask::listingAnswered(const ItemIdentifier& identifier, RunPointer run, StepCompletion completion,
                                          common::Result<std::vector<ItemWithHashPointer>, SyncAPIError> answer)
{
    if (!answer) {
        completion(std::unexpected(SyncResolverError::from(answer.error())));
        return;
    }
    if (isCanceling(run->subscription)) {
        completion(std::unexpected(canceledError()));
        return;
    }
    heavyProcessingQueue_->async(whileAlive(
        weak_from_this(), endsRun(run),
        [identifier, run, completion, items = std::move(*answer)](KvFirstStepSyncTask& task) mutable {
            task.storeLevelAndResolve(identifier, run, completion, std::move(items));
        }));
}

void KvFirstStepSyncTask::storeLevelAndResolve(const ItemIdentifier& identifier, RunPointer run,
                                               StepCompletion completion, std::vector<ItemWithHashPointer> items)
{
    std::erase(items, nullptr);
    // The listing is stored while the resolver sorts the level; no item of
    // it is resolved before the listing is stored. A cancel meanwhile ends
    // the run without resolving the level.
    const auto listed = items;
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    const APIHierarchyResolver::LevelStore store = [this, &listed, &run, stopped] {
        persistAPIItems(listed);
        stopped->store(isCanceling(run->subscription));
        return !stopped->load();
    };
    itemResolver_->resolveWhileStoring(
        std::move(items), identifier, run->context, run->scope, run->subscription, store,
        whileAlive(weak_from_this(), endsRun(run),
                   [identifier, run, completion, stopped](KvFirstStepSyncTask& task,
                                                          APIHierarchyResolver::Result resolved) {
                       if (stopped->load()) {
                           completion(std::unexpected(canceledError()));
                           return;
                       }
                       task.handOverLevelHashes(identifier);
                       task.triggerItemResolverCompletion(run, std::move(resolved), completion);
                   }));
}

void KvFirstStepSyncTask::handOverLevelHashes(const ItemIdentifier& identifier)
{
    // The level's hash work is worked out on this task's own serial queue:
    // the main queue goes on to the next listing at once. The levels are
    // handed over in the order they were resolved, each before the next
    // level's listing is stored and before the run's end, which both pass
    // through the same queue.
    heavyProcessingQueue_->async([scheduler = hashUpdaterScheduler_, identifier] { scheduler->schedule(identifier); });
}

void KvFirstStepSyncTask::triggerItemResolverCompletion(
    RunPointer run, common::Result<std::vector<ItemIdentifier>, SyncResolverError> itemResolverResult,
    StepCompletion completion)
{
    if (!itemResolverResult) {
        completion(std::unexpected(itemResolverResult.error()));
        return;
    }
    if (!run->subscription.recursive) {
        // Only the subscribed directory's own content belongs to the subscription.
        completion({});
        return;
    }
    browseCollection(std::move(*itemResolverResult), std::move(run), std::move(completion));
}

void KvFirstStepSyncTask::persistAPIItems(const std::vector<ItemWithHashPointer>& items)
{
    std::vector<APIItemWithHash> records;
    records.reserve(items.size());
    for (const auto& item : items) {
        records.emplace_back(*item);
    }
    // The listing's items go in a few statements of many rows, stored as
    // they would be one by one: an item refused is the only one left out.
    std::vector<std::optional<SyncResolverError>> failures;
    auto batch = performBatch(*persistenceManager_, [&] {
        auto stored = persistenceManager_->persistAll(records);
        failures = stored ? std::move(*stored)
                          : std::vector<std::optional<SyncResolverError>>(items.size(), stored.error());
    });
    if (!batch) {
        // Nothing of the batch was kept.
        failures.assign(items.size(), batch.error());
    }
    for (std::size_t index = 0; index < failures.size(); ++index) {
        if (failures[index]) {
            SyncLog::sync()->warning("Cannot persist API item at path {}: {}", items[index]->path(),
                                     failures[index]->description());
        }
    }
}

// -------------------------------------------------- leftovers of deletions

bool KvFirstStepSyncTask::existsOnDisk(const LocalItem& item) const
{
    const URL url = item.url(rootDirectoryURL_);
    if (url == normalizedPath(rootDirectoryURL_)) {
        // The root itself is the user's choice and is reached as it is.
        std::error_code error;
        return fs::status(url, error).type() != fs::file_type::not_found;
    }
    // Walked from the root without following a link; a place that cannot be
    // reached for another reason (a link on the way, no permission) stays.
    const auto missing = [](const FileSystemError& error) {
        return error.isSystemError(ENOENT) || error.isSystemError(ENOTDIR);
    };
    auto place = PathBelowRoot::open(rootDirectoryURL_, url);
    if (!place) {
        return !missing(place.error());
    }
    auto status = place->status();
    return status || !missing(status.error());
}

void KvFirstStepSyncTask::cleanupMarkedForDeletionItems(CleanupCompletion completion)
{
    heavyProcessingQueue_->async(whileAlive(weak_from_this(), endsCleanup(completion),
                                            [completion](KvFirstStepSyncTask& task) {
                                                task.collectLeftovers(completion);
                                            }));
}

void KvFirstStepSyncTask::collectLeftovers(CleanupCompletion completion)
{
    auto items = persistenceManager_->fetchLocalItemReadyForRemoteDeletion();
    if (!items) {
        SyncLog::persistence()->warning("Caught error while fetching markedForDeletion items: {}",
                                        items.error().description());
        completion(std::unexpected(items.error()));
        return;
    }
    auto kept = std::make_shared<std::vector<LocalItem>>();
    for (auto& item : *items) {
        if (!existsOnDisk(item)) {
            kept->push_back(std::move(item));
        }
    }
    SyncLog::sync()->debug("Found {} items markedForDeletion, that were not deleted though the loop !", kept->size());
    platform::DispatchQueue::main()->async(whileAlive(weak_from_this(), endsCleanup(completion),
                                                      [kept, completion](KvFirstStepSyncTask& task) {
                                                          task.cleanupMarkedForDeletionItemsRecursively(kept, 0,
                                                                                                        completion);
                                                      }));
}

void KvFirstStepSyncTask::cleanupMarkedForDeletionItemsRecursively(std::shared_ptr<std::vector<LocalItem>> items,
                                                                   std::size_t next, CleanupCompletion completion)
{
    if (next >= items->size()) {
        completion({});
        return;
    }
    // The next item always starts from the main queue, whatever answered.
    std::function<void()> continueWithNext = [weakSelf = weak_from_this(), items, next, completion] {
        platform::DispatchQueue::main()->async(whileAlive(weakSelf, endsCleanup(completion),
                                                          [items, next, completion](KvFirstStepSyncTask& task) {
                                                              task.cleanupMarkedForDeletionItemsRecursively(
                                                                  items, next + 1, completion);
                                                          }));
    };
    const LocalItem& item = (*items)[next];
    if (!item.remoteIdentifier()) {
        continueWithNext();
        return;
    }
    syncAPICommunicator_->itemMetadata(
        SyncAPIItemIdentifier::pid(item.remoteIdentifier()->string()),
        whileAlive(weak_from_this(), endsCleanup(completion),
                   [items, next, continueWithNext](KvFirstStepSyncTask& task,
                                                   common::Result<ItemWithHashPointer, SyncAPIError> answer) {
                       // Only an item the server no longer knows is forgotten;
                       // any other answer keeps its rows for a later run.
                       if (answer || answer.error().kind() != SyncAPIError::Kind::notFound) {
                           continueWithNext();
                           return;
                       }
                       task.heavyProcessingQueue_->async([weakSelf = task.weak_from_this(), items, next,
                                                          continueWithNext] {
                           if (auto self = weakSelf.lock()) {
                               self->forgetLeftover((*items)[next]);
                           }
                           continueWithNext();
                       });
                   }));
}

void KvFirstStepSyncTask::forgetLeftover(const LocalItem& leftover)
{
    // By its remote item: a new item may have taken the inode number meanwhile.
    if (auto deleted = persistenceManager_->deleteLocalItemMarkedForDeletion(*leftover.remoteIdentifier()); !deleted) {
        SyncLog::persistence()->warning("Caught error while deleting leftover LocalItem: {}: {}",
                                        leftover.debugDescription(), deleted.error().description());
    }
    if (auto deleted = persistenceManager_->deleteNonReadableItem(*leftover.remoteIdentifier(), true); !deleted) {
        SyncLog::persistence()->warning("Caught error while deleting leftover LocalItem: {}: {}",
                                        leftover.debugDescription(), deleted.error().description());
    }
}

} // namespace korvana::sync
