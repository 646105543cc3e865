#pragma once

// The engine's upload queue as the rest of the engine meets it, one upload
// being carried out, the upload tasks and the callbacks through which the
// tasks report to the queue.

#include <KorvanaSync/core/SyncResolverError.h>
#include <KorvanaSync/persistence/ItemIdentifier.h>
#include <KorvanaSync/transfers/OnceCompletion.h>
#include <KorvanaSync/transfers/UploadPriority.h>

#include <KorvanaCommon/Cancelable.h>
#include <KorvanaCommon/Result.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace korvana::sync {

class LocalFileContainer;
class RemoteFileContainer;
class SyncAPIItem;

/// The engine's upload queue. Every member may be called from any thread; the
/// queue keeps its state on the main thread and hops there (`uploadFile`
/// asynchronously, the others synchronously).
class Uploader {
public:
    using UploadResult = common::Result<std::shared_ptr<RemoteFileContainer>, SyncResolverError>;
    using UploadCompletion = std::function<void(UploadResult)>;

    virtual ~Uploader() = default;

    /// Whether an upload task is running (waiting requests do not count).
    virtual bool isUploading() const = 0;
    /// The local identifiers of the running uploads in start order, then of
    /// the waiting ones (normal before high, each oldest first).
    virtual std::vector<ItemIdentifier> uploadingOrQueuedItems() const = 0;
    /// Whether an upload of that local item is running or waiting.
    virtual bool isUploading(const ItemIdentifier& forLocalIdentifier) const = 0;
    /// Whether a running upload has asked the server to make a new file named
    /// `name` in the server folder `parentRemoteIdentifier` and its answer is
    /// not recorded yet: a server item found there may be that file, not yet
    /// linked to its local item (which may have been renamed meanwhile).
    virtual bool isCreating(const std::string& parentRemoteIdentifier, const std::string& name) const = 0;

    /// Queues the upload of a local file and returns at once; a file whose
    /// local item has no remote identifier is created as a new remote file.
    /// The completion (which may be empty) gets the stored remote container or
    /// the failure, at most once, on any thread; never when the request is
    /// cancelled while it still waits.
    virtual void uploadFile(std::shared_ptr<LocalFileContainer> localFileContainer, UploadPriority priority,
                            UploadCompletion completionHandler) = 0;
    /// Cancels the running upload of that local item or removes it from the queue.
    virtual void cancelUpload(const ItemIdentifier& localIdentifier) = 0;
    /// Empties the queue and cancels every running upload.
    virtual void cancelAll() = 0;

protected:
    Uploader() = default;
    Uploader(const Uploader&) = default;
    Uploader& operator=(const Uploader&) = default;
};

/// An upload being carried out: the local file and the requester's
/// completion. A create-item upload that turns into a block-wise one (and
/// back) keeps the same item, so the same completion; the container is
/// replaced by a freshly read one then, under a lock.
class UploadItem {
public:
    UploadItem(std::shared_ptr<LocalFileContainer> localFileContainer, Uploader::UploadCompletion completion)
        : localFileContainer_(std::move(localFileContainer))
        , completion_(std::move(completion))
    {
    }

    UploadItem(const UploadItem&) = delete;
    UploadItem& operator=(const UploadItem&) = delete;

    std::shared_ptr<LocalFileContainer> localFileContainer() const
    {
        std::lock_guard lock(mutex_);
        return localFileContainer_;
    }
    void setLocalFileContainer(std::shared_ptr<LocalFileContainer> container)
    {
        std::lock_guard lock(mutex_);
        localFileContainer_ = std::move(container);
    }

    /// Calls the requester's completion, if there is one, the first time only;
    /// later calls do nothing. Returns whether it was the first call.
    bool complete(Uploader::UploadResult result) { return completion_(std::move(result)); }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<LocalFileContainer> localFileContainer_;
    OnceCompletion<Uploader::UploadResult> completion_;
};

/// A running upload (a create-item or a block-wise upload). `cancel()` asks it
/// to stop; it still reports its end to its delegate.
class UploadTask : public common::Cancelable {
public:
    using URL = std::filesystem::path;

    /// The identifier of the uploaded local item.
    virtual ItemIdentifier identifier() const = 0;
    /// The local item's recorded size in bytes, 0 when it has none.
    virtual std::int64_t itemSize() const = 0;
    /// The local item's path relative to the sync root.
    virtual std::string itemRootRelativePath() const = 0;
    /// Whether `perform` has been entered.
    virtual bool wasStarted() const = 0;
    /// Starts the upload of the file at this absolute local URL.
    virtual void perform(const URL& forLocalFileURL) = 0;
};

/// Receives the end of an upload task (the upload queue), from any thread.
class UploadTaskDelegate {
public:
    /// Success carries the remote identifier of the uploaded file.
    using TaskResult = common::Result<ItemIdentifier, SyncResolverError>;

    virtual ~UploadTaskDelegate() = default;

    virtual void uploadTaskFinished(std::shared_ptr<UploadTask> task, std::shared_ptr<UploadItem> uploadItem,
                                    TaskResult result) = 0;

protected:
    UploadTaskDelegate() = default;
    UploadTaskDelegate(const UploadTaskDelegate&) = default;
    UploadTaskDelegate& operator=(const UploadTaskDelegate&) = default;
};

/// What a create-item upload task reports besides its end.
class CreateItemUploadTaskDelegate : public virtual UploadTaskDelegate {
public:
    /// A large file was created empty on the server as `apiItem`: its content
    /// is to be sent block by block.
    virtual void uploadShouldContinueWithPartialUpload(std::shared_ptr<UploadTask> task,
                                                       std::shared_ptr<UploadItem> uploadItem,
                                                       std::shared_ptr<const SyncAPIItem> apiItem) = 0;
};

/// What a block-wise upload task reports besides its end.
class PartialUploadTaskDelegate : public virtual UploadTaskDelegate {
public:
    /// The remote file cannot be brought up to date block by block: the
    /// upload is to start again from scratch.
    virtual void partialUploadTaskCannotProceed(std::shared_ptr<UploadTask> task,
                                                std::shared_ptr<UploadItem> uploadItem) = 0;
};

} // namespace korvana::sync
