#pragma once

#include <KorvanaSync/core/SyncDependencies.h>
#include <KorvanaSync/core/SyncSteps.h>
#include <KorvanaSync/remote/SyncAPICommunicator.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace korvana::platform {
class DispatchQueue;
}

namespace korvana::sync {

class APIHierarchyResolver;
class HashUpdaterScheduling;
class LocalItem;
class PersistenceManager;
class SelectiveSyncHandlerInternal;
class SyncAPICommunicatorWithLocalItems;

/// The engine's first step. For one subscription it clears the stored server
/// listing, asks the server for the subscribed directory, then walks the
/// tree below it depth first, one listing in flight at a time: every listed
/// level is stored as API items (in one database batch) and handed to the
/// hierarchy resolver, which decides what happens locally and which
/// sub-directories to list next. A non-recursive subscription lists only the
/// subscribed directory itself. Each listed directory gets a remote hash
/// update. At the end, rows of locally deleted items that the server no
/// longer knows either are removed.
///
/// A failed listing of a directory drops that directory's subtree for this
/// run and the walk goes on; the loop's final hash check then sees that the
/// run is not in step. When the subscribed directory itself cannot be read
/// (unknown, a server error), the run ends with that error before anything
/// is resolved or touched.
///
/// One instance serves every subscription; runs of different subscriptions
/// are independent, a second `perform` of a running subscription answers
/// `alreadyRunning`. The status of every subscription is guarded by a lock,
/// so `isRunning`, `perform` and `cancel` may come from any thread. Each step
/// to the next directory or leftover item is posted to the main queue, so a
/// communicator or resolver that answers at once never deepens the stack.
/// Database work runs on the task's serial queue, which targets "Sync loop".
class KvFirstStepSyncTask final : public FirstStepSyncTask,
                                  public std::enable_shared_from_this<KvFirstStepSyncTask> {
    struct PrivateTag {};

public:
    using URL = std::filesystem::path;

    /// `selectiveSyncHandler` is accepted for symmetry with the other loop
    /// parts and not kept: the resolver applies the choice.
    static std::shared_ptr<KvFirstStepSyncTask> make(URL rootDirectoryURL, SyncDependencies syncDependencies,
                                                     std::shared_ptr<SelectiveSyncHandlerInternal> selectiveSyncHandler,
                                                     std::shared_ptr<HashUpdaterScheduling> hashUpdaterScheduler,
                                                     std::shared_ptr<APIHierarchyResolver> hierarchyResolver);

    KvFirstStepSyncTask(PrivateTag, URL rootDirectoryURL, SyncDependencies syncDependencies,
                        std::shared_ptr<HashUpdaterScheduling> hashUpdaterScheduler,
                        std::shared_ptr<APIHierarchyResolver> hierarchyResolver);
    ~KvFirstStepSyncTask() override;
    KvFirstStepSyncTask(const KvFirstStepSyncTask&) = delete;
    KvFirstStepSyncTask& operator=(const KvFirstStepSyncTask&) = delete;

    bool isRunning(const WebSocketSubscription& forSubscription) const override;
    /// Returns at once. The completion comes exactly once, on the main queue
    /// or on the queue a collaborator answered on; at once on the caller's
    /// thread for `alreadyRunning`.
    void perform(const WebSocketSubscription& forSubscription, SyncContext forContext, BrowseScope scope,
                 Completion completion) override;
    /// Every running subscription turns to cancelling and the resolver is
    /// cancelled; each such run ends with `canceled` at its next check. No
    /// effect on subscriptions that are not running.
    void cancel() override;

private:
    enum class Status { ready, running, canceling };
    struct Run;
    struct Collection;
    using RunPointer = std::shared_ptr<Run>;
    using ItemWithHashPointer = SyncAPICommunicator::ItemWithHashPointer;
    using StepCompletion = std::function<void(Result)>;

    using CleanupCompletion = std::function<void(Result)>;

    bool isCanceling(const WebSocketSubscription& subscription) const;
    void setStatus(const WebSocketSubscription& subscription, Status status);

    // The run, in order; each continuation holds the task weakly.
    void clearListings(RunPointer run);
    void startBrowsingTopLevelDirectory(RunPointer run);
    void topLevelAnswered(RunPointer run, common::Result<ItemWithHashPointer, SyncAPIError> answer);
    void storeTopLevelAndResolve(RunPointer run, ItemWithHashPointer item);
    void topLevelResolved(RunPointer run, const SyncAPIItemWithHash& item, std::vector<ItemIdentifier> identifiers);
    void collectionBrowsed(RunPointer run, Result collection);

    // The depth-first walk; a collection completes with success or `canceled`.
    void browseCollection(std::vector<ItemIdentifier> identifiers, RunPointer run, StepCompletion completion);
    void browseNext(std::shared_ptr<Collection> collection, RunPointer run, StepCompletion completion);
    void browseNextNow(std::shared_ptr<Collection> collection, RunPointer run, StepCompletion completion);
    void browse(ItemIdentifier identifier, RunPointer run, StepCompletion completion);
    void listingAnswered(const ItemIdentifier& identifier, RunPointer run, StepCompletion completion,
                         common::Result<std::vector<ItemWithHashPointer>, SyncAPIError> answer);
    void storeLevelAndResolve(const ItemIdentifier& identifier, RunPointer run, StepCompletion completion,
                              std::vector<ItemWithHashPointer> items);
    /// Hands the hash work of a resolved level to the hash scheduler, off the main queue.
    void handOverLevelHashes(const ItemIdentifier& identifier);
    void triggerItemResolverCompletion(RunPointer run,
                                       common::Result<std::vector<ItemIdentifier>, SyncResolverError> itemResolverResult,
                                       StepCompletion completion);
    /// Stores the items in one batch; an item that cannot be stored is
    /// logged and skipped.
    void persistAPIItems(const std::vector<ItemWithHashPointer>& items);

    // Rows of local deletions that are gone on both sides.
    void cleanupMarkedForDeletionItems(CleanupCompletion completion);
    void collectLeftovers(CleanupCompletion completion);
    void cleanupMarkedForDeletionItemsRecursively(std::shared_ptr<std::vector<LocalItem>> items, std::size_t next,
                                                  CleanupCompletion completion);
    void forgetLeftover(const LocalItem& leftover);
    /// Whether something is at the item's place on disk; a place that cannot
    /// be checked counts as taken, so the item's rows stay.
    bool existsOnDisk(const LocalItem& item) const;

    const URL rootDirectoryURL_;
    const std::shared_ptr<PersistenceManager> persistenceManager_;
    const std::shared_ptr<APIHierarchyResolver> itemResolver_;
    const std::shared_ptr<SyncAPICommunicatorWithLocalItems> syncAPICommunicator_;
    const std::shared_ptr<HashUpdaterScheduling> hashUpdaterScheduler_;
    const std::shared_ptr<platform::DispatchQueue> heavyProcessingQueue_;

    mutable std::mutex statusMutex_;
    std::unordered_map<WebSocketSubscription, Status> statusForSubscription_;
};

} // namespace korvana::sync
