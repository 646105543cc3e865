/*
 * Merges the pause, setup, connection and preparing switches, the result of each subscription, the
 * transfer counters and local activity into one status for the delegate. A change is stored under
 * mutex_, the lock is released, and most setters then recompute the progress or report. Reporting
 * determines the status afresh from the stored state, notes whether sync has become quiet and
 * notifies the delegate on the main thread. Determining a status is not a pure read: in the synced
 * and error states it also resets the transfer counters. Error records live in the gatherer, which
 * is queried here and cleared of outdated entries.
 */
#include <KorvanaSync/status/SyncTaskStatus.h>

#include <KorvanaSync/core/SyncLog.h>
#include <KorvanaSync/core/SyncStatusDelegate.h>
#include <KorvanaSync/persistence/PersistenceManager.h>

#include <KorvanaPlatform/FreeSpace.h>
#include <KorvanaPlatform/MainThread.h>

#include <algorithm>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace korvana::sync {

namespace {

std::string description(const InternalSyncStatus& status)
{
    switch (status.kind()) {
    case InternalSyncStatus::Kind::error:
        return "error(" + std::string(toString(status.syncError()->kind())) + ")";
    case InternalSyncStatus::Kind::running:
        return "running";
    case InternalSyncStatus::Kind::stopped:
        return "stopped";
    case InternalSyncStatus::Kind::synced:
        return "synced";
    }
    return "unknown";
}

ProgressPointer progressOf(const TransferStatus& counter)
{
    // Read once, so that total and completed come from the same reading of the counter.
    const auto progress = counter.progress();
    return std::make_shared<const Progress>(Progress{progress.totalUnitCount, progress.completedUnitCount});
}

bool isFinished(const TransferProgress& progress)
{
    // A direction with nothing to do counts as finished, so it does not hold back the other:
    // uploads at 0 of 0 and downloads at 3 of 3 are finished together.
    return progress.totalUnitCount == 0 || progress.completedUnitCount >= progress.totalUnitCount;
}

} // namespace

SyncTaskStatus::SyncTaskStatus(std::int64_t minimumFreeDiskSpace, URL rootDirectoryURL,
                               std::weak_ptr<SyncStatusDelegate> syncStatusDelegate,
                               std::shared_ptr<SyncErrorGatherable> syncErrorGatherer,
                               std::shared_ptr<platform::FreeSpace> freeSpace)
    : minimumFreeDiskSpace_(minimumFreeDiskSpace)
    , rootDirectoryURL_(std::move(rootDirectoryURL))
    , syncErrorGatherer_(std::move(syncErrorGatherer))
    , freeSpace_(std::move(freeSpace))
    , threadSafeSyncingProgressStatus_(SyncingProgressStatus::stopped())
    , syncStatusDelegate_(std::move(syncStatusDelegate))
{
}

SyncTaskStatus::SyncTaskStatus(std::int64_t minimumFreeDiskSpace, URL rootDirectoryURL,
                               std::weak_ptr<SyncStatusDelegate> syncStatusDelegate,
                               std::shared_ptr<SyncErrorGatherable> syncErrorGatherer)
    : SyncTaskStatus(minimumFreeDiskSpace, std::move(rootDirectoryURL), std::move(syncStatusDelegate),
                     std::move(syncErrorGatherer), platform::FreeSpace::system())
{
}

SyncTaskStatus::~SyncTaskStatus() = default;

SetupStatus SyncTaskStatus::setupStatus() const
{
    std::lock_guard lock(mutex_);
    return setupStatus_;
}

void SyncTaskStatus::setSetupStatus(SetupStatus status)
{
    {
        std::lock_guard lock(mutex_);
        setupStatus_ = status;
    }
    reportStatus();
}

UserInitiatedSyncStatus SyncTaskStatus::userInitiatedSyncStatus() const
{
    std::lock_guard lock(mutex_);
    return userInitiatedSyncStatus_;
}

