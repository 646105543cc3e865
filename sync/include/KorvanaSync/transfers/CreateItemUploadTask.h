#pragma once

#include <KorvanaSync/transfers/RequestSlot.h>
#include <KorvanaSync/transfers/UploadItemTask.h>

#include <atomic>
#include <filesystem>
#include <memory>

namespace korvana::sync {

class PersistenceManager;
class SyncAPICommunicatorWithLocalItems;

/// Creates a local file that has no remote counterpart on the server, in the
/// remote counterpart of its parent folder. A file of at most 5120 bytes is
/// sent whole; a larger one is created empty and handed back to the upload
/// queue to be filled block by block. Reports once through its delegate
/// (nothing when the delegate is gone).
class CreateItemUploadTask final : public UploadItemTask, public std::enable_shared_from_this<CreateItemUploadTask> {
public:
    /// Files up to this size travel whole in the creation request.
    static constexpr std::int64_t smallFileLimit = 5120;

    CreateItemUploadTask(std::shared_ptr<PersistenceManager> persistenceManager,
                         std::shared_ptr<UploadItem> uploadItem, URL rootDirectoryURL,
                         std::weak_ptr<CreateItemUploadTaskDelegate> delegate,
                         std::shared_ptr<SyncAPICommunicatorWithLocalItems> syncAPICommunicator);

    bool wasStarted() const override { return wasStarted_; }
    void perform(const URL& forLocalFileURL) override;
    /// Cancels the request in flight; a task cancelled before `perform`
    /// reports `canceled` when performed.
    void cancel() override;

private:
    void finish(UploadTaskDelegate::TaskResult result);

    const std::shared_ptr<PersistenceManager> persistenceManager_;
    const URL rootDirectoryURL_;
    const std::weak_ptr<CreateItemUploadTaskDelegate> delegate_;
    const std::shared_ptr<SyncAPICommunicatorWithLocalItems> syncAPICommunicator_;
    std::atomic<bool> wasStarted_{false};
    RequestSlot request_;
};

} // namespace korvana::sync
