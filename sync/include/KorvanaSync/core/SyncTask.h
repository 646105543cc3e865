#pragma once

#include <KorvanaSync/core/Debouncer.h>
#include <KorvanaSync/core/ProcessActivity.h>
#include <KorvanaSync/core/SyncError.h>
#include <KorvanaSync/core/SyncLoopRestartable.h>
#include <KorvanaSync/core/SyncResolverError.h>
#include <KorvanaSync/core/SyncSteps.h>
#include <KorvanaSync/hashes/DirectoryContentHash.h>
#include <KorvanaSync/hashes/HashError.h>
#include <KorvanaSync/hashes/HashUpdaterSchedulerDelegate.h>
#include <KorvanaSync/hashes/ItemHash.h>
#include <KorvanaSync/hashes/SimpleHash.h>
#include <KorvanaSync/persistence/ItemIdentifier.h>
#include <KorvanaSync/remote/RemoteNoiseObserverDelegate.h>
#include <KorvanaSync/remote/SyncAPIItem.h>
#include <KorvanaSync/remote/WebSocketSubscription.h>

#include <KorvanaCommon/Result.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace korvana::sync {

class Downloader;
class KvHashUpdaterScheduler;
class PersistenceManager;
class SyncAPICommunicatorWithLocalItems;
class SyncStatusDelegate;
class SyncTaskDependencyProvider;
class SyncTaskStatus;
class Uploader;

/// One hash of a server item, as the final check sums them.
using APIHash = SimpleHash;