void SyncTaskStatus::setUserInitiatedSyncStatus(UserInitiatedSyncStatus status)
{
    writeSwitch([&] { userInitiatedSyncStatus_ = status; }, status == UserInitiatedSyncStatus::paused);
}

ConnectionSyncStatus SyncTaskStatus::connectionSyncStatus() const
{
    std::lock_guard lock(mutex_);
    return connectionSyncStatus_;
}

void SyncTaskStatus::setConnectionSyncStatus(ConnectionSyncStatus status)
{
    writeSwitch([&] { connectionSyncStatus_ = status; }, status == ConnectionSyncStatus::offline);
}

// Shared by the pause and connection switches. The store callback runs with mutex_ held, so it
// should do no more than assign. When the new value stops sync, the contexts and the activity
// flags change under the same lock, so no reader of them sees the switch without its consequences.
void SyncTaskStatus::writeSwitch(const std::function<void()>& store, bool stopsSync)
{
    {
        std::lock_guard lock(mutex_);
        store();
        if (stopsSync) {
            syncContextContainer_.setAllSubscriptionsToFirstSync();
            markActivityKeptForNextLoop();
        }
    }
    if (stopsSync) {
        updateSyncingProgress();
    }
    reportStatus();
}

PreparingSyncStatus SyncTaskStatus::preparingSyncStatus() const
{
    std::lock_guard lock(mutex_);
    return preparingSyncStatus_;
}

void SyncTaskStatus::setPreparingSyncStatus(PreparingSyncStatus status)
{
    {
        std::lock_guard lock(mutex_);
        preparingSyncStatus_ = status;
        // Only the stopped value sends the subscriptions back to a first sync, whereas activity is
        // kept for the next pass whichever value is set.
        if (status == PreparingSyncStatus::stopped) {
            syncContextContainer_.setAllSubscriptionsToFirstSync();
        }
        markActivityKeptForNextLoop();
    }
    updateSyncingProgress();
    reportStatus();
}

InternalSyncStatus SyncTaskStatus::internalSyncStatus() const
{
    std::lock_guard lock(mutex_);
    return internalSyncStatus_;
}

SyncingProgressStatus SyncTaskStatus::syncingProgressStatus() const
{
    return threadSafeSyncingProgressStatus_.value();
}

void SyncTaskStatus::disconnectStatusDelegate()
{
    // Offline is sent directly instead of being determined from the switches. It has to go out
    // before the delegate is reset, because sending looks the delegate up; off the main thread the
    // queued call holds its own reference and still arrives. Ending the quiet period first makes
    // quietPeriod() empty from here on.
    noteQuiet(false);
    sendSyncStatusChanged(SyncStatus::offline());
    std::lock_guard lock(mutex_);
    syncStatusDelegate_.reset();
}

SyncTaskStatus::Gates SyncTaskStatus::gates() const
{
    // One lock for all the fields, so that a determination works on values that belong to the same
    // moment.
    std::lock_guard lock(mutex_);
    return Gates{userInitiatedSyncStatus_, setupStatus_,       connectionSyncStatus_,
                 preparingSyncStatus_,     internalSyncStatus_, apiStatus_.isActive};
}

