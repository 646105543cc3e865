#pragma once

#include <KorvanaSync/core/Progress.h>
#include <KorvanaSync/core/SyncError.h>

#include <optional>
#include <string_view>

namespace korvana::sync {

/// The one overall status of the engine that leaves it: the application shows
/// it, and the loop consults it before it runs.
class SyncStatus {
public:
    enum class Kind { comparing, syncing, finishing, error, paused, synced, offline, preparing };

    /// The loop runs without transfer units to show; the flag tells whether
    /// API requests or local activity are under way.
    static SyncStatus comparing(bool hasActiveAPIRequests);
    /// The loop runs and has transfer units to show.
    static SyncStatus syncing(ProgressPointer downloadProgress, ProgressPointer uploadProgress,
                              bool hasLocalActivity);
    /// Every counted transfer has finished and nothing else is under way.
    static SyncStatus finishing(ProgressPointer downloadProgress, ProgressPointer uploadProgress);
    static SyncStatus error(SyncError error);
    static SyncStatus paused() { return SyncStatus(Kind::paused); }
    static SyncStatus synced() { return SyncStatus(Kind::synced); }
    static SyncStatus offline() { return SyncStatus(Kind::offline); }
    static SyncStatus preparing() { return SyncStatus(Kind::preparing); }

    Kind kind() const noexcept { return kind_; }
    /// `comparing` only.
    bool hasActiveAPIRequests() const noexcept { return flag_; }
    /// `syncing` only.
    bool hasLocalActivity() const noexcept { return flag_; }
    /// `syncing` and `finishing`; null otherwise.
    const ProgressPointer& downloadProgress() const noexcept { return downloadProgress_; }
    const ProgressPointer& uploadProgress() const noexcept { return uploadProgress_; }
    /// `error` only.
    const std::optional<SyncError>& syncError() const noexcept { return error_; }

    /// True for `error`, `paused`, `synced` and `offline`.
    bool isInterruptingSync() const noexcept;
    /// True for `finishing`, and for `comparing` without active API requests.
    bool isFinishingOrComparing() const noexcept;

    /// Same case, and: equal flags for `comparing`; the same progress objects
    /// (identity) and equal flags for `syncing`; the same progress objects for
    /// `finishing`; equal errors for `error`.
    friend bool operator==(const SyncStatus& lhs, const SyncStatus& rhs) noexcept;

private:
    explicit SyncStatus(Kind kind)
        : kind_(kind)
    {
    }

    Kind kind_;
    bool flag_ = false;
    ProgressPointer downloadProgress_;
    ProgressPointer uploadProgress_;
    std::optional<SyncError> error_;
};

/// The case name ("syncing").
std::string_view toString(SyncStatus::Kind kind) noexcept;

} // namespace korvana::sync
