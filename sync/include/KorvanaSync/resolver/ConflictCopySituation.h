#pragma once

#include <KorvanaSync/remote/SyncAPIItem.h>

#include <memory>
#include <string>

namespace korvana::sync {

/// The situation in which a file's remote record was found, for the conflict
/// rule: `newRemoteContainer` when the remote record was just created for an
/// existing local file (carrying whether that file is being uploaded and the
/// listed item), `none` otherwise.
class ConflictCopySpecialCase {
public:
    static ConflictCopySpecialCase none() { return ConflictCopySpecialCase(); }
    static ConflictCopySpecialCase newRemoteContainer(bool isUploading, std::shared_ptr<const SyncAPIItem> apiItem)
    {
        ConflictCopySpecialCase specialCase;
        specialCase.isNewRemoteContainer_ = true;
        specialCase.isUploading_ = isUploading;
        specialCase.apiItem_ = std::move(apiItem);
        return specialCase;
    }

    bool isNewRemoteContainer() const noexcept { return isNewRemoteContainer_; }
    /// `newRemoteContainer` only.
    bool isUploading() const noexcept { return isUploading_; }
    /// `newRemoteContainer` only; null for `none`.
    const std::shared_ptr<const SyncAPIItem>& apiItem() const noexcept { return apiItem_; }

    /// "none", or "newRemoteContainer(isUploading: true, apiItem: <path>)".
    std::string description() const;

private:
    ConflictCopySpecialCase() = default;

    bool isNewRemoteContainer_ = false;
    bool isUploading_ = false;
    std::shared_ptr<const SyncAPIItem> apiItem_;
};

} // namespace korvana::sync