// The order of the checks is the priority: pause hides setup, setup hides offline, offline hides
// preparing, and all of them hide progress and results. An offline client in the middle of a
// transfer therefore shows offline.
SyncStatus SyncTaskStatus::determineSyncStatus() const
{
    const auto gate = gates();
    if (gate.user == UserInitiatedSyncStatus::paused) {
        return SyncStatus::paused();
    }
    if (gate.setup == SetupStatus::inProgress) {
        return SyncStatus::preparing();
    }
    if (gate.connection == ConnectionSyncStatus::offline) {
        return SyncStatus::offline();
    }
    if (gate.preparing == PreparingSyncStatus::inProgress) {
        return SyncStatus::preparing();
    }
    // Progress is looked at before the internal state, so transfers still running after the
    // subscriptions have synced show as syncing rather than synced.
    const auto progress = syncingProgressStatus();
    if (progress.isInProgress()) {
        const std::int64_t downloads = progress.downloadProgress() ? progress.downloadProgress()->totalUnitCount : 0;
        const std::int64_t uploads = progress.uploadProgress() ? progress.uploadProgress()->totalUnitCount : 0;
        std::int64_t units = 0;
        // Syncing needs at least one transfer unit to show. Downloads of 2 and uploads of 3 give 5
        // and syncing; local activity alone gives 0 and falls through to comparing, as does a sum
        // that overflows.
        if (!__builtin_add_overflow(downloads, uploads, &units) && units > 0) {
            return SyncStatus::syncing(progress.downloadProgress(), progress.uploadProgress(),
                                       progress.hasLocalActivity());
        }
        return SyncStatus::comparing(progress.hasLocalActivity());
    }
    switch (gate.internal.kind()) {
    case InternalSyncStatus::Kind::error:
        // With the pass over, the counters start again from zero, so finished transfers are not
        // added to the totals of the next pass.
        resetUploadAndDownlodCounts();
        return SyncStatus::error(*gate.internal.syncError());
    case InternalSyncStatus::Kind::running: {
        const bool triggered = isUploadOrDownloadTriggered();
        const bool finished = allUploadsDownloadsFinished();
        // The flag can be set while the stored progress still says stopped, since setAPIStatus()
        // and markActivityUnlessAtRest() change it without recomputing the progress.
        if (gate.isActive) {
            return SyncStatus::comparing(true);
        }
        // Finishing means that there were transfers and none is left, such as downloads at 3 of 3
        // and uploads at 0 of 0, while a subscription is still running. Both tests are needed,
        // because empty counters count as finished as well.
        if (triggered && finished) {
            return SyncStatus::finishing(progressOf(downloadStatus_), progressOf(uploadStatus_));
        }
        return SyncStatus::comparing(false);
    }
    case InternalSyncStatus::Kind::stopped:
        return SyncStatus::preparing();
    case InternalSyncStatus::Kind::synced: {
        resetUploadAndDownlodCounts();
        // Subscriptions may all have synced while single items failed. The first recorded error is
        // then shown in place of synced, so synced implies an empty error list.
        const auto errors = syncErrorGatherer_->allErrors();
        if (errors.empty()) {
            return SyncStatus::synced();
        }
        return SyncStatus::error(errors.front().syncError());
    }
    }
    return SyncStatus::preparing();
}

// Error, synced and the working states allow a task to run, so an earlier error does not prevent
// another attempt. The question is answered by a full determination, including its reset of the
// counters.
bool SyncTaskStatus::canSyncTaskRun() const
{
    switch (determineSyncStatus().kind()) {
    case SyncStatus::Kind::paused:
    case SyncStatus::Kind::offline:
    case SyncStatus::Kind::preparing:
        return false;
    default:
        return true;
    }
}

bool SyncTaskStatus::isSyncStatusPaused() const
{
    // Only the pause switch yields `paused`; read without the side effects of
    // a determination.
    return userInitiatedSyncStatus() == UserInitiatedSyncStatus::paused;
}

std::shared_ptr<SyncErrorGatherable> SyncTaskStatus::syncErrorGatherer() const
{
    return syncErrorGatherer_;
}

bool SyncTaskStatus::hasEnoughLocalSpaceToDownloadFile(std::int64_t withSize) const
{
    const auto capacity = freeSpace_->availableCapacity(rootDirectoryURL_);
    // An unreadable capacity is treated as too little space.
    if (!capacity) {
        SyncLog::download()->info("Got error when trying to get remaining free space in {}: {}",
                                   rootDirectoryURL_.string(), capacity.error().message());
        return false;
    }
    // A size or minimum so large that the difference overflows never fits.
    std::int64_t left = 0;
    if (__builtin_sub_overflow(*capacity, minimumFreeDiskSpace_, &left) ||
        __builtin_sub_overflow(left, withSize, &left)) {
        return false;
    }
    // Something must remain above the minimum: with a capacity of 100 and a minimum of 40, a size
    // of 59 leaves 1 and fits, while 60 leaves 0 and does not.
    return left > 0;
}

