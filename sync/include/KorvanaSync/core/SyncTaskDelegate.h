#pragma once

#include <KorvanaSync/status/SyncErrorGatherable.h>
#include <KorvanaSync/transfers/TransferStatus.h>

#include <cstdint>
#include <memory>

namespace korvana::sync {

class InternalSyncStatus;
struct WebSocketSubscription;

/// The engine's sync task status as engine parts see it (held weakly). Every
/// member may be called from any thread.
class SyncTaskDelegate {
public:
    /// The stage of one transfer that a transfer manager or task reports.
    enum class TaskStage { scheduled, unscheduled, started, succeeded, failed };

    virtual ~SyncTaskDelegate() = default;

    /// False while the overall status is paused, offline or preparing.
    virtual bool canSyncTaskRun() const = 0;
    /// True while the overall status is paused.
    virtual bool isSyncStatusPaused() const = 0;
    /// The engine's gatherer of user-facing errors.
    virtual std::shared_ptr<SyncErrorGatherable> syncErrorGatherer() const = 0;
    /// Sets the two flags of the API status (`isActive`, `keepActivityForNextLoop`).
    virtual void setAPIStatus(bool isActive, bool keepActivityForNextLoop) = 0;
    /// Sets the API status's `isActive` flag and leaves `keepActivityForNextLoop` as it is.
    virtual void setAPIStatusIsActive() = 0;
    /// Marks activity for the pass under way and the next one, as
    /// `setAPIStatus(true, true)` does, unless the last pass has ended: a
    /// change that gives the loop nothing to do starts no pass, and the mark
    /// would show activity until some later change starts one.
    virtual void markActivityUnlessAtRest() { setAPIStatus(true, true); }
    /// Recomputes the syncing progress and reports the overall status.
    virtual void updateSyncingProgress() = 0;
    /// Records the loop status of one subscription.
    virtual void updateInternalStatus(const InternalSyncStatus& newStatus,
                                      const WebSocketSubscription& perSubscription) = 0;

    /// True when the free space of the sync root's volume (read afresh, 0 when
    /// it cannot be read), less the configured minimum free space and less
    /// `withSize` bytes, stays above 0.
    virtual bool hasEnoughLocalSpaceToDownloadFile(std::int64_t withSize) const = 0;
    /// Applies one stage of one transfer to the counts of its direction:
    /// scheduled, unscheduled, started, completed with success or with failure.
    virtual void updateTaskProgress(TransferStatus::Source source, TaskStage taskStage) = 0;
    /// Forgets all counted uploads.
    virtual void resetUploads() = 0;
    /// Forgets all counted downloads.
    virtual void resetDownloads() = 0;

protected:
    SyncTaskDelegate() = default;
    SyncTaskDelegate(const SyncTaskDelegate&) = default;
    SyncTaskDelegate& operator=(const SyncTaskDelegate&) = default;
};

} // namespace korvana::sync