/// The engine's sync loop: one loop per change-channel subscription. A run
/// checks that syncing may run and that local space suffices, runs the first
/// step (the remote tree), the second step (the local tree) and then the
/// final hash check, which either declares the subscription in sync or
/// starts another run.
///
/// Every start of a run goes through the subscription's own debouncer (each
/// subscription has one, so a burst for one never swallows another's run);
/// runs execute on the main queue. Triggers: a doorbell, `restart()`, the
/// end of local hash calculation, the end of remote noise, a request that
/// arrived while a step was running, and the final check. While a loop is
/// active the task holds a process activity of the host.
///
/// Any thread may call every member. The task's own state (the hash maps,
/// the cancel flag, the activity token, the debouncers) is guarded by one
/// mutex that is never held while a collaborator is called.
class SyncTask final : public SyncLoopRestartable,
                       public RemoteNoiseObserverDelegate,
                       public HashUpdaterSchedulerDelegate,
                       public std::enable_shared_from_this<SyncTask> {
    struct PrivateTag {};

public:
    using URL = std::filesystem::path;
    using SkipIdentifiers = std::set<ItemIdentifier>;
    using ItemHashResult = common::Result<ItemHash, SyncResolverError>;

    /// The reason given to the host's process activity.
    static constexpr std::string_view activityReason = "Sync started";
    /// What stands for an empty computed directory content hash.
    static constexpr std::string_view zeroContentHash = "0000000000000000000000000000000000000000";

    /// Takes its collaborators from the provider and becomes the delegate of
    /// the hash updater scheduler.
    static std::shared_ptr<SyncTask> make(const SyncTaskDependencyProvider& dependencyProvider);

    SyncTask(PrivateTag, const SyncTaskDependencyProvider& dependencyProvider);
    ~SyncTask() override;
    SyncTask(const SyncTask&) = delete;
    SyncTask& operator=(const SyncTask&) = delete;

    /// The first subscription the task learned of (by a doorbell); none when
    /// it knows none. Restarts, the end of remote noise and team-folder
    /// events work on it.
    std::optional<WebSocketSubscription> rootSubscription() const;

    /// True clears the cancelled flag (nothing starts until the next
    /// trigger); false cancels.
    void enableTask(bool enabled);
    /// Re-arms the loop of the root subscription; `setupFailure` when the
    /// task knows no subscription (then no activity is begun).
    common::Result<void, SyncError> restart() override;
    /// Stops the loop: sets the cancelled flag, cancels both steps, ends the
    /// activity, forgets the received and calculated hashes. Requests made
    /// while a step ran are kept; a run already held back still starts and
    /// stops at once.
    void cancel() override;

    /// A doorbell: records the top-level hashes of the subscription and
    /// re-arms its loop. A doorbell that repeats the hashes of the
    /// subscription's previous doorbell tells of a change its hashes cannot
    /// show (an item moved within the tree in the same second): the next run
    /// of the subscription lists every directory.
    void perform(const WebSocketSubscription& forSubscription, const std::string& topLevelContentHash,
                 const std::string& topLevelMetaHash);

    // HashUpdaterSchedulerDelegate: when no live local file is left without a
    // content hash, compares the subscription's directory hashes on the main
    // queue and re-arms the loop when they changed.
    void hashUpdaterDidFinishAllHashCalculation() override;
    /// The requests sent for local changes have all ended: re-arms the loop
    /// of the root subscription and of every subscription whose final check
    /// waited for them (nothing when cancelled or when no subscription is
    /// known), so that what they changed is looked at even when no doorbell
    /// follows.
    void localRequestsEnded();
    // RemoteNoiseObserverDelegate: drops the request waiting for remote
    // silence and, when there was one, re-arms the root subscription's loop.
    void remoteNoiseIsOver() override;

    // The final hash check of a run.
    /// Compares the database's local and remote hashes of the subscription's
    /// directory with the server's, then decides (`processHashes`).
    void triggerFinalHashCheck(const WebSocketSubscription& forSubscription, SkipIdentifiers skipIdentifiers);
    /// The server's hashes of the subscription's directory: its top-level
    /// hashes, or for a one-level subscription a content hash summed over its
    /// file children only.
    void apiHashes(const WebSocketSubscription& forSubscription, std::function<void(ItemHashResult)> completion);
    /// The decision of the final check.
    void processHashes(const WebSocketSubscription& forSubscription, const ItemHash& localItemHash,
                       const ItemHash& remoteItemHash, const ItemHash& apiItemHash,
                       const SkipIdentifiers& skipIdentifiers);
    /// The content hash of a directory over its listed file children
    /// (sub-directories do not count).
    static common::Result<DirectoryContentHash, HashError> nonRecursiveContentHashFor(
        const ItemIdentifier& remoteIdentifier,
        const std::vector<std::shared_ptr<const SyncAPIItemWithHash>>& apiItems);

    // Observation, for the host and tests.
    bool isCanceled() const;
    bool holdsActivity() const;
    std::optional<ItemHash> lastReceivedHashes(const WebSocketSubscription& forSubscription) const;
    std::optional<ItemHashPair> lastCalculatedHashPair(const WebSocketSubscription& forSubscription) const;
    std::optional<ItemHashPair> lastReceivedHashesLocally() const;
    /// True when a run of the subscription was asked for while a step ran.
    bool hasCallWhileRunning(const WebSocketSubscription& forSubscription) const;
    /// True when the next run of the subscription is to list every directory.
    bool listsEveryDirectoryNext(const WebSocketSubscription& forSubscription) const;
    /// What the loop waits for, in words, for a status that does not settle:
    /// first steps, second-step calls and final checks in flight, runs asked
    /// for while a step ran, and checks waiting for local requests or for
    /// hashes. Empty
    /// when it waits for nothing.
    std::string describeWaits() const;

private:
    /// Asks the subscription's debouncer for one run of its loop.
    void perform(const WebSocketSubscription& forSubscription);
    /// The debounced body: one loop run, on the main queue.
    void runLoop(const WebSocketSubscription& subscription);
    void firstStepFinished(const WebSocketSubscription& subscription, const SkipIdentifiers& skipIdentifiers,
                           const FirstStepSyncTask::Result& result);
    void triggerSecondStep(const WebSocketSubscription& forSubscription, SkipIdentifiers skipIdentifiers);
    /// Ends the claim a run took on its subscription before its first step.
    void releaseFirstStep(const WebSocketSubscription& subscription);
    /// Re-arms the other subscriptions whose request found the shared second
    /// step busy.
    void rearmWaitingSubscriptions(const WebSocketSubscription& except);
    void checkHashes(const WebSocketSubscription& subscription, const SkipIdentifiers& skipIdentifiers,
                     ItemHashResult apiHash);
    /// The local and remote hashes the database holds for the directory.
    common::Result<ItemHashPair, SyncResolverError> storedHashes(const ItemIdentifier& directoryIdentifier) const;
    /// Whether the server's hashes differ from this device's only by files
    /// whose upload another device has not finished, which the run left
    /// alone: the server still holds what the run listed, and this device's
    /// files agree with its records.
    bool differsOnlyByUnfinishedUploads(const WebSocketSubscription& forSubscription, const ItemHash& localItemHash,
                                        const ItemHash& remoteItemHash, const ItemHash& apiItemHash) const;
    void startLoopAfterHashCalculation();
    /// The verdict of a check that waited for the hash calculation, given once
    /// it ended with the subscription's stored hashes as the check saw them.
    void turnSyncedAfterHashCalculation(const WebSocketSubscription& subscription);
    void interruptTaskForLowLocalStorage(const WebSocketSubscription& subscription);
    void beginProcessInfoActivity();
    void endProcessInfoActivity();
    /// Takes the subscription's pending request made while a step ran; true
    /// when there was one.
    bool takeCallWhileRunning(const WebSocketSubscription& subscription);
    std::shared_ptr<Debouncer> debouncer(const WebSocketSubscription& forSubscription);

    const std::shared_ptr<FirstStepSyncTask> firstStepTask_;
    const std::shared_ptr<SecondStepSyncTask> secondStepTask_;
    const std::shared_ptr<PersistenceManager> persistenceManager_;
    const std::shared_ptr<SyncAPICommunicatorWithLocalItems> syncAPICommunicator_;
    const std::weak_ptr<SyncTaskStatus> syncTaskDelegate_;
    const URL rootDirectoryURL_;
    const std::shared_ptr<KvHashUpdaterScheduler> hashUpdaterScheduler_;
    const std::shared_ptr<Uploader> uploader_;
    const std::shared_ptr<Downloader> downloader_;
    const std::weak_ptr<SyncStatusDelegate> syncStatusDelegate_;
    const std::shared_ptr<ProcessActivity> processActivity_;
    const std::function<std::shared_ptr<Debouncer>()> debouncerFactory_;

    mutable std::mutex mutex_;
    // Guarded by `mutex_`.
    std::unordered_map<WebSocketSubscription, std::shared_ptr<Debouncer>> debouncers_;
    std::unordered_map<WebSocketSubscription, ItemHashPair> lastCalculatedHashPairs_;
    /// In the order the subscriptions became known: the first is the root.
    std::vector<std::pair<WebSocketSubscription, ItemHash>> lastReceivedHashes_;
    std::unordered_map<WebSocketSubscription, bool> callsWhileRunning_;
    /// The hashes of each subscription's last doorbell (not those recorded
    /// after a local hash calculation).
    std::unordered_map<WebSocketSubscription, ItemHash> lastDoorbellHashes_;
    /// Subscriptions whose next first step lists every directory; kept until
    /// a first step of that scope succeeds.
    std::unordered_set<WebSocketSubscription> everyDirectoryRequests_;
    std::optional<ItemHashPair> lastReceivedHashesLocally_;
    /// Subscriptions whose final check left the loop running until the
    /// requests in flight ended; their end re-arms them with the root.
    std::unordered_set<WebSocketSubscription> waitingForLocalRequests_;
    /// Subscriptions whose final check found hashes still being calculated,
    /// with the stored hashes that check saw. When the calculation ends, each
    /// runs again if it changed them and turns synced otherwise: a run would
    /// only see the same hashes again. A run that starts meanwhile, or a
    /// cancel, drops the entry.
    std::unordered_map<WebSocketSubscription, ItemHashPair> waitingForHashCalculation_;
    /// The hashes of the doorbells heard while a subscription's final check
    /// waits for the server's hashes: one telling of other hashes than those
    /// the server answered came after the answer was read.
    std::unordered_map<WebSocketSubscription, std::vector<ItemHash>> doorbellsDuringCheck_;
    bool isCanceled_ = false;
    /// Second-step calls not yet completed; the second step is shared by all
    /// subscriptions and is busy while this is above 0.
    int secondStepCallsInFlight_ = 0;
    /// Subscriptions whose first step this task has started and whose run
    /// has not yet reached the second step (or ended): the step itself
    /// reports ready before its completion has counted the second step.
    std::unordered_set<WebSocketSubscription> firstStepsInFlight_;
    /// Subscriptions whose final check waits for the server's hashes.
    std::unordered_set<WebSocketSubscription> finalChecksInFlight_;

    // Begin and end of the activity are serialised on their own lock, which
    // is held while the host's activity is called (it never calls back).
    mutable std::mutex activityMutex_;
    std::optional<ProcessActivity::Token> activity_;
};

} // namespace korvana::sync