bool SyncTaskStatus::hasEnoughLocalSpaceForSyncLoop() const
{
    // A size of 0 asks whether the free space exceeds the minimum at all.
    return hasEnoughLocalSpaceToDownloadFile(0);
}

// Stores the state of one subscription and merges those of all of them: an error wins over
// running, running over synced, and stopped remains when there is none of these. With one synced
// and one running the result is running; if the second then fails, it is error.
void SyncTaskStatus::updateInternalStatus(const InternalSyncStatus& newStatus,
                                          const WebSocketSubscription& perSubscription)
{
    bool defaulted = false;
    {
        std::lock_guard lock(mutex_);
        subscritionStatus_.insert_or_assign(perSubscription, newStatus);

        // Points into subscritionStatus_, which stays valid because the map is not changed again
        // before the status is copied below, all under the same lock.
        const InternalSyncStatus* firstError = nullptr;
        bool anyRunning = false;
        bool anySynced = false;
        for (const auto& [subscription, status] : subscritionStatus_) {
            switch (status.kind()) {
            case InternalSyncStatus::Kind::error:
                firstError = firstError ? firstError : &status;
                break;
            case InternalSyncStatus::Kind::running:
                anyRunning = true;
                break;
            case InternalSyncStatus::Kind::synced:
                anySynced = true;
                break;
            case InternalSyncStatus::Kind::stopped:
                break;
            }
        }
        if (firstError) {
            internalSyncStatus_ = *firstError;
        } else if (anyRunning) {
            internalSyncStatus_ = InternalSyncStatus::running();
        } else if (anySynced) {
            internalSyncStatus_ = InternalSyncStatus::synced();
        } else {
            internalSyncStatus_ = InternalSyncStatus::stopped();
            defaulted = true;
        }

        // The side effects follow the merged state, not the reported one: a subscription that
        // reports synced while another is in error still sends all of them back to a first sync.
        switch (internalSyncStatus_.kind()) {
        case InternalSyncStatus::Kind::error:
            syncContextContainer_.setAllSubscriptionsToFirstSync();
            apiStatus_ = APIStatus{};
            break;
        case InternalSyncStatus::Kind::synced:
            apiStatus_ = APIStatus{};
            break;
        case InternalSyncStatus::Kind::running:
            // A pass starts: activity kept for it survives this one start.
            if (apiStatus_.keepActivityForNextLoop) {
                // Activity marked as kept is {active, keep}. The first update to running leaves it
                // active and clears keep; the next one finds keep cleared and ends the activity.
                apiStatus_.keepActivityForNextLoop = false;
            } else {
                apiStatus_.isActive = false;
            }
            break;
        case InternalSyncStatus::Kind::stopped:
            markActivityKeptForNextLoop();
            break;
        }
    }
    updateSyncingProgress();
    reportStatus();
    if (defaulted) {
        SyncLog::sync()->warning("updateInternalStatus newStatus {} defaulted to .stopped", description(newStatus));
    }
}

SyncContext SyncTaskStatus::syncContext(const WebSocketSubscription& forSubscription) const
{
    std::lock_guard lock(mutex_);
    const auto found = syncContextContainer_.syncContexts.find(forSubscription);
    // A subscription without an entry is taken to be at its first sync.
    return found == syncContextContainer_.syncContexts.end() ? SyncContext::firstSync : found->second;
}

void SyncTaskStatus::setSyncContext(SyncContext context, const WebSocketSubscription& forSubscription)
{
    std::lock_guard lock(mutex_);
    syncContextContainer_.syncContexts.insert_or_assign(forSubscription, context);
}

