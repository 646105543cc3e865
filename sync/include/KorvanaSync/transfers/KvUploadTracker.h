#pragma once

#include <KorvanaSync/transfers/TrackedUploadPersistenceManager.h>
#include <KorvanaSync/transfers/UploadTracker.h>

#include <cstdint>
#include <memory>

namespace korvana::sync {

/// The engine's upload tracker over `tracked_upload`. Hashes compare exactly
/// (letter case counts). It never fails towards its caller: a failed read
/// lets the upload go ahead, a failed write is logged on "Upload". Holds no
/// lock: each step is one database access of its own.
class KvUploadTracker final : public UploadTracker {
public:
    /// Clears `tracked_upload` (a failure is ignored): counts last one engine lifetime.
    KvUploadTracker(std::int64_t maxRepeatedUploadCount, std::int64_t waitForContentHashUploadCount,
                    std::shared_ptr<TrackedUploadPersistenceManager> persistenceManager);

    /// Counts one more upload of the same content, or starts again at 1 for new content.
    void trackSuccessfulUpload(const ItemIdentifier& remoteIdentifier,
                               const std::string& localTopLevelContentHash) override;
    /// True while fewer than `waitForContentHashUploadCount` uploads were counted.
    bool canUploadForMissingContentHash(const ItemIdentifier& remoteIdentifier) override;
    /// False only when this content was uploaded `maxRepeatedUploadCount` times already.
    bool canUpload(const ItemIdentifier& remoteIdentifier, const std::string& localTopLevelContentHash) override;

    std::int64_t maxRepeatedUploadCount() const noexcept { return maxRepeatedUploadCount_; }
    std::int64_t waitForContentHashUploadCount() const noexcept { return waitForContentHashUploadCount_; }

private:
    std::shared_ptr<TrackedUploadPersistenceManager> persistenceManager_;
    std::int64_t maxRepeatedUploadCount_;
    std::int64_t waitForContentHashUploadCount_;
};

} // namespace korvana::sync
