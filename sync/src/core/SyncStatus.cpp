/*
 * Builds sync status values, groups them for callers and compares them. Each factory fills only
 * the fields its kind uses, and equality looks at those same fields. One flag serves two kinds, so
 * it has to be read together with the kind: active API requests while comparing, local activity
 * while syncing.
 */
#include <KorvanaSync/core/SyncStatus.h>

namespace korvana::sync {

SyncStatus SyncStatus::comparing(bool hasActiveAPIRequests)
{
    SyncStatus status(Kind::comparing);
    status.flag_ = hasActiveAPIRequests;
    return status;
}

SyncStatus SyncStatus::syncing(ProgressPointer downloadProgress, ProgressPointer uploadProgress,
                               bool hasLocalActivity)
{
    SyncStatus status(Kind::syncing);
    status.downloadProgress_ = std::move(downloadProgress);
    status.uploadProgress_ = std::move(uploadProgress);
    status.flag_ = hasLocalActivity;
    return status;
}

SyncStatus SyncStatus::finishing(ProgressPointer downloadProgress, ProgressPointer uploadProgress)
{
    SyncStatus status(Kind::finishing);
    status.downloadProgress_ = std::move(downloadProgress);
    status.uploadProgress_ = std::move(uploadProgress);
    return status;
}

SyncStatus SyncStatus::error(SyncError error)
{
    SyncStatus status(Kind::error);
    status.error_ = std::move(error);
    return status;
}

// Synced counts as interrupting, together with error, paused and offline. Preparing belongs with
// the running kinds and returns false.
bool SyncStatus::isInterruptingSync() const noexcept
{
    switch (kind_) {
    case Kind::error:
    case Kind::paused:
    case Kind::synced:
    case Kind::offline: return true;
    case Kind::comparing:
    case Kind::syncing:
    case Kind::finishing:
    case Kind::preparing: return false;
    }
    return false;
}

// Comparing counts only while no API requests are active: comparing(false) gives true and
// comparing(true) gives false. Syncing gives false whatever its flag says.
bool SyncStatus::isFinishingOrComparing() const noexcept
{
    return kind_ == Kind::finishing || (kind_ == Kind::comparing && !flag_);
}

// A changed flag alone makes two comparing or two syncing values differ. The last four kinds have
// no details to compare, so a matching kind is enough. A new field must be added to the case of
// each kind that uses it.
bool operator==(const SyncStatus& lhs, const SyncStatus& rhs) noexcept
{
    if (lhs.kind_ != rhs.kind_) {
        return false;
    }
    using Kind = SyncStatus::Kind;
    switch (lhs.kind_) {
    case Kind::comparing: return lhs.flag_ == rhs.flag_;
    case Kind::syncing:
        return lhs.downloadProgress_ == rhs.downloadProgress_ && lhs.uploadProgress_ == rhs.uploadProgress_ &&
               lhs.flag_ == rhs.flag_;
    case Kind::finishing:
        return lhs.downloadProgress_ == rhs.downloadProgress_ && lhs.uploadProgress_ == rhs.uploadProgress_;
    case Kind::error: return lhs.error_ == rhs.error_;
    case Kind::paused:
    case Kind::synced:
    case Kind::offline:
    case Kind::preparing: return true;
    }
    return false;
}

std::string_view toString(SyncStatus::Kind kind) noexcept
{
    using Kind = SyncStatus::Kind;
    switch (kind) {
    case Kind::comparing: return "comparing";
    case Kind::syncing: return "syncing";
    case Kind::finishing: return "finishing";
    case Kind::error: return "error";
    case Kind::paused: return "paused";
    case Kind::synced: return "synced";
    case Kind::offline: return "offline";
    case Kind::preparing: return "preparing";
    }
    return "unknown";
}

} // namespace korvana::sync