std::unordered_map<WebSocketSubscription, SyncContext> SyncTaskStatus::syncContexts() const
{
    std::lock_guard lock(mutex_);
    return syncContextContainer_.syncContexts;
}

void SyncTaskStatus::updateTaskProgress(TransferStatus::Source source, TaskStage taskStage)
{
    // The counters are changed without mutex_, which is taken further down for the activity flag
    // alone.
    auto& counter = source == TransferStatus::Source::upload ? uploadStatus_ : downloadStatus_;
    switch (taskStage) {
    case TaskStage::scheduled:
        counter.scheduled();
        break;
    case TaskStage::unscheduled:
        counter.unscheduled();
        break;
    case TaskStage::started:
        counter.started();
        break;
    case TaskStage::succeeded:
        counter.completed(true);
        break;
    case TaskStage::failed:
        counter.completed(false);
        break;
    }
    // Scheduling and unscheduling move the counters only; a transfer counts as activity from its
    // start.
    if (taskStage == TaskStage::started || taskStage == TaskStage::succeeded || taskStage == TaskStage::failed) {
        std::lock_guard lock(mutex_);
        // A transfer's end is reported after its record is written, so a
        // pass may already have compared that record and ended. Flagged then,
        // the activity would show syncing until some later change starts
        // another pass; a record that still differs starts one anyway.
        const auto kind = internalSyncStatus_.kind();
        const bool passEnded = kind == InternalSyncStatus::Kind::synced || kind == InternalSyncStatus::Kind::error;
        if (taskStage == TaskStage::started || !passEnded) {
            apiStatus_.isActive = true;
        }
    }
    // This also reports the status, so no separate report is needed here.
    updateSyncingProgress();
}

// Call this with mutex_ released: it takes the lock itself, and the report at its end may run the
// delegate directly on the main thread.
void SyncTaskStatus::updateSyncingProgress()
{
    const bool triggered = isUploadOrDownloadTriggered();
    const bool finished = allUploadsDownloadsFinished();
    bool isActive = false;
    {
        std::lock_guard lock(mutex_);
        isActive = apiStatus_.isActive;
    }
    // Either an unfinished transfer or local activity keeps the progress going. Downloads at 2 of
    // 5 are in progress; at 5 of 5 without activity the progress is stopped, and the internal
    // state decides what is shown.
    if ((triggered && !finished) || isActive) {
        threadSafeSyncingProgressStatus_.setValue(
            SyncingProgressStatus::inProgress(progressOf(downloadStatus_), progressOf(uploadStatus_), isActive));
    } else {
        threadSafeSyncingProgressStatus_.setValue(SyncingProgressStatus::stopped());
    }
    reportStatus();
}

void SyncTaskStatus::resetUploads()
{
    uploadStatus_.reset();
}

void SyncTaskStatus::resetDownloads()
{
    downloadStatus_.reset();
}

void SyncTaskStatus::setAPIStatus(bool isActive, bool keepActivityForNextLoop)
{
    std::lock_guard lock(mutex_);
    // Both flags are replaced without a report; the change shows with the next determination.
    apiStatus_ = APIStatus{isActive, keepActivityForNextLoop};
}

void SyncTaskStatus::setAPIStatusIsActive()
{
    std::lock_guard lock(mutex_);
    apiStatus_.isActive = true;
}

void SyncTaskStatus::markActivityUnlessAtRest()
{
    std::lock_guard lock(mutex_);
    const auto kind = internalSyncStatus_.kind();
    // Once the merged state is synced or error, activity is left unmarked, so that a finished sync
    // does not go back to showing work because of it.
    if (kind == InternalSyncStatus::Kind::synced || kind == InternalSyncStatus::Kind::error) {
        return;
    }
    markActivityKeptForNextLoop();
}

void SyncTaskStatus::localActivityDetected()
{
    {
        std::lock_guard lock(mutex_);
        // Keeping the activity matters because the pass that picks up the change sets the state to
        // running, which would otherwise clear the flag at once.
        markActivityKeptForNextLoop();
    }
    updateSyncingProgress();
}

