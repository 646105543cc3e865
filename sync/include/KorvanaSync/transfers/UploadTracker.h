#pragma once

#include <KorvanaSync/persistence/ItemIdentifier.h>

#include <string>

namespace korvana::sync {

/// Keeps the engine from uploading the same content to one remote file again
/// and again.
class UploadTracker {
public:
    virtual ~UploadTracker() = default;

    virtual void trackSuccessfulUpload(const ItemIdentifier& remoteIdentifier,
                                       const std::string& localTopLevelContentHash) = 0;
    virtual bool canUploadForMissingContentHash(const ItemIdentifier& remoteIdentifier) = 0;
    virtual bool canUpload(const ItemIdentifier& remoteIdentifier, const std::string& localTopLevelContentHash) = 0;

protected:
    UploadTracker() = default;
    UploadTracker(const UploadTracker&) = default;
    UploadTracker& operator=(const UploadTracker&) = default;
};

} // namespace korvana::sync
