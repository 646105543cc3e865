#pragma once

#include <KorvanaSync/core/InternalSyncStatus.h>
#include <KorvanaSync/core/SyncContext.h>
#include <KorvanaSync/core/SyncErrorContainer.h>
#include <KorvanaSync/core/SyncStatus.h>
#include <KorvanaSync/core/SyncStatusComponents.h>
#include <KorvanaSync/core/SyncStatusProvider.h>
#include <KorvanaSync/core/SyncTaskDelegate.h>
#include <KorvanaSync/core/SyncingProgressStatus.h>
#include <KorvanaSync/persistence/ItemIdentifier.h>
#include <KorvanaSync/remote/WebSocketSubscription.h>
#include <KorvanaSync/transfers/TransferStatus.h>

#include <KorvanaCommon/ThreadSafe.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace korvana::platform {
class FreeSpace;
}

namespace korvana::sync {

class PersistenceManager;
class SyncStatusDelegate;

/// The engine's single keeper of status. Every component tells it what it
/// knows (the user's pause switch, set-up, the change channel, the
/// preparation tasks, the loop's results per subscription, transfer stages,
/// activity); it derives one `SyncStatus` from that, reports every change to
/// the host's status delegate, and answers whether the loop or a transfer may
/// run and whether there is room for a download.
///
/// Any thread may call it. The component statuses, the activity flags, the
/// per-subscription results, the sync contexts and the delegate pointer are
/// guarded by one mutex; the syncing progress lives in its own box and the
/// transfer counts have their own lock. The mutex is never held while the
/// delegate, the error gatherer or the free-space seam is called. A status is
/// determined on the caller's thread; the delegate receives it on the main
/// thread, at once when the caller is on it, otherwise posted to the main
/// queue (in posting order, each with the value determined when posted).
class SyncTaskStatus final : public SyncTaskDelegate, public SyncStatusProvider {
public:
    using URL = std::filesystem::path;

    /// Sends nothing to the delegate. `freeSpace` reads the root's volume.
    SyncTaskStatus(std::int64_t minimumFreeDiskSpace, URL rootDirectoryURL,
                   std::weak_ptr<SyncStatusDelegate> syncStatusDelegate,
                   std::shared_ptr<SyncErrorGatherable> syncErrorGatherer,
                   std::shared_ptr<platform::FreeSpace> freeSpace);
    SyncTaskStatus(std::int64_t minimumFreeDiskSpace, URL rootDirectoryURL,
                   std::weak_ptr<SyncStatusDelegate> syncStatusDelegate,
                   std::shared_ptr<SyncErrorGatherable> syncErrorGatherer);
    ~SyncTaskStatus() override;

    SyncTaskStatus(const SyncTaskStatus&) = delete;
    SyncTaskStatus& operator=(const SyncTaskStatus&) = delete;

    // Component statuses. Every write stores the value and runs its change
    // effect, also when the value does not change.
    SetupStatus setupStatus() const;
    void setSetupStatus(SetupStatus status);
    UserInitiatedSyncStatus userInitiatedSyncStatus() const override;
    void setUserInitiatedSyncStatus(UserInitiatedSyncStatus status);
    ConnectionSyncStatus connectionSyncStatus() const;
    void setConnectionSyncStatus(ConnectionSyncStatus status);
    PreparingSyncStatus preparingSyncStatus() const;
    void setPreparingSyncStatus(PreparingSyncStatus status);
    /// The loop's combined result over all subscriptions.
    InternalSyncStatus internalSyncStatus() const;
    SyncingProgressStatus syncingProgressStatus() const;

    /// Reports `offline` (not determined) and then lets the delegate go: the
    /// host's last status from this engine is `offline`.
    void disconnectStatusDelegate();

    /// The overall status. While the loop's combined result is `error` or
    /// `synced` this also sets both transfer counts back to zero.
    SyncStatus determineSyncStatus() const;

    bool canSyncTaskRun() const override;
    bool isSyncStatusPaused() const override;
    std::shared_ptr<SyncErrorGatherable> syncErrorGatherer() const override;
    bool hasEnoughLocalSpaceToDownloadFile(std::int64_t withSize) const override;
    bool hasEnoughLocalSpaceForSyncLoop() const;

    /// Records the loop's result for one subscription and combines all of
    /// them: any `error`, else any `running`, else any `synced`, else `stopped`.
    void updateInternalStatus(const InternalSyncStatus& newStatus,
                              const WebSocketSubscription& perSubscription) override;

