#pragma once

#include <KorvanaSync/core/SyncStatusComponents.h>

namespace korvana::sync {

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
