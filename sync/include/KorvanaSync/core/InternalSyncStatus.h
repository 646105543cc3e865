#pragma once

#include <KorvanaSync/core/SyncError.h>

#include <optional>

namespace korvana::sync {

/// The loop's own status of one subscription, kept by the task status.
class InternalSyncStatus {
public:
    enum class Kind { error, running, stopped, synced };

    /// The loop stopped with a user-facing error.
    static InternalSyncStatus error(SyncError error)
    {
        InternalSyncStatus status(Kind::error);
        status.error_ = std::move(error);
        return status;
    }
    /// A loop run passed its checks and started its first step.
    static InternalSyncStatus running() { return InternalSyncStatus(Kind::running); }
    /// The first step failed (other than because it was already running).
    static InternalSyncStatus stopped() { return InternalSyncStatus(Kind::stopped); }
    /// The final hash check found the subscription in sync.
    static InternalSyncStatus synced() { return InternalSyncStatus(Kind::synced); }

    Kind kind() const noexcept { return kind_; }
    const std::optional<SyncError>& syncError() const noexcept { return error_; }

    /// Same case and, for `error`, equal errors.
    friend bool operator==(const InternalSyncStatus&, const InternalSyncStatus&) = default;

private:
    explicit InternalSyncStatus(Kind kind)
        : kind_(kind)
    {
    }

    Kind kind_;
    std::optional<SyncError> error_;
};

} // namespace korvana::sync