void SyncTaskStatus::ongoingAPIRequestsReported()
{
    // Unlike local activity this leaves the keep flag as it is, so unless keep was already set,
    // the next update to running clears the activity.
    setAPIStatusIsActive();
    updateSyncingProgress();
}

void SyncTaskStatus::hashCalculationStateChanged()
{
    updateSyncingProgress();
}

// Removes the errors whose cause is gone: those of items no longer in the database, and download
// errors for files that no longer wait for a download. Whatever cannot be read leaves its errors
// in place. The loop runs over a copy of the list, so removing from the gatherer does not disturb
// it.
void SyncTaskStatus::cleanupOutdatedErrors(PersistenceManager& persistenceManager)
{
    // Each item and each folder is read once a pass, however many errors name
    // it: a folder gathers one download error for each file that could not
    // come down.
    std::unordered_map<std::string, PersistenceManager::Result<std::optional<LocalItem>>> localItems;
    // The names of a folder's server files still to be downloaded; none when
    // the folder's files could not be read.
    std::unordered_map<std::string, std::optional<std::unordered_set<std::string>>> pendingNames;
    // A removal covers all errors of one item and category, so each such pair needs a single call
    // even if several errors share it.
    std::set<std::pair<std::string, SyncErrorCategory>> removedVanished;
    for (const auto& error : syncErrorGatherer_->allErrors()) {
        const auto& identifierText = error.localIdentifierString();
        if (!identifierText) {
            continue;
        }
        const ItemIdentifier identifier(*identifierText);
        auto read = localItems.find(*identifierText);
        if (read == localItems.end()) {
            read = localItems.emplace(*identifierText, persistenceManager.fetchLocalItem(identifier)).first;
        }
        const auto& localItem = read->second;
        // A failed read does not show that the item has vanished, so its errors stay. The failure
        // is cached like a result and the read is not repeated in this pass.
        if (!localItem) {
            continue;
        }
        if (!*localItem) {
            if (removedVanished.emplace(*identifierText, error.syncErrorCategory()).second) {
                syncErrorGatherer_->removeErrors(identifier, error.syncErrorCategory());
            }
            continue;
        }
        // What follows concerns download errors filed under a folder, where the error's URL names
        // the file. Errors of other categories, and those filed under a file, are kept as long as
        // the item exists.
        if ((*localItem)->type() != ItemType::directory || error.syncErrorCategory() != SyncErrorCategory::download) {
            continue;
        }
        const auto& url = error.syncError().url();
        const auto& remoteIdentifier = (*localItem)->remoteIdentifier();
        if (!url || !remoteIdentifier) {
            continue;
        }
        auto pending = pendingNames.find(remoteIdentifier->string());
        if (pending == pendingNames.end()) {
            std::optional<std::unordered_set<std::string>> names;
            if (const auto children = persistenceManager.fetchRemoteItems(*remoteIdentifier)) {
                names.emplace();
                for (const RemoteItem& child : *children) {
                    if (child.pendingTransfer() == PendingTransfer::download) {
                        names->insert(child.name());
                    }
                }
            }
            pending = pendingNames.emplace(remoteIdentifier->string(), std::move(names)).first;
        }
        // An unread folder has no set and keeps its errors, while an empty set means that nothing
        // is pending and clears them. If only a.txt is pending, an error for b.txt is removed and
        // one for a.txt stays.
        if (pending->second && !pending->second->contains(url->filename().string())) {
            (void)syncErrorGatherer_->removeDownloadErrors(*url);
        }
    }
}

std::vector<SyncErrorContainer> SyncTaskStatus::errorContainers(const ItemIdentifier& forLocalIdentifier) const
{
    auto errors = syncErrorGatherer_->allErrors();
    std::erase_if(errors, [&](const SyncErrorContainer& error) {
        // An error that belongs to no item compares unequal as well and is left out.
        return error.localIdentifierString() != forLocalIdentifier.string();
    });
    return errors;
}

