#pragma once

#include <KorvanaSync/transfers/UploadItemTask.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace korvana::sync {

class PersistenceManager;
class LocalItem;
class SyncAPICommunicator;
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
    /// Reports `canceled`. The request in flight (at most `smallFileLimit`
    /// bytes) is let run to its answer: the server may have made the item
    /// already, and an item made for a file that has gone meanwhile is
    /// removed again rather than left to come back on every device. A task
    /// cancelled before `perform` reports `canceled` when performed.
    void cancel() override;

    /// Whether the file a server item was made for has gone from its folder
    /// (deleted, renamed or moved away, or its number now held by another
    /// item) while that folder is still there.
    static bool isGoneFromItsFolder(const LocalItem& item, const URL& url);

    /// Why a server item made by an upload goes again.
    enum class Removal {
        /// Its file has gone from its folder (see above).
        fileGone,
        /// The upload failed before any of the file's content reached it:
        /// left behind, it would be an empty file on every device.
        uploadFailedEmpty,
    };

    /// Removes the server item `remoteIdentifier` made for the file at
    /// `url`; a failure is logged. Any thread; `then` on the thread of the
    /// answer.
    static void removeItemMadeForUpload(SyncAPICommunicator& syncAPICommunicator, const URL& url,
                                        const std::string& remoteIdentifier, Removal why, std::function<void()> then);

    /// Where the creation request asks the server to make the file: the
    /// server folder and the name sent. None before the request is sent.
    struct Place {
        std::string parentRemoteIdentifier;
        std::string name;
    };
    std::optional<Place> place() const;

    /// The folder's record and its server identifier as the upload queue
    /// read them just before starting the task.
    struct ParentAtStart {
        /// None when the folder has no record.
        std::shared_ptr<const LocalItem> record;
        std::optional<ItemIdentifier> remoteIdentifier;
    };
    /// Given by the queue only for the call that may perform the task at
    /// once, and taken back (`std::nullopt`) when that call returns: a
    /// `perform` inside it uses them instead of reading them again, a later
    /// one reads them as usual.
    void useParentReadAtStart(std::optional<ParentAtStart> parent);

private:
    void finish(UploadTaskDelegate::TaskResult result);

    const std::shared_ptr<PersistenceManager> persistenceManager_;
    const URL rootDirectoryURL_;
    const std::weak_ptr<CreateItemUploadTaskDelegate> delegate_;
    const std::shared_ptr<SyncAPICommunicatorWithLocalItems> syncAPICommunicator_;
    std::atomic<bool> wasStarted_{false};
    std::atomic<bool> cancelled_{false};
    /// Guards `place_` and `parentAtStart_`.
    mutable std::mutex placeMutex_;
    std::optional<Place> place_;
    std::optional<ParentAtStart> parentAtStart_;
};

} // namespace korvana::sync
