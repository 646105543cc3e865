/*
 * Drives the sync loop of each subscribed directory. A doorbell with new hashes is recorded and
 * debounced into a run, which passes through a first step, a second step shared by the
 * subscriptions, and a closing comparison of local, stored remote and server hashes. That
 * comparison settles the subscription as synced, parks it until hash calculation or local requests
 * end, or starts another run. The stages are asynchronous and pass state through containers
 * guarded by mutex_, while the activity token has its own activityMutex_. Callbacks hold the task
 * weakly, so it must be owned by a shared_ptr, as make() arranges.
 */
#include <KorvanaSync/core/SyncTask.h>

#include "hashes/HashRecordSupport.h"

#include <KorvanaSync/core/InternalSyncStatus.h>
#include <KorvanaSync/core/SyncEvent.h>
#include <KorvanaSync/core/SyncLog.h>
#include <KorvanaSync/core/SyncStatusDelegate.h>
#include <KorvanaSync/core/SyncTaskDependencyProvider.h>
#include <KorvanaSync/hashes/KvHashUpdaterScheduler.h>
#include <KorvanaSync/persistence/PersistenceManager.h>
#include <KorvanaSync/remote/SyncAPICommunicatorWithLocalItems.h>
#include <KorvanaSync/status/SyncTaskStatus.h>
#include <KorvanaSync/transfers/Downloader.h>
#include <KorvanaSync/transfers/UnfinishedUpload.h>
#include <KorvanaSync/transfers/Uploader.h>

#include <KorvanaPlatform/DispatchQueue.h>

#include <algorithm>

