#pragma once

#include <KorvanaSync/core/SyncError.h>
#include <KorvanaSync/core/SyncTaskDelegate.h>
#include <KorvanaSync/status/SyncErrorGatherable.h>

#include <filesystem>
#include <memory>
#include <optional>

namespace korvana::sync {

/// Records a transfer's failure for the user under `category`, when the
/// error has a user-facing form and the task status is still there.
inline void recordTransferError(const std::weak_ptr<SyncTaskDelegate>& syncTaskDelegate,
                                const SyncResolverError& error, const std::filesystem::path& rootDirectoryURL,
                                const std::optional<ItemIdentifier>& localIdentifier, SyncErrorCategory category)
{
    const auto userError = SyncError::from(error, rootDirectoryURL);
    auto status = syncTaskDelegate.lock();
    if (!userError || !status) {
        return;
    }
    if (auto gatherer = status->syncErrorGatherer()) {
        gatherer->addError(*userError, localIdentifier, category);
    }
}

} // namespace korvana::sync