bool SyncTaskStatus::hasError(const ItemIdentifier& forLocalIdentifier) const
{
    return syncErrorGatherer_->hasErrors(forLocalIdentifier);
}

std::vector<bool> SyncTaskStatus::hasErrors(const std::vector<ItemIdentifier>& forLocalIdentifiers) const
{
    return syncErrorGatherer_->haveErrors(forLocalIdentifiers);
}

void SyncTaskStatus::reportStatus()
{
    const auto status = determineSyncStatus();
    // Quiet follows the determined status, so recorded errors or running transfers prevent it even
    // when every subscription has synced. It is noted before the delegate hears of the status.
    noteQuiet(status.kind() == SyncStatus::Kind::synced);
    sendSyncStatusChanged(status);
}

void SyncTaskStatus::noteQuiet(bool quiet)
{
    std::function<void(std::uint64_t)> observer;
    std::uint64_t period = 0;
    {
        std::lock_guard lock(mutex_);
        // Only a change counts. Reports of synced, synced, syncing and synced again begin two
        // quiet periods and call the observer twice, each time with a number one higher.
        if (quiet == quiet_) {
            return;
        }
        quiet_ = quiet;
        if (!quiet) {
            return;
        }
        period = ++quietPeriods_;
        observer = quietObserver_;
    }
    // Called from a copy after the lock is released, so the observer can call back into this
    // object, for instance to compare its number with quietPeriod().
    if (observer) {
        observer(period);
    }
}

void SyncTaskStatus::setQuietObserver(std::function<void(std::uint64_t period)> observer)
{
    std::lock_guard lock(mutex_);
    // An observer set during a quiet period is not told of that one; it first hears of the next.
    quietObserver_ = std::move(observer);
}

std::optional<std::uint64_t> SyncTaskStatus::quietPeriod() const
{
    std::lock_guard lock(mutex_);
    return quiet_ ? std::optional(quietPeriods_) : std::nullopt;
}

void SyncTaskStatus::sendSyncStatusChanged(const SyncStatus& syncStatus)
{
    std::shared_ptr<SyncStatusDelegate> delegate;
    {
        std::lock_guard lock(mutex_);
        // The delegate is held weakly, so it is turned into a strong reference under the lock and
        // called after it. This keeps it alive during the call and lets it query this object.
        delegate = syncStatusDelegate_.lock();
    }
    if (!delegate) {
        SyncLog::sync()->warning(
            "syncStatusDelegate is nil. You should set the delegate before requesting for a status.");
        return;
    }
    // On the main thread the delegate runs before the caller continues; from other threads the
    // call is queued with its own copy of the status, so it may describe a state that has since
    // changed.
    if (platform::isMainThread()) {
        delegate->syncStatusChanged(syncStatus);
        return;
    }
    platform::DispatchQueue::main()->async(
        [delegate = std::move(delegate), syncStatus] { delegate->syncStatusChanged(syncStatus); });
}

bool SyncTaskStatus::isUploadOrDownloadTriggered() const
{
    return downloadStatus_.progress().totalUnitCount > 0 || uploadStatus_.progress().totalUnitCount > 0;
}

bool SyncTaskStatus::allUploadsDownloadsFinished() const
{
    // Also true when nothing was ever scheduled, which is why callers combine it with
    // isUploadOrDownloadTriggered().
    return isFinished(downloadStatus_.progress()) && isFinished(uploadStatus_.progress());
}

void SyncTaskStatus::resetUploadAndDownlodCounts() const
{
    downloadStatus_.reset();
    uploadStatus_.reset();
}

// The caller must hold mutex_. Both flags are set, so the activity outlasts the next update to
// running.
void SyncTaskStatus::markActivityKeptForNextLoop()
{
    apiStatus_ = APIStatus{true, true};
}

} // namespace korvana::sync
