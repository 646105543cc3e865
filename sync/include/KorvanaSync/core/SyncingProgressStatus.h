#pragma once

#include <KorvanaSync/core/Progress.h>

namespace korvana::sync {

/// Whether transfers are in progress, with the progress objects of the task
/// status's download and upload accounting.
class SyncingProgressStatus {
public:
    static SyncingProgressStatus inProgress(ProgressPointer downloadProgress, ProgressPointer uploadProgress,
                                            bool hasLocalActivity)
    {
        SyncingProgressStatus status;
        status.inProgress_ = true;
        status.downloadProgress_ = std::move(downloadProgress);
        status.uploadProgress_ = std::move(uploadProgress);
        status.hasLocalActivity_ = hasLocalActivity;
        return status;
    }
    static SyncingProgressStatus stopped() { return SyncingProgressStatus(); }

    bool isInProgress() const noexcept { return inProgress_; }
    const ProgressPointer& downloadProgress() const noexcept { return downloadProgress_; }
    const ProgressPointer& uploadProgress() const noexcept { return uploadProgress_; }
    bool hasLocalActivity() const noexcept { return hasLocalActivity_; }

    /// Two `stopped` are equal; two `inProgress` when they hold the same
    /// progress objects (identity) and the same flag.
    friend bool operator==(const SyncingProgressStatus&, const SyncingProgressStatus&) = default;

private:
    SyncingProgressStatus() = default;

    bool inProgress_ = false;
    ProgressPointer downloadProgress_;
    ProgressPointer uploadProgress_;
    bool hasLocalActivity_ = false;
};

} // namespace korvana::sync
