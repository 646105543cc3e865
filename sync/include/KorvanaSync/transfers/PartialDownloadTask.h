#pragma once

#include <KorvanaSync/transfers/ChunkSizeManager.h>
#include <KorvanaSync/transfers/Downloader.h>
#include <KorvanaSync/transfers/RequestSlot.h>

#include <atomic>
#include <memory>
#include <mutex>

namespace korvana::sync {

class FileContentHashProviding;
class FileContentHashTree;
class LocalItem;
class PersistenceManager;
class SyncAPICommunicator;
class SyncTaskDelegate;

/// Brings an existing local file up to date with its remote version by
/// fetching only the byte ranges of the blocks that differ: hashes the local
/// file, asks the block comparison which blocks of `blockInfo.blockLevel`
/// differ, and builds the new content in a hidden temporary beside the file
/// (`DownloadTemporary`): a copy of the local file (a clone where the file
/// system shares blocks) with each ranged answer written at its offset (one
/// request at a time; writes run on the engine's serial download queue). The
/// local file is only read; on success the queue moves the temporary over it
/// in one step (`builtFile`), on failure or cancel the temporary is removed.
/// Reports its end exactly once to its delegate (nothing when the delegate is
/// gone).
///
/// The local file is not hashed again when its stored content hash tree is
/// known to describe it: the file on disk is the recorded one (same
/// identifier and birth time) with the recorded size and exact modification
/// time, and the stored nodes make a whole tree of that size. After the
/// writes, the tree of the file is that tree (or the one just computed) with
/// the level-1 ranges written or resized hashed again, for the temporary's
/// identifier (the new file's); the queue stores it
/// instead of reading the whole file back.
class PartialDownloadTask final : public DownloadTask, public std::enable_shared_from_this<PartialDownloadTask> {
public:
    /// Fails with `unfulfilledRequirement` when the queue item has no local
    /// file container ("downloadQueueItem.localFileContainer is nil") or the
    /// container's file is not on disk ("Local item is not on local disk").
    static common::Result<std::shared_ptr<PartialDownloadTask>, SyncResolverError>
    make(std::shared_ptr<DownloadQueueItem> downloadQueueItem, ChunkSizeBlockInfo blockInfo,
         std::weak_ptr<DownloadTaskDelegate> delegate, URL rootDirectoryURL,
         std::shared_ptr<SyncAPICommunicator> syncAPICommunicator,
         std::shared_ptr<PersistenceManager> persistenceManager, std::weak_ptr<SyncTaskDelegate> syncTaskDelegate,
         std::shared_ptr<FileContentHashProviding> fileContentHashProvider);

    bool didStart() const override { return didStart_; }
    ItemIdentifier remoteIdentifier() const override { return downloadQueueItem_->remoteIdentifier(); }
    URL localURL() const override { return downloadQueueItem_->localURL(); }
    bool isAtLocalURL(const URL& url) const override { return downloadQueueItem_->isAtLocalURL(url); }
    void perform() override;
    /// Stops the running step (hashing, comparing or the ranged request); the
    /// task then reports `canceled`.
    void cancel() override;
    /// After a success that wrote the whole file from its first byte on.
    std::shared_ptr<const FileContentHashTree> writtenContentHashTree() const override;
    /// After a success: the temporary holding the new content.
    std::shared_ptr<DownloadTemporary> builtFile() const override;

    class SubTask;

    struct PrivateTag {};
    PartialDownloadTask(PrivateTag, std::shared_ptr<DownloadQueueItem> downloadQueueItem,
                        std::shared_ptr<LocalFileContainer> localFileContainer, ChunkSizeBlockInfo blockInfo,
                        std::weak_ptr<DownloadTaskDelegate> delegate, URL rootDirectoryURL,
                        std::shared_ptr<SyncAPICommunicator> syncAPICommunicator,
                        std::shared_ptr<PersistenceManager> persistenceManager,
                        std::weak_ptr<SyncTaskDelegate> syncTaskDelegate,
                        std::shared_ptr<FileContentHashProviding> fileContentHashProvider);

private:
    /// The stored tree of the file as `onDisk` shows it, when every node of
    /// it is stored.
    std::shared_ptr<const FileContentHashTree> storedTree(const LocalItem& onDisk) const;
    /// On the main thread, once the container has its content hash: asks
    /// which blocks differ.
    void compareBlocks();
    void triggerDownload(std::vector<std::uint64_t> blockNumbers);
    void finish(DownloadTaskDelegate::TaskResult result);

    const std::shared_ptr<DownloadQueueItem> downloadQueueItem_;
    const std::shared_ptr<LocalFileContainer> localFileContainer_;
    const ChunkSizeBlockInfo blockInfo_;
    const std::weak_ptr<DownloadTaskDelegate> delegate_;
    const URL rootDirectoryURL_;
    const std::shared_ptr<SyncAPICommunicator> syncAPICommunicator_;
    const std::shared_ptr<PersistenceManager> persistenceManager_;
    const std::weak_ptr<SyncTaskDelegate> syncTaskDelegate_;
    const std::shared_ptr<FileContentHashProviding> fileContentHashProvider_;
    std::atomic<bool> didStart_{false};
    std::atomic<bool> reported_{false};
    RequestSlot currentRequest_;
    // On the main thread: the tree of the file before the writes, when known.
    std::shared_ptr<const FileContentHashTree> treeBefore_;
    mutable std::mutex writtenTreeMutex_;
    std::shared_ptr<const FileContentHashTree> writtenTree_;
    std::shared_ptr<DownloadTemporary> built_;
};

} // namespace korvana::sync
