/*
 * Limits repeated uploads of the same content to one remote item by counting successful uploads in
 * a persisted record. The two checks only read that record; trackSuccessfulUpload advances it, so
 * the limits take hold only if it is called after each success. The count belongs to one content
 * hash and restarts at 1 when the hash differs.
 */
#include <KorvanaSync/transfers/KvUploadTracker.h>

#include <KorvanaSync/core/SyncLog.h>

namespace korvana::sync {

// A failed reset is ignored, and the tracker is built all the same.
KvUploadTracker::KvUploadTracker(std::int64_t maxRepeatedUploadCount, std::int64_t waitForContentHashUploadCount,
                                 std::shared_ptr<TrackedUploadPersistenceManager> persistenceManager)
    : persistenceManager_(std::move(persistenceManager))
    , maxRepeatedUploadCount_(maxRepeatedUploadCount)
    , waitForContentHashUploadCount_(waitForContentHashUploadCount)
{
    (void)persistenceManager_->resetTrackedUploads();
}

bool KvUploadTracker::canUpload(const ItemIdentifier& remoteIdentifier, const std::string& localTopLevelContentHash)
{
    const auto record = persistenceManager_->fetchTrackedUpload(remoteIdentifier);
    // A failed fetch allows the upload, just as a missing record or another hash does.
    if (!record || !*record || (*record)->localTopLevelContentHash != localTopLevelContentHash) {
        return true;
    }
    // With a maximum of 3, counts 1 and 2 pass and 3 is refused.
    return (*record)->uploadCount < maxRepeatedUploadCount_;
}

// Without a hash to compare, the count applies whatever content was recorded.
bool KvUploadTracker::canUploadForMissingContentHash(const ItemIdentifier& remoteIdentifier)
{
    const auto record = persistenceManager_->fetchTrackedUpload(remoteIdentifier);
    if (!record || !*record) {
        return true;
    }
    return (*record)->uploadCount < waitForContentHashUploadCount_;
}

void KvUploadTracker::trackSuccessfulUpload(const ItemIdentifier& remoteIdentifier,
                                            const std::string& localTopLevelContentHash)
{
    const auto fail = [&](const SyncResolverError& error) {
        SyncLog::upload()->error("Cannot track successful upload for {} {}: {}", remoteIdentifier.string(),
                                 localTopLevelContentHash, error.description());
    };
    const auto record = persistenceManager_->fetchTrackedUpload(remoteIdentifier);
    if (!record) {
        fail(record.error());
        return;
    }
    TrackedUpload next{remoteIdentifier, localTopLevelContentHash, 1};
    if (*record) {
        if ((*record)->localTopLevelContentHash == localTopLevelContentHash) {
            next.uploadCount = (*record)->uploadCount + 1;
        } else if (auto deleted = persistenceManager_->deleteTrackedUpload(**record); !deleted) {
            // Returning here keeps the new hash from being persisted while the old record could
            // not be deleted.
            fail(deleted.error());
            return;
        }
    }
    if (auto saved = persistenceManager_->persistTrackedUpload(next); !saved) {
        fail(saved.error());
    }
}

} // namespace korvana::sync
