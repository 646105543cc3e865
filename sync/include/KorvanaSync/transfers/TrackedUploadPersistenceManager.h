#pragma once

#include <KorvanaSync/core/SyncResolverError.h>
#include <KorvanaSync/transfers/TrackedUpload.h>

#include <KorvanaCommon/Result.h>

#include <optional>

namespace korvana::sync {

/// The four database operations the upload tracker needs; the sync
/// database's persistence manager implements them on `tracked_upload`.
class TrackedUploadPersistenceManager {
public:
    virtual ~TrackedUploadPersistenceManager() = default;

    virtual common::Result<std::optional<TrackedUpload>, SyncResolverError> fetchTrackedUpload(
        const ItemIdentifier& remoteIdentifier) = 0;
    /// Updates the row with the record's key, or inserts it.
    virtual common::Result<void, SyncResolverError> persistTrackedUpload(const TrackedUpload& trackedUpload) = 0;
    virtual common::Result<void, SyncResolverError> deleteTrackedUpload(const TrackedUpload& trackedUpload) = 0;
    /// Deletes every row.
    virtual common::Result<void, SyncResolverError> resetTrackedUploads() = 0;

protected:
    TrackedUploadPersistenceManager() = default;
    TrackedUploadPersistenceManager(const TrackedUploadPersistenceManager&) = default;
    TrackedUploadPersistenceManager& operator=(const TrackedUploadPersistenceManager&) = default;
};

} // namespace korvana::sync