    /// The sync context of a subscription (`firstSync` when none is recorded).
    SyncContext syncContext(const WebSocketSubscription& forSubscription) const;
    void setSyncContext(SyncContext context, const WebSocketSubscription& forSubscription);
    std::unordered_map<WebSocketSubscription, SyncContext> syncContexts() const;

    // Progress and activity.
    void updateTaskProgress(TransferStatus::Source source, TaskStage taskStage) override;
    void updateSyncingProgress() override;
    void resetUploads() override;
    void resetDownloads() override;
    void setAPIStatus(bool isActive, bool keepActivityForNextLoop) override;
    void setAPIStatusIsActive() override;
    void markActivityUnlessAtRest() override;
    /// Local work the next loop pass has to see: activity kept for one pass start.
    void localActivityDetected();
    void ongoingAPIRequestsReported();
    void hashCalculationStateChanged();

    /// Removes gathered errors that no longer apply: those of items gone from
    /// the database (in their own category), and download errors recorded on
    /// a directory for a file no longer waiting to be downloaded there. Any
    /// failing read keeps the error concerned.
    void cleanupOutdatedErrors(PersistenceManager& persistenceManager);

    std::vector<SyncErrorContainer> errorContainers(const ItemIdentifier& forLocalIdentifier) const;
    bool hasError(const ItemIdentifier& forLocalIdentifier) const;
    /// `hasError` of each item, in its place, from one look at the errors.
    std::vector<bool> hasErrors(const std::vector<ItemIdentifier>& forLocalIdentifiers) const;

    /// Called each time a reported status is `synced` where the one reported
    /// before was not: a quiet period begins. It gets the period's number
    /// (counted from 1), on the reporting thread, never under the lock.
    /// Reports from several threads may be seen out of order, so an observer
    /// must take a period only as a hint and ask `quietPeriod` again.
    void setQuietObserver(std::function<void(std::uint64_t period)> observer);
    /// The number of the quiet period under way; none while the last status
    /// reported is not `synced`.
    std::optional<std::uint64_t> quietPeriod() const;

private:
    struct APIStatus {
        bool isActive = false;
        bool keepActivityForNextLoop = false;
    };
    struct Gates {
        UserInitiatedSyncStatus user;
        SetupStatus setup;
        ConnectionSyncStatus connection;
        PreparingSyncStatus preparing;
        InternalSyncStatus internal;
        bool isActive;
    };

    Gates gates() const;
    /// Stores a switch of the user or the channel under the lock; a value that
    /// stops sync (paused, offline) also sends every subscription back to a
    /// first sync and marks activity for the next pass. Then reports.
    void writeSwitch(const std::function<void()>& store, bool stopsSync);
    void reportStatus();
    /// Records whether the status being reported is `synced` and tells the
    /// quiet observer when a quiet period begins.
    void noteQuiet(bool quiet);
    void sendSyncStatusChanged(const SyncStatus& syncStatus);
    bool isUploadOrDownloadTriggered() const;
    bool allUploadsDownloadsFinished() const;
    void resetUploadAndDownlodCounts() const;
    /// Sets both activity flags (caller holds `mutex_`).
    void markActivityKeptForNextLoop();

    const std::int64_t minimumFreeDiskSpace_;
    const URL rootDirectoryURL_;
    const std::shared_ptr<SyncErrorGatherable> syncErrorGatherer_;
    const std::shared_ptr<platform::FreeSpace> freeSpace_;
    // Reset by a determination, which callers treat as a query.
    mutable TransferStatus downloadStatus_;
    mutable TransferStatus uploadStatus_;
    common::ThreadSafe<SyncingProgressStatus> threadSafeSyncingProgressStatus_;

    mutable std::mutex mutex_;
    // Guarded by `mutex_`.
    std::weak_ptr<SyncStatusDelegate> syncStatusDelegate_;
    SyncContextContainer syncContextContainer_;
    std::unordered_map<WebSocketSubscription, InternalSyncStatus> subscritionStatus_;
    APIStatus apiStatus_;
    SetupStatus setupStatus_ = SetupStatus::inProgress;
    UserInitiatedSyncStatus userInitiatedSyncStatus_ = UserInitiatedSyncStatus::enabled;
    ConnectionSyncStatus connectionSyncStatus_ = ConnectionSyncStatus::online;
    InternalSyncStatus internalSyncStatus_ = InternalSyncStatus::stopped();
    PreparingSyncStatus preparingSyncStatus_ = PreparingSyncStatus::stopped;
    std::function<void(std::uint64_t)> quietObserver_;
    bool quiet_ = false;
    std::uint64_t quietPeriods_ = 0;
};

} // namespace korvana::sync
