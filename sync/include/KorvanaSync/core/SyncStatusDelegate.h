#pragma once

#include <KorvanaSync/core/SyncEvent.h>
#include <KorvanaSync/status/ItemSyncStatusCases.h>

#include <filesystem>

namespace korvana::sync {

/// The host's status delegate, held weakly by the engine. Calls may come from
/// any of the engine's queues.
class SyncStatusDelegate {
public:
    using URL = std::filesystem::path;

    virtual ~SyncStatusDelegate() = default;

    /// The badge status of the item at a URL.
    virtual void itemStatusChanged(const URL& atURL, KvItemSyncStatus itemSyncStatusCase) = 0;
    /// Whether the host's own rules ignore the item at a URL.
    virtual bool shouldIgnoreItem(const URL& atURL) = 0;
    virtual void syncEventOccurred(const SyncEvent& event) = 0;

protected:
    SyncStatusDelegate() = default;
    SyncStatusDelegate(const SyncStatusDelegate&) = default;
    SyncStatusDelegate& operator=(const SyncStatusDelegate&) = default;
};

} // namespace korvana::sync
