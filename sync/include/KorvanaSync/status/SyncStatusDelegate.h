#pragma once

#include <KorvanaSync/status/ItemSyncStatusCases.h>

#include <filesystem>

namespace korvana::sync {

/// The application's receiver of badge statuses. The engine holds it weakly
/// and calls it on its own queues, not on the main thread.
class SyncStatusDelegate {
public:
    virtual ~SyncStatusDelegate() = default;
    /// The badge status of the item at `url` changed.
    virtual void itemStatusChanged(const std::filesystem::path& atURL, KvItemSyncStatus itemSyncStatusCase) = 0;

protected:
    SyncStatusDelegate() = default;
    SyncStatusDelegate(const SyncStatusDelegate&) = default;
    SyncStatusDelegate& operator=(const SyncStatusDelegate&) = default;
};

} // namespace korvana::sync
