#pragma once

#include <KorvanaSync/transfers/ChunkSizeManager.h>
#include <KorvanaSync/transfers/RequestSlot.h>
#include <KorvanaSync/transfers/UploadItemTask.h>

#include <atomic>
#include <memory>

namespace korvana::sync {

class PersistenceManager;
class SyncAPICommunicatorWithLocalItems;
class SyncAPIItemWithHash;
class SyncTaskDelegate;
class UploadSourceFile;

/// Brings a file the server already has up to date by sending only the byte
/// ranges of the blocks whose content differs (one request at a time), then
/// cuts the remote file when the local one got shorter. A file that cannot be
/// sent block by block is handed back to the upload queue to be created from
/// scratch. Reports exactly once through its delegate (nothing when the
/// delegate is gone); a cancel reports `canceled` on the main queue and the
/// interrupted step's late answer is dropped.
///
/// The parts carry the unfinished mark as the file's modification time
/// (`unfinished_upload`), and the last request gives the file its own time:
/// a file whose upload was cut short is never taken by another device.
class PartialUploadTask final : public UploadItemTask, public std::enable_shared_from_this<PartialUploadTask> {
public:
    PartialUploadTask(std::shared_ptr<PersistenceManager> persistenceManager,
                      std::shared_ptr<SyncAPICommunicatorWithLocalItems> syncAPICommunicator,
                      std::shared_ptr<UploadItem> uploadItem, ChunkSizeBlockInfo blockInfo,
                      std::weak_ptr<PartialUploadTaskDelegate> delegate,
                      std::weak_ptr<SyncTaskDelegate> syncTaskDelegate, URL rootDirectoryURL);

    bool wasStarted() const override { return wasStarted_; }
    void perform(const URL& forLocalFileURL) override;
    void cancel() override;
    /// Whether any part of the file's content was written on the server.
    bool sentContent() const { return sentContent_->load(); }

    class SubTask;

private:
    /// True when the server's file is not the version this device last
    /// synced (its stored remote record holds another content hash).
    bool serverHoldsAnUnseenVersion(const SyncAPIItemWithHash& serverItem) const;
    void computeDifferencesAndUpload(std::shared_ptr<const SyncAPIItemWithHash> syncAPIItemWithHash);
    void startUpload(std::vector<std::uint64_t> blockNumbers);
    /// The one report of the task: later calls do nothing.
    void report(UploadTaskDelegate::TaskResult result);
    void reportCannotProceed();

    const std::shared_ptr<PersistenceManager> persistenceManager_;
    const std::shared_ptr<SyncAPICommunicatorWithLocalItems> syncAPICommunicator_;
    const ChunkSizeBlockInfo blockInfo_;
    const std::weak_ptr<PartialUploadTaskDelegate> delegate_;
    const std::weak_ptr<SyncTaskDelegate> syncTaskDelegate_;
    const URL rootDirectoryURL_;
    // The file as opened when the task was performed: every part is read
    // from it. Set before the first step, read by the later ones.
    std::shared_ptr<const UploadSourceFile> source_;
    std::atomic<bool> wasStarted_{false};
    std::atomic<bool> reported_{false};
    // Shared with the sub-task, which sets it once a part was written.
    const std::shared_ptr<std::atomic<bool>> sentContent_ = std::make_shared<std::atomic<bool>>(false);
    // Whether the server's file carries the unfinished mark (set from the
    // metadata answer, before the comparison starts).
    std::atomic<bool> serverUnfinished_{false};
    RequestSlot currentTask_;
};

} // namespace korvana::sync
