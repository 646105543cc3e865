#pragma once

namespace korvana::sync {

// The component statuses from which the task status derives the overall
// status (`SyncStatus`).

/// Whether the user has sync switched on.
enum class UserInitiatedSyncStatus { paused, enabled };

/// The state of the WebSocket change channel as the sync status uses it.
enum class ConnectionSyncStatus { offline, connecting, online };

/// Set by the maintenance tasks (local-changes check, clean-up of deselected
/// folders) while they run and when they end.
enum class PreparingSyncStatus { inProgress, stopped };

/// Whether the engine's set-up has finished.
enum class SetupStatus { inProgress, done };

} // namespace korvana::sync
