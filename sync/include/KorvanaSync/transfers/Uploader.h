#pragma once

#include <KorvanaSync/core/SyncResolverError.h>
#include <KorvanaSync/persistence/ItemIdentifier.h>
#include <KorvanaSync/transfers/UploadPriority.h>

#include <KorvanaCommon/Result.h>

#include <functional>
#include <memory>

namespace korvana::sync {

class LocalFileContainer;
class RemoteFileContainer;

/// The engine's upload queue as its callers see it. The upload manager limits
/// concurrent uploads itself.
class Uploader {
public:
    using UploadCompletion =
        std::function<void(common::Result<std::shared_ptr<RemoteFileContainer>, SyncResolverError>)>;

    virtual ~Uploader() = default;

    /// Queues the upload of a local file; the completion gets the stored
    /// remote container of the uploaded file or the failure, once, on any thread.
    virtual void uploadFile(std::shared_ptr<LocalFileContainer> localFileContainer, UploadPriority priority,
                            UploadCompletion completionHandler) = 0;
    /// Cancels the queued or running upload of that local item, if any.
    virtual void cancelUpload(const ItemIdentifier& localIdentifier) = 0;

protected:
    Uploader() = default;
    Uploader(const Uploader&) = default;
    Uploader& operator=(const Uploader&) = default;
};

} // namespace korvana::sync