namespace korvana::sync {

namespace {

/// The local or remote hashes of a stored directory container; none when the
/// container is missing or lacks either hash.
template <class Container>
std::optional<ItemHash> hashesOf(const std::shared_ptr<Container>& container)
{
    if (!container) {
        return std::nullopt;
    }
    auto content = container->topLevelContentHashValue();
    auto meta = container->metaHashValue();
    // One absent hash voids both, so callers never compare half a pair.
    if (!content || !meta) {
        return std::nullopt;
    }
    return ItemHash{std::move(*content), std::move(*meta)};
}

std::string describe(const SyncResolverError& error)
{
    return error.description();
}

} // namespace

// Registration with the hash scheduler happens here and not in the constructor, because the
// delegate is passed as a shared_ptr and that exists only once make_shared has returned.
std::shared_ptr<SyncTask> SyncTask::make(const SyncTaskDependencyProvider& dependencyProvider)
{
    auto task = std::make_shared<SyncTask>(PrivateTag{}, dependencyProvider);
    if (task->hashUpdaterScheduler_) {
        task->hashUpdaterScheduler_->setDelegate(task);
    }
    return task;
}

// Copies the collaborators out of the provider. A provider without a process activity yields
// ProcessActivity::none(), which lets the begin and end methods call processActivity_ without a
// null check.
SyncTask::SyncTask(PrivateTag, const SyncTaskDependencyProvider& dependencyProvider)
    : firstStepTask_(dependencyProvider.firstStepSyncTask())
    , secondStepTask_(dependencyProvider.secondStepSyncTask())
    , persistenceManager_(dependencyProvider.persistenceManager())
    , syncAPICommunicator_(dependencyProvider.syncAPICommunicator())
    , syncTaskDelegate_(dependencyProvider.syncTaskDelegate())
    , rootDirectoryURL_(dependencyProvider.rootDirectoryURL())
    , hashUpdaterScheduler_(dependencyProvider.hashUpdaterScheduler())
    , uploader_(dependencyProvider.uploader())
    , downloader_(dependencyProvider.downloader())
    , syncStatusDelegate_(dependencyProvider.syncStatusDelegate())
    , processActivity_(dependencyProvider.processActivity() ? dependencyProvider.processActivity()
                                                            : ProcessActivity::none())
    , debouncerFactory_(dependencyProvider.debouncerFactory())
{
}

SyncTask::~SyncTask() = default;

// ------------------------------------------------------------ observation

std::optional<WebSocketSubscription> SyncTask::rootSubscription() const
{
    // The root is whichever subscription got its entry first since construction or the last
    // cancel(). Later doorbells update entries in place or append, so the front stays the same
    // until the list is cleared.
    std::lock_guard lock(mutex_);
    if (lastReceivedHashes_.empty()) {
        return std::nullopt;
    }
    return lastReceivedHashes_.front().first;
}

bool SyncTask::isCanceled() const
{
    std::lock_guard lock(mutex_);
    return isCanceled_;
}

bool SyncTask::holdsActivity() const
{
    // The token is guarded by its own mutex, so this answer may be out of step with isCanceled().
    std::lock_guard lock(activityMutex_);
    return activity_.has_value();
}

std::optional<ItemHash> SyncTask::lastReceivedHashes(const WebSocketSubscription& forSubscription) const
{
    std::lock_guard lock(mutex_);
    // A linear search, because the entries are kept in order of arrival for rootSubscription() and
    // not by key.
    for (const auto& [subscription, hashes] : lastReceivedHashes_) {
        if (subscription == forSubscription) {
            return hashes;
        }
    }
    return std::nullopt;
}

std::optional<ItemHashPair> SyncTask::lastCalculatedHashPair(const WebSocketSubscription& forSubscription) const
{
    std::lock_guard lock(mutex_);
    const auto found = lastCalculatedHashPairs_.find(forSubscription);
    return found == lastCalculatedHashPairs_.end() ? std::nullopt : std::optional(found->second);
}

// The pair seen when the last hash calculation ended with both sides known. It is empty after
// cancel() and after a check has begun waiting for hashes.
std::optional<ItemHashPair> SyncTask::lastReceivedHashesLocally() const
{
    std::lock_guard lock(mutex_);
    return lastReceivedHashesLocally_;
}

bool SyncTask::hasCallWhileRunning(const WebSocketSubscription& forSubscription) const
{
    std::lock_guard lock(mutex_);
    const auto found = callsWhileRunning_.find(forSubscription);
    return found != callsWhileRunning_.end() && found->second;
}

// True from a repeated doorbell until the run that takes the request starts, and again if the
// first step of that run fails.
bool SyncTask::listsEveryDirectoryNext(const WebSocketSubscription& forSubscription) const
{
    std::lock_guard lock(mutex_);
    return everyDirectoryRequests_.contains(forSubscription);
}

// ------------------------------------------------------- switch, restart

void SyncTask::enableTask(bool enabled)
{
    if (!enabled) {
        cancel();
        return;
    }
    std::lock_guard lock(mutex_);
    // Lifting the flag starts nothing. cancel() has emptied lastReceivedHashes_, so disabling,
    // enabling and then calling restart() gives setupFailure until a new doorbell has been
    // recorded.
    isCanceled_ = false;
}

// Success means that a run of the root was handed to the debouncer, not that it has started or
// finished. Without a recorded doorbell there is no root, and the caller gets setupFailure.
common::Result<void, SyncError> SyncTask::restart()
{
    const auto root = rootSubscription();
    if (!root) {
        return std::unexpected(SyncError(SyncError::Kind::setupFailure));
    }
    beginProcessInfoActivity();
    perform(*root);
    return {};
}

// Stops both steps and forgets the recorded hashes, which also removes the root. The in-flight
// records are left alone: the completions of the steps take their own entries back. The task stays
// canceled until enableTask(true).
void SyncTask::cancel()
{
    {
        // The flag goes up before the steps are told to stop, so a completion arriving meanwhile
        // already sees it and goes no further. The lock is released again first, since such
        // completions take mutex_ themselves.
        std::lock_guard lock(mutex_);
        isCanceled_ = true;
    }
    if (firstStepTask_) {
        firstStepTask_->cancel();
    }
    if (secondStepTask_) {
        secondStepTask_->cancel();
    }
    // Must follow the setting of the flag: a canceled task gives up its activity even while a
    // transfer is running.
    endProcessInfoActivity();
    std::lock_guard lock(mutex_);
    lastCalculatedHashPairs_.clear();
    lastReceivedHashes_.clear();
    lastDoorbellHashes_.clear();
    doorbellsDuringCheck_.clear();
    waitingForHashCalculation_.clear();
    lastReceivedHashesLocally_.reset();
}

// ------------------------------------------------------- re-arming entries

void SyncTask::perform(const WebSocketSubscription& forSubscription, const std::string& topLevelContentHash,
                       const std::string& topLevelMetaHash)
{
    // Entry for a doorbell: records its hashes in up to three places and then schedules a run.
    // lastReceivedHashes_ holds the current value, lastDoorbellHashes_ detects repeats, and
    // doorbellsDuringCheck_ collects what a running hash check has to know about.
    beginProcessInfoActivity();
    {
        std::lock_guard lock(mutex_);
        ItemHash hashes{topLevelContentHash, topLevelMetaHash};
        const auto known = std::ranges::find_if(lastReceivedHashes_, [&](const auto& entry) {
            return entry.first == forSubscription;
        });
        // Repeats are judged against lastDoorbellHashes_, because startLoopAfterHashCalculation()
        // overwrites the root's entry in lastReceivedHashes_ with local hashes. A first doorbell
        // is just stored. Doorbells A then B change the stored value, while A then A also requests
        // a full listing, since comparing top-level hashes could not show what changed.
        auto [previous, first] = lastDoorbellHashes_.try_emplace(forSubscription, hashes);
        if (!first) {
            if (previous->second == hashes) {
                SyncLog::syncFlow()->info("Doorbell repeats the hashes of the last one for subscription " +
                                          forSubscription.description() + ": the next run lists every directory");
                everyDirectoryRequests_.insert(forSubscription);
            }
            previous->second = hashes;
        }
        // An entry exists here only while a final check is under way, so doorbells at other times
        // are not collected. Equal hashes are kept once, as processHashes() only asks whether one
        // of them differs from the server's answer.
        if (const auto checking = doorbellsDuringCheck_.find(forSubscription);
            checking != doorbellsDuringCheck_.end() &&
            std::ranges::find(checking->second, hashes) == checking->second.end()) {
            checking->second.push_back(hashes);
        }
        if (known == lastReceivedHashes_.end()) {
            // Appending keeps the first subscription at the front, where rootSubscription() looks
            // for it.
            lastReceivedHashes_.emplace_back(forSubscription, std::move(hashes));
        } else {
            known->second = std::move(hashes);
        }
    }
    // Called after the lock is released, because debouncer() takes mutex_ again.
    perform(forSubscription);
}

// Gives each subscription one lasting debouncer, so that calls close together collapse for that
// subscription without delaying or dropping another's. The shared_ptr is returned by value, which
// lets callers use it outside the lock.
std::shared_ptr<Debouncer> SyncTask::debouncer(const WebSocketSubscription& forSubscription)
{
    std::lock_guard lock(mutex_);
    auto& debouncer = debouncers_[forSubscription];
    // The lookup above inserts a null pointer for a new subscription, and it is filled in here. An
    // empty factory means the standard Debouncer.
    if (!debouncer) {
        debouncer = debouncerFactory_ ? debouncerFactory_() : Debouncer::create();
    }
    return debouncer;
}

// The common way into a run: each re-arming path ends here. Cancellation is not looked at now but
// in runLoop(), when the debounced call fires, so a run scheduled before cancel() ends there
// without effect if the task is still canceled.
void SyncTask::perform(const WebSocketSubscription& forSubscription)
{
    debouncer(forSubscription)->debounce([weak = weak_from_this(), subscription = forSubscription] {
        if (const auto self = weak.lock()) {
            self->runLoop(subscription);
        }
    });
}

// Called by the hash scheduler when its queue is done. The loop is woken only if the store
// confirms that no file lacks its content hash. A failed query counts like a remaining file and
// leaves the loop alone.
void SyncTask::hashUpdaterDidFinishAllHashCalculation()
{
    if (!persistenceManager_) {
        return;
    }
    const auto withoutHash = persistenceManager_->fetchFileLocalItemsWithoutContentHash(1, true);
    if (!withoutHash || !withoutHash->empty()) {
        return;
    }
    // The remaining work runs later on the main queue, and the weak reference lets the task be
    // destroyed before then.
    platform::DispatchQueue::main()->async([weak = weak_from_this()] {
        if (const auto self = weak.lock()) {
            self->startLoopAfterHashCalculation();
        }
    });
}

// Decides whether finished hash work deserves a run. Waiting subscriptions are settled first, each
// by comparing its stored hashes with the pair its check saw. The root then runs if its pair is
// incomplete or new, turns synced if its own check waited with this very pair, and is left alone
// if this pair was already handled.
void SyncTask::startLoopAfterHashCalculation()
{
    if (isCanceled()) {
        SyncLog::syncFlow()->debug("Sync Task canceled. Doing nothing for local doorbell");
        return;
    }
    const auto root = rootSubscription();
    if (!root) {
        return;
    }
    // Other subscriptions whose check waited for the calculation run again
    // when it changed their stored hashes, whatever the root's hashes say;
    // the root's own run follows below.
    std::unordered_map<WebSocketSubscription, ItemHashPair> waiting;
    {
        // Swapping under the lock takes this round's entries in one go. A check that starts
        // waiting afterwards lands in the emptied map and is kept for the next calculation.
        std::lock_guard lock(mutex_);
        waiting.swap(waitingForHashCalculation_);
    }
    std::optional<ItemHashPair> rootWaitedWith;
    for (const auto& [subscription, seen] : waiting) {
        if (subscription == *root) {
            // Set aside and not settled here, because the root needs the comparison with
            // lastReceivedHashesLocally_ as well.
            rootWaitedWith = seen;
            continue;
        }
        const auto stored = storedHashes(ItemIdentifier(subscription.directoryPublicID));
        // Only a successful read with an equal pair counts as unchanged. If the hashes cannot be
        // read, the subscription runs again and its own check decides.
        if (stored && *stored == seen) {
            turnSyncedAfterHashCalculation(subscription);
            continue;
        }
        beginProcessInfoActivity();
        perform(subscription);
    }
    const ItemIdentifier directory(root->directoryPublicID);

    // An error ends the attempt, whereas a successful read without a container or without both
    // hashes goes on to a run below.
    const auto localContainer = persistenceManager_->fetchLocalDirectoryContainerForRemoteIdentifier(directory);
    if (!localContainer) {
        SyncLog::sync()->warning("Caught error while fetching local hashes " + describe(localContainer.error()));
        return;
    }
    const auto local = hashesOf(*localContainer);
    if (!local) {
        // Hashes still to come: run anyway, keeping what the doorbell said.
        beginProcessInfoActivity();
        perform(*root);
        return;
    }

    const auto remoteContainer = persistenceManager_->fetchRemoteDirectoryContainer(directory);
    if (!remoteContainer) {
        SyncLog::sync()->warning("Caught error while fetching local hashes " + describe(remoteContainer.error()));
        return;
    }
    const auto remote = hashesOf(*remoteContainer);
    // Puts the calculated local hashes in the root's entry in place of what the doorbell said.
    // lastDoorbellHashes_ is left as it was, so repeat detection still compares doorbells with
    // doorbells.
    const auto recordLocal = [&] {
        std::lock_guard lock(mutex_);
        for (auto& [subscription, hashes] : lastReceivedHashes_) {
            if (subscription == *root) {
                hashes = *local;
            }
        }
    };
    // With no remote hashes there is no pair to compare or remember, so the root runs without the
    // duplicate test below.
    if (!remote) {
        beginProcessInfoActivity();
        recordLocal();
        perform(*root);
        return;
    }

    const ItemHashPair pair{*local, *remote};
    {
        std::lock_guard lock(mutex_);
        // Keeps a finished calculation from starting the same run twice: if it ends with pair P, a
        // run follows, and if the next one ends with P again, nothing does. A check that starts
        // waiting empties the member, and an empty optional equals no pair, so that wait is not
        // swallowed here.
        if (lastReceivedHashesLocally_ == pair) {
            SyncLog::syncFlow()->debug("Not triggering loop from local action: hashes did not change");
            return;
        }
        lastReceivedHashesLocally_ = pair;
    }
    if (rootWaitedWith == pair) {
        // Every run queues hash work of its own; running again for work that
        // changed nothing would find the same and wait again, for ever on a
        // directory whose hashes cannot agree with the server's.
        turnSyncedAfterHashCalculation(*root);
        return;
    }
    beginProcessInfoActivity();
    recordLocal();
    perform(*root);
}

// Ends a wait without another run. The activity is given up too, unless a transfer still needs it.
void SyncTask::turnSyncedAfterHashCalculation(const WebSocketSubscription& subscription)
{
    SyncLog::syncFlow()->info("Hash calculation for subscription " + subscription.description() +
                              " changed nothing since its hash check: turning synced");
    if (const auto delegate = syncTaskDelegate_.lock()) {
        delegate->updateInternalStatus(InternalSyncStatus::synced(), subscription);
    }
    endProcessInfoActivity();
}

// Wakes the root in any case and then the subscriptions that processHashes() parked because
// requests were under way when their run began. If the task is canceled or has no root, the parked
// set stays as it is.
void SyncTask::localRequestsEnded()
{
    if (isCanceled()) {
        return;
    }
    const auto root = rootSubscription();
    if (!root) {
        return;
    }
    // What the requests changed may leave no doorbell behind (the loop had
    // already made the same change, or the server answered before it rang):
    // a run looks at it and settles the status.
    SyncLog::syncFlow()->debug("The local change requests ended: re-arming the loop for subscription " +
                               root->description());
    beginProcessInfoActivity();
    perform(*root);
    std::unordered_set<WebSocketSubscription> waiting;
    {
        std::lock_guard lock(mutex_);
        waiting.swap(waitingForLocalRequests_);
    }
    for (const auto& subscription : waiting) {
        // The root was scheduled above, so its entry in the set needs no second call.
        if (!(subscription == *root)) {
            perform(subscription);
        }
    }
}

// Runs the root once a request that waited for remote silence has been removed. A missing delegate
// is treated as offline. The three states that return early do so before the communicator is
// asked, which leaves its request in place for a later call.
void SyncTask::remoteNoiseIsOver()
{
    const auto delegate = syncTaskDelegate_.lock();
    const SyncStatus status = delegate ? delegate->determineSyncStatus() : SyncStatus::offline();
    switch (status.kind()) {
    case SyncStatus::Kind::paused:
    case SyncStatus::Kind::offline:
    case SyncStatus::Kind::preparing:
        return;
    default:
        break;
    }
    if (!syncAPICommunicator_ || !syncAPICommunicator_->removeOngoingRequestWaitingForRemoteSilence()) {
        return;
    }
    if (const auto root = rootSubscription()) {
        perform(*root);
    }
}

// ------------------------------------------------------------- loop run

bool SyncTask::takeCallWhileRunning(const WebSocketSubscription& subscription)
{
    // Reading and erasing happen under one lock, so of two callers that see the same request only
    // one gets true and starts the run.
    std::lock_guard lock(mutex_);
    const auto found = callsWhileRunning_.find(subscription);
    if (found == callsWhileRunning_.end()) {
        return false;
    }
    const bool requested = found->second;
    callsWhileRunning_.erase(found);
    return requested;
}

// Start of a run. After the cancel and delegate checks it claims the subscription in
// firstStepsInFlight_, and from then on each way out must release that claim. An entry left behind
// would make every later run of the subscription mark itself as waiting and return.
void SyncTask::runLoop(const WebSocketSubscription& subscription)
{
    if (isCanceled()) {
        SyncLog::syncFlow()->debug("Sync Task canceled. Doing nothing for subscription: " +
                                   subscription.directoryPublicID);
        return;
    }
    const auto delegate = syncTaskDelegate_.lock();
    if (!delegate) {
        SyncLog::syncFlow()->error("Cannot determine syncContext: SyncTaskDelegate is nil. Aborting sync loop...");
        return;
    }
    const SyncContext context = delegate->syncContext(subscription);

    // Asked before mutex_ is taken, so the step is not called while the lock is held.
    const bool firstStepRunning = firstStepTask_->isRunning(subscription);
    {
        // Checked and claimed under one lock; the claim lasts until the run
        // has counted its second step or ended.
        std::lock_guard lock(mutex_);
        // A subscription's first step excludes only itself, but a second step in flight holds back
        // everybody. If A is in its second step when B's run fires, B is marked in
        // callsWhileRunning_ and returns, and rearmWaitingSubscriptions() starts it once the
        // counter is back at 0.
        if (firstStepRunning || firstStepsInFlight_.contains(subscription) || secondStepCallsInFlight_ > 0) {
            callsWhileRunning_[subscription] = true;
            return;
        }
        firstStepsInFlight_.insert(subscription);
        // This run's own check decides anew.
        waitingForHashCalculation_.erase(subscription);
    }
    if (!delegate->canSyncTaskRun()) {
        SyncLog::syncFlow()->debug("SyncTask was triggered but the loop is not allowed to run.");
        releaseFirstStep(subscription);
        return;
    }
    if (!delegate->hasEnoughLocalSpaceToDownloadFile(0)) {
        // The claim is released first, because no first step will start whose completion could do
        // it.
        releaseFirstStep(subscription);
        interruptTaskForLowLocalStorage(subscription);
        return;
    }
    delegate->updateInternalStatus(InternalSyncStatus::running(), subscription);

    // A snapshot of the requests under way as the run begins. The same set goes on to the second
    // step and the hash check, where a non-empty set means that a mismatch may come from local
    // requests that were unfinished.
    SkipIdentifiers skipIdentifiers;
    if (syncAPICommunicator_) {
        skipIdentifiers = syncAPICommunicator_->ongoingRequestIdentifiers();
    }
    BrowseScope scope = BrowseScope::changedDirectories;
    {
        std::lock_guard lock(mutex_);
        // The request is used up as the run takes it. A repeated doorbell during this run enters a
        // new one, which then counts for the next run.
        if (everyDirectoryRequests_.erase(subscription) > 0) {
            scope = BrowseScope::everyDirectory;
        }
    }
    firstStepTask_->perform(subscription, context, scope,
                            [weak = weak_from_this(), subscription, skipIdentifiers,
                             scope](FirstStepSyncTask::Result result) {
                                // Put back before firstStepFinished() is called, since that may
                                // schedule the next run, which has to find the request.
                                if (!result && scope == BrowseScope::everyDirectory) {
                                    // Asked for again: the next run lists every directory.
                                    if (const auto self = weak.lock()) {
                                        std::lock_guard lock(self->mutex_);
                                        self->everyDirectoryRequests_.insert(subscription);
                                    }
                                }
                                if (const auto self = weak.lock()) {
                                    self->firstStepFinished(subscription, skipIdentifiers, result);
                                } else if (!result) {
                                    SyncLog::sync()->debug("First sync task failed for " + subscription.description() +
                                                           ", error: " + describe(result.error()));
                                }
                            });
}

void SyncTask::releaseFirstStep(const WebSocketSubscription& subscription)
{
    std::lock_guard lock(mutex_);
    firstStepsInFlight_.erase(subscription);
}

// Continues to the second step or ends the run. A failure does not by itself cause a retry: the
// subscription runs again only if someone asked for it meanwhile.
void SyncTask::firstStepFinished(const WebSocketSubscription& subscription, const SkipIdentifiers& skipIdentifiers,
                                 const FirstStepSyncTask::Result& result)
{
    if (!result) {
        releaseFirstStep(subscription);
        SyncLog::sync()->debug("First sync task failed for " + subscription.description() +
                               ", error: " + describe(result.error()));
        // alreadyRunning means another run is at work on this, so the status it set must not be
        // replaced by stopped.
        if (!result.error().isSameError(SyncResolverError::alreadyRunning())) {
            if (const auto delegate = syncTaskDelegate_.lock()) {
                delegate->updateInternalStatus(InternalSyncStatus::stopped(), subscription);
            }
        }
        // Comes after the claim is released, as a run that met the claim would just mark itself
        // and return.
        if (takeCallWhileRunning(subscription)) {
            perform(subscription);
        }
        return;
    }
    SyncLog::syncFlow()->info("First step successfully finished for subscribtion " + subscription.description());
    triggerSecondStep(subscription, skipIdentifiers);
}

// Hands the run over from its own first step to the second step, and from there to the hash check.
// A cancel noticed here releases the claim and ends the run without a check.
void SyncTask::triggerSecondStep(const WebSocketSubscription& forSubscription, SkipIdentifiers skipIdentifiers)
{
    if (isCanceled()) {
        releaseFirstStep(forSubscription);
        SyncLog::syncFlow()->debug("Sync Task canceled. Aborting second step for subscription: " +
                                   forSubscription.directoryPublicID);
        return;
    }
    {
        // The run passes from its first step to the second without a moment
        // in which neither counts.
        std::lock_guard lock(mutex_);
        // A counter is needed because first steps of different subscriptions may overlap. If A and
        // B both finish theirs, it goes to 2, and other runs stay held back until both completions
        // have brought it down to 0.
        ++secondStepCallsInFlight_;
        firstStepsInFlight_.erase(forSubscription);
    }
    // The result is ignored: whether or not the step succeeded, the hash check compares what is
    // stored and decides what follows.
    secondStepTask_->perform(
        skipIdentifiers, [weak = weak_from_this(), subscription = forSubscription,
                          skipIdentifiers](const SecondStepSyncTask::Result&) {
            const auto self = weak.lock();
            if (!self) {
                return;
            }
            {
                // Lowered before anything is re-armed, because both rearmWaitingSubscriptions()
                // and a new runLoop() refuse to go on while the counter is above 0.
                std::lock_guard lock(self->mutex_);
                --self->secondStepCallsInFlight_;
            }
            if (const auto delegate = self->syncTaskDelegate_.lock(); delegate && self->persistenceManager_) {
                delegate->cleanupOutdatedErrors(*self->persistenceManager_);
            }
            // This subscription is left out, since its own pending request is dealt with by the
            // hash check that follows.
            self->rearmWaitingSubscriptions(subscription);
            self->triggerFinalHashCheck(subscription, skipIdentifiers);
        });
}

void SyncTask::rearmWaitingSubscriptions(const WebSocketSubscription& except)
{
    // The second step serves every subscription: a request for another
    // subscription that found it busy has nobody else to start it again.
    std::vector<WebSocketSubscription> waiting;
    {
        std::lock_guard lock(mutex_);
        // Only the last of several overlapping completions does the re-arming, as runs started
        // earlier would be marked as waiting again.
        if (secondStepCallsInFlight_ > 0) {
            return;
        }
        for (const auto& [subscription, requested] : callsWhileRunning_) {
            if (requested && !(subscription == except)) {
                waiting.push_back(subscription);
            }
        }
    }
    // Works on a copy outside the lock, because takeCallWhileRunning() and perform() lock mutex_
    // themselves.
    for (const auto& subscription : waiting) {
        // The running test comes first so that a request is not used up while its first step is
        // still busy. The request may have been taken since the copy was made, in which case
        // nothing is started twice.
        if (!firstStepTask_->isRunning(subscription) && takeCallWhileRunning(subscription)) {
            perform(subscription);
        }
    }
}

void SyncTask::interruptTaskForLowLocalStorage(const WebSocketSubscription& subscription)
{
    // Canceling comes before the error is reported, so the error is the last status set here. The
    // whole task stops, not just this subscription, until it is enabled again.
    cancel();
    if (const auto delegate = syncTaskDelegate_.lock()) {
        delegate->updateInternalStatus(
            InternalSyncStatus::error(SyncError(SyncError::Kind::insufficientLocalStorage)), subscription);
    }
    if (const auto statusDelegate = syncStatusDelegate_.lock()) {
        statusDelegate->syncEventOccurred(SyncEvent::minimumFreeSpaceReached());
    }
}

// ------------------------------------------------------- process activity

std::string SyncTask::describeWaits() const
{
    // Builds one line of text from a single consistent snapshot. With first steps in flight for
    // ids 3 and 7 it reads "first steps in flight: 3 7; ". Empty groups are left out, so an empty
    // string means that nothing is waiting.
    std::lock_guard lock(mutex_);
    std::string out;
    const auto list = [&out](std::string_view what, const auto& subscriptions) {
        if (subscriptions.empty()) {
            return;
        }
        out.append(what).append(":");
        for (const auto& subscription : subscriptions) {
            out.append(" ").append(std::to_string(subscription.subscribtionID));
        }
        out.append("; ");
    };
    list("first steps in flight", firstStepsInFlight_);
    list("final checks waiting for the server", finalChecksInFlight_);
    if (secondStepCallsInFlight_ > 0) {
        out.append(std::to_string(secondStepCallsInFlight_)).append(" second-step calls in flight; ");
    }
    std::vector<WebSocketSubscription> called;
    for (const auto& [subscription, pending] : callsWhileRunning_) {
        // An entry holding false is no request, so the map is filtered before it is listed.
        if (pending) {
            called.push_back(subscription);
        }
    }
    list("runs asked for while a step ran", called);
    list("checks waiting for local requests", waitingForLocalRequests_);
    std::vector<WebSocketSubscription> waitingForHashes;
    for (const auto& [subscription, seen] : waitingForHashCalculation_) {
        waitingForHashes.push_back(subscription);
    }
    list("checks waiting for hashes", waitingForHashes);
    return out;
}

// There is one token for the whole task, however many subscriptions are running. Repeated calls
// change nothing, and a single successful end releases it for all of them.
void SyncTask::beginProcessInfoActivity()
{
    std::lock_guard lock(activityMutex_);
    if (activity_) {
        return;
    }
    activity_ = processActivity_->begin(activityReason);
}

// Gives the token back when no transfer needs it. With an upload running the call leaves the token
// held, unless the task is canceled, in which case it ends regardless. Calling it without a token
// does nothing.
void SyncTask::endProcessInfoActivity()
{
    // The transfer managers answer from the main queue: ask before any lock.
    const bool transferring =
        (uploader_ && uploader_->isUploading()) || (downloader_ && downloader_->isDownloading());
    // Read before activityMutex_ is locked, so the two mutexes are never held together and cannot
    // be taken in opposite orders.
    const bool canceled = isCanceled();
    std::lock_guard lock(activityMutex_);
    if (activity_ && (!transferring || canceled)) {
        processActivity_->end(*activity_);
        activity_.reset();
    }
}

// ------------------------------------------------------- final hash check

void SyncTask::triggerFinalHashCheck(const WebSocketSubscription& forSubscription, SkipIdentifiers skipIdentifiers)
{
    // Last stage of a run: asks the server for its hashes and passes the answer to checkHashes().
    // When canceled, it returns before any record of a check has been opened.
    if (isCanceled()) {
        SyncLog::syncFlow()->debug("Sync Task canceled. Aborting hash check for subscription: " +
                                   forSubscription.directoryPublicID);
        return;
    }
    SyncLog::syncFlow()->info("Starting hash check for subscribtion " + forSubscription.description());
    {
        std::lock_guard lock(mutex_);
        // Creates the empty record that makes perform() collect doorbells from here on. It must
        // exist before the server is asked, or a doorbell ringing before the answer would go
        // unnoticed by this check.
        doorbellsDuringCheck_[forSubscription].clear();
        finalChecksInFlight_.insert(forSubscription);
    }
    apiHashes(forSubscription, [weak = weak_from_this(), subscription = forSubscription,
                                skipIdentifiers = std::move(skipIdentifiers)](ItemHashResult result) {
        if (const auto self = weak.lock()) {
            {
                std::lock_guard lock(self->mutex_);
                // The wait for the server is over whatever it answered, so the entry goes before
                // the result is examined.
                self->finalChecksInFlight_.erase(subscription);
            }
            self->checkHashes(subscription, skipIdentifiers, std::move(result));
        }
    });
}

// Fetches the server's hashes for the directory. A recursive subscription takes both from the
// directory's metadata. A one-level subscription takes only the meta hash from there and has its
// content hash computed from the directory's direct children. Each path logs its failure and ends
// in one call to completion.
void SyncTask::apiHashes(const WebSocketSubscription& forSubscription, std::function<void(ItemHashResult)> completion)
{
    auto failed = [subscription = forSubscription](const std::string& error) {
        SyncLog::sync()->warning("Got error while trying to get hashes at the end of sync loop: " + error +
                                 ", directory: " + subscription.description());
    };
    syncAPICommunicator_->itemMetadata(
        SyncAPIItemIdentifier::pid(forSubscription.directoryPublicID),
        [communicator = syncAPICommunicator_, subscription = forSubscription, completion = std::move(completion),
         failed](common::Result<SyncAPICommunicator::ItemWithHashPointer, SyncAPIError> metadata) mutable {
            // An answer without an item is handled as a failure too, since there would be nothing
            // to read hashes from.
            if (!metadata || !*metadata) {
                const auto error = metadata ? SyncResolverError::unfulfilledRequirement("No directory item")
                                            : SyncResolverError::from(metadata.error());
                failed(metadata ? describe(error) : metadata.error().description());
                completion(std::unexpected(error));
                return;
            }
            const auto directory = *metadata;
            if (subscription.recursive) {
                completion(ItemHash{directory->topLevelContentHash(), directory->metaHash()});
                return;
            }
            // Second request, made only for one-level subscriptions. The completion moves on into
            // this callback, and the directory is captured because its meta hash is still needed.
            communicator->contentOfDirectory(
                subscription.directoryPublicID,
                [subscription, directory, completion = std::move(completion),
                 failed](common::Result<std::vector<SyncAPICommunicator::ItemWithHashPointer>, SyncAPIError> children) {
                    if (!children) {
                        failed(children.error().description());
                        completion(std::unexpected(SyncResolverError::from(children.error())));
                        return;
                    }
                    auto hash = nonRecursiveContentHashFor(ItemIdentifier(subscription.directoryPublicID), *children);
                    if (!hash) {
                        failed(hash.error().description());
                        completion(std::unexpected(SyncResolverError::badHash(hash.error())));
                        return;
                    }
                    // The result is lowercased because processHashes() tests for equality with
                    // case-sensitive comparisons. An empty hash string is replaced by
                    // zeroContentHash.
                    std::string content = hash->hashString().empty() ? std::string(zeroContentHash)
                                                                     : detail::lowercased(hash->hashString());
                    completion(ItemHash{std::move(content), directory->metaHash()});
                });
        });
}

// Combines the hashes of the direct files only. Two files and one folder give two content hashes
// and two meta hashes, and the folder leaves no trace in the result.
common::Result<DirectoryContentHash, HashError> SyncTask::nonRecursiveContentHashFor(
    const ItemIdentifier& remoteIdentifier, const std::vector<std::shared_ptr<const SyncAPIItemWithHash>>& apiItems)
{
    DirectoryContentHash::Hashes contentHashes;
    DirectoryContentHash::Hashes metaHashes;
    for (const auto& item : apiItems) {
        if (!item || item->type() != ItemType::file) {
            continue;
        }
        // Both lists grow together, so the same position in each belongs to the same file.
        contentHashes.push_back(std::make_shared<APIHash>(detail::lowercased(item->topLevelContentHash())));
        metaHashes.push_back(std::make_shared<APIHash>(detail::lowercased(item->metaHash())));
    }
    return DirectoryContentHash::make(remoteIdentifier, HashLocation::remote, contentHashes, metaHashes);
}

// Reads the local and the remote hashes of a directory from the store, giving both or an error.
// Hashes that are not there yet also count as an error, which checkHashes() answers with another
// run and startLoopAfterHashCalculation() treats as a change.
common::Result<ItemHashPair, SyncResolverError> SyncTask::storedHashes(const ItemIdentifier& directoryIdentifier) const
{
    const auto missing = [] { return SyncResolverError::unfulfilledRequirement("Cannot find topLevelHashes"); };
    const auto localContainer = persistenceManager_->fetchLocalDirectoryContainerForRemoteIdentifier(directoryIdentifier);
    if (!localContainer) {
        return std::unexpected(localContainer.error());
    }
    const auto local = hashesOf(*localContainer);
    if (!local) {
        return std::unexpected(missing());
    }
    const auto remoteContainer = persistenceManager_->fetchRemoteDirectoryContainer(directoryIdentifier);
    if (!remoteContainer) {
        return std::unexpected(remoteContainer.error());
    }
    const auto remote = hashesOf(*remoteContainer);
    if (!remote) {
        return std::unexpected(missing());
    }
    return ItemHashPair{*local, *remote};
}

// Recognizes a mismatch that this device cannot resolve. It requires that the local and stored
// remote hashes agree, that the stored listing is as current as the server's answer, and that a
// listed file carries another device's mark. A failed lookup counts as no, so the normal handling
// of a mismatch goes on.
bool SyncTask::differsOnlyByUnfinishedUploads(const WebSocketSubscription& forSubscription,
                                              const ItemHash& localItemHash, const ItemHash& remoteItemHash,
                                              const ItemHash& apiItemHash) const
{
    // A one-level subscription's server hash is summed here, not listed.
    if (!forSubscription.recursive || !(localItemHash == remoteItemHash)) {
        return false;
    }
    // If the listed hashes equal the server's answer, the server has nothing that has not been
    // listed here. Otherwise the gap may be a change not yet seen, and the marks alone must not
    // explain it away.
    const auto listed = persistenceManager_->fetchAPIItemWithHash(forSubscription.directoryPublicID);
    if (!listed || !*listed ||
        detail::lowercased((*listed)->topLevelContentHash()) != detail::lowercased(apiItemHash.contentHash) ||
        detail::lowercased((*listed)->metaHash()) != detail::lowercased(apiItemHash.metaHash)) {
        return false;
    }
    const auto marked = persistenceManager_->areThereListedFilesMarkedByOtherDevices(unfinished_upload::markTime());
    return marked && *marked;
}

// Gathers the hashes for processHashes(). Whatever prevents a comparison, whether a server error,
// a cancel or missing stored hashes, leads to another debounced run.
void SyncTask::checkHashes(const WebSocketSubscription& subscription, const SkipIdentifiers& skipIdentifiers,
                           ItemHashResult apiHash)
{
    // Drops the doorbell record, because this check ends without an answer to compare it with; the
    // next check opens a new one. After a cancel the scheduled run stops in runLoop() unless the
    // task has been enabled by then.
    const auto restartAfter = [&](const SyncResolverError& error) {
        {
            std::lock_guard lock(mutex_);
            doorbellsDuringCheck_.erase(subscription);
        }
        SyncLog::syncFlow()->debug("Caught error while checking hashes " + describe(error) + ". Restarting loop");
        perform(subscription);
    };
    if (!apiHash) {
        restartAfter(apiHash.error());
        return;
    }
    if (isCanceled()) {
        SyncLog::syncFlow()->debug("Sync Task canceled. Aborting hash check for subscription: " +
                                   subscription.directoryPublicID);
        restartAfter(SyncResolverError::canceled());
        return;
    }
    const auto stored = storedHashes(ItemIdentifier(subscription.directoryPublicID));
    if (!stored) {
        restartAfter(stored.error());
        return;
    }
    processHashes(subscription, stored->localHash, stored->remoteHash, *apiHash, skipIdentifiers);
}

// Picks the outcome of a run, in this order: agreement, no progress since the last check, overall
// sync about to finish, or another run. If the first check finds pair P, it stores P and runs
// again. If the second finds P as well, nothing moved and the loop stops or waits. If it finds Q,
// the loop may go on.
void SyncTask::processHashes(const WebSocketSubscription& forSubscription, const ItemHash& localItemHash,
                             const ItemHash& remoteItemHash, const ItemHash& apiItemHash,
                             const SkipIdentifiers& skipIdentifiers)
{
    const std::string described = forSubscription.description();
    // A failed query counts as nothing syncing, so it does not keep the check from settling.
    const bool syncingItems = persistenceManager_->areThereSyncingItems().value_or(false);
    bool newerDoorbell = false;
    {
        std::lock_guard lock(mutex_);
        if (const auto heard = doorbellsDuringCheck_.find(forSubscription); heard != doorbellsDuringCheck_.end()) {
            // With an answer of AB/01, a doorbell of ab/01 is the same state, while cd/01 speaks
            // of another one and asks for a new run. The record is removed either way, which ends
            // the collecting for this check.
            newerDoorbell = std::ranges::any_of(heard->second, [&](const ItemHash& doorbell) {
                return detail::lowercased(doorbell.contentHash) != detail::lowercased(apiItemHash.contentHash) ||
                       detail::lowercased(doorbell.metaHash) != detail::lowercased(apiItemHash.metaHash);
            });
            doorbellsDuringCheck_.erase(heard);
        }
    }
    // Local is compared with the server and with the stored remote hashes, from which it follows
    // that the latter two agree.
    const bool allEqual = localItemHash.contentHash == apiItemHash.contentHash &&
                          localItemHash.metaHash == apiItemHash.metaHash &&
                          localItemHash.contentHash == remoteItemHash.contentHash &&
                          localItemHash.metaHash == remoteItemHash.metaHash;
    const auto delegate = syncTaskDelegate_.lock();

    // Another device's unfinished upload is not yet there for this one: the
    // server's hashes include it until that upload ends, and its end rings
    // the doorbell. Running again meanwhile would find the same.
    const bool leftForUnfinishedUploads =
        !allEqual && !syncingItems &&
        differsOnlyByUnfinishedUploads(forSubscription, localItemHash, remoteItemHash, apiItemHash);
    if (leftForUnfinishedUploads) {
        SyncLog::syncFlow()->info("Hash check for subscription " + described +
                                  ": the hashes differ only by uploads another device has not finished");
    }

    // Equal hashes alone do not settle it: while items are still syncing, the check goes on to the
    // cases below.
    if ((allEqual || leftForUnfinishedUploads) && !syncingItems) {
        if (delegate) {
            delegate->setSyncContext(SyncContext::regularSync, forSubscription);
        }
        bool fullListingPending = false;
        {
            std::lock_guard lock(mutex_);
            // The loop's memory is cleared so that a later mismatch counts as the first one.
            // Dropping the pending call loses nothing, as a doorbell with other hashes is caught
            // by newerDoorbell and a due full listing by its own set. That set is only looked at
            // here, since runLoop() takes the request out.
            lastCalculatedHashPairs_.erase(forSubscription);
            callsWhileRunning_.erase(forSubscription);
            fullListingPending = everyDirectoryRequests_.contains(forSubscription);
        }
        if (newerDoorbell) {
            // The doorbell's run is held back by the debouncer (a run has just
            // been). What this check saw is settled, as when it ends in sync:
            // the debouncer goes quiet and the doorbell's run starts at once
            // instead of waiting out the delay.
            SyncLog::syncFlow()->info("Hash check finished for subscription " + described +
                                      ": hashes agree, but a doorbell heard meanwhile tells of a newer change");
            debouncer(forSubscription)->cancel();
            perform(forSubscription);
            return;
        }
        if (fullListingPending) {
            // A doorbell that repeated its hashes asked for every directory:
            // equal top-level hashes are just what such a change leaves. Its
            // run starts at once, as the doorbell's above.
            SyncLog::syncFlow()->info("Hash check finished for subscription " + described +
                                      ": hashes agree, but a listing of every directory is still due");
            debouncer(forSubscription)->cancel();
            perform(forSubscription);
            return;
        }
        SyncLog::syncFlow()->info("Hash check finished for subscription " + described + ": In sync !");
        if (delegate) {
            delegate->updateInternalStatus(InternalSyncStatus::synced(), forSubscription);
        }
        // Only this subscription's held-back run goes: others keep theirs.
        debouncer(forSubscription)->cancel();
        endProcessInfoActivity();
        return;
    }

    // The server's hash is not part of the pair: progress means that the local or the stored
    // remote side has moved since the last check.
    const ItemHashPair current{localItemHash, remoteItemHash};
    std::optional<ItemHashPair> previous;
    {
        std::lock_guard lock(mutex_);
        if (const auto found = lastCalculatedHashPairs_.find(forSubscription); found != lastCalculatedHashPairs_.end()) {
            previous = found->second;
        }
    }

    // Two checks in a row saw the same pair, so the run between them changed nothing and repeating
    // it blindly could go on without end. A pending call is served first, then unfinished local
    // requests and then hash work are waited for, and only without any of these is the
    // subscription turned synced.
    if (previous && *previous == current) {
        {
            std::lock_guard lock(mutex_);
            // Forgotten so that the next check after a wait starts counting afresh and a mismatch
            // then gets one more run.
            lastCalculatedHashPairs_.erase(forSubscription);
        }
        const std::size_t pending = hashUpdaterScheduler_ ? hashUpdaterScheduler_->operationQueue()->operationCount() : 0;
        if (takeCallWhileRunning(forSubscription)) {
            perform(forSubscription);
            return;
        }
        if (!skipIdentifiers.empty()) {
            // Parked without a change of status. localRequestsEnded() empties this set and
            // schedules the run.
            std::lock_guard lock(mutex_);
            waitingForLocalRequests_.insert(forSubscription);
            return;
        }
        if (pending > 0) {
            SyncLog::syncFlow()->info("Hash check finished for subscription: " + described +
                                      ": Still calculating hashes");
            std::lock_guard lock(mutex_);
            // The reset keeps the duplicate test in startLoopAfterHashCalculation() from ignoring
            // the end of this calculation. The pair stored next tells that method whether the work
            // changed anything: if it finds the same pair, it turns the subscription synced, and
            // otherwise it runs again.
            lastReceivedHashesLocally_.reset();
            waitingForHashCalculation_[forSubscription] = current;
            return;
        }
        SyncLog::syncFlow()->info("Hash check finished for subscription: " + described +
                                  ": No progress was done but turning synced");
        if (delegate) {
            delegate->updateInternalStatus(InternalSyncStatus::synced(), forSubscription);
        }
        endProcessInfoActivity();
        return;
    }

    // The pair has moved since the last check, but the overall status is already finishing or
    // comparing, so no further run is forced. Requiring a previous pair means that a first
    // mismatch does not end here.
    if (previous && !syncingItems && delegate && delegate->determineSyncStatus().isFinishingOrComparing()) {
        SyncLog::syncFlow()->info("Hash check finished for subscription: " + described +
                                  ". Hashes don't match but sync is finished");
        delegate->updateInternalStatus(InternalSyncStatus::synced(), forSubscription);
        // A request made during the run still gets its run, and the activity is then kept for it.
        if (takeCallWhileRunning(forSubscription)) {
            perform(forSubscription);
        } else {
            endProcessInfoActivity();
        }
        return;
    }

    SyncLog::syncFlow()->info("Hash check finished for subscription " + described + ": Starting a new loop");
    {
        std::lock_guard lock(mutex_);
        // Remembered for the next check, which compares its own pair with this one. The pending
        // call can go, because the run scheduled below serves it as well.
        lastCalculatedHashPairs_[forSubscription] = current;
        callsWhileRunning_.erase(forSubscription);
    }
    perform(forSubscription);
}

} // namespace korvana::sync
