#pragma once

namespace korvana::sync {

/// Whether the user has sync switched on.
enum class UserInitiatedSyncStatus { paused, enabled };

/// The state of the WebSocket change channel as the sync status uses it.
enum class ConnectionSyncStatus { offline, connecting, online };

/// The engine's status object as the remote change listening reads it.
class SyncStatusProvider {
public:
    virtual ~SyncStatusProvider() = default;
    virtual UserInitiatedSyncStatus userInitiatedSyncStatus() const = 0;

protected:
    SyncStatusProvider() = default;
    SyncStatusProvider(const SyncStatusProvider&) = default;
    SyncStatusProvider& operator=(const SyncStatusProvider&) = default;
};

} // namespace korvana::sync
