#pragma once

#include <KorvanaSync/status/SyncErrorGatherable.h>

#include <memory>

namespace korvana::sync {

class InternalSyncStatus;
struct WebSocketSubscription;

/// What the local-change side needs of the engine's sync task status (held
/// weakly). Every member may be called from any thread.
class SyncTaskDelegate {
public:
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
    /// Recomputes the syncing progress and reports the overall status.
    virtual void updateSyncingProgress() = 0;
    /// Records the loop status of one subscription.
    virtual void updateInternalStatus(const InternalSyncStatus& newStatus,
                                      const WebSocketSubscription& perSubscription) = 0;

protected:
    SyncTaskDelegate() = default;
    SyncTaskDelegate(const SyncTaskDelegate&) = default;
    SyncTaskDelegate& operator=(const SyncTaskDelegate&) = default;
};

} // namespace korvana::sync
