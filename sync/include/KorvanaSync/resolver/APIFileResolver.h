#pragma once

#include <KorvanaSync/core/SyncContext.h>
#include <KorvanaSync/core/SyncDependencies.h>
#include <KorvanaSync/core/SyncResolverError.h>
#include <KorvanaSync/persistence/PersistenceBatch.h>
#include <KorvanaSync/resolver/APIItemResolver.h>
#include <KorvanaSync/resolver/APIItemResolverDependencies.h>
#include <KorvanaSync/resolver/ConflictCopySituation.h>
#include <KorvanaSync/resolver/SyncUpdateAction.h>
#include <KorvanaSync/transfers/PendingTransfer.h>

#include <KorvanaCommon/Cancelable.h>
#include <KorvanaCommon/Result.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

namespace korvana::platform {
class DispatchQueue;
}

namespace korvana::sync {

class LocalFileContainer;
class LocalItem;
class LocalItemIgnoreDecider;
class RemoteFileContainer;
class SelectiveSyncHandlerInternal;
class SyncStatusDelegate;
class SyncTaskDelegate;

/// Decides what sync does with one listed remote file for one loop, from the
/// listed item, the file's stored local and remote records (read once, when
/// the resolver is made) and the disk:
///
/// - a missing parent folder, a request in flight for the file, or a file
///   the user may not sync (not readable, not writable, or outside the
///   selective-sync choice with nothing on disk) ends the resolution at once
///   (the last one recorded as a non-readable item);
/// - no records: the file on disk is adopted (both records stored, then the
///   choice below), else the server's version is queued for download;
/// - only the remote record: the local record is rebuilt from disk, else the
///   file is downloaded again;
/// - only the local record: it is linked to a new remote record;
/// - both, the local one marked for deletion: the file is deleted on the
///   server;
/// - both: a pending transfer is queued again; otherwise the three views are
///   compared (a listed item that differs from the stored record is fetched
///   again, once), and the file gets a conflict copy when both contents
///   changed, is marked synced when nothing differs, or the changes go to
///   the local action task, the remote action task or, when the server does
///   not let the user write into the file's folder, the reverter.
///
/// When both contents changed the server's version keeps the name and the
/// local content survives as a conflict copy queued for upload, in every
/// loop, so that a local edit that has not reached the server is never
/// overwritten (unless the folder is read-only or the file ignored).
///
/// Transfers are only queued, never waited for. `resolve` completes exactly
/// once, on the thread where the last step ended. `cancel()` may come from
/// any thread: it cancels the file's download and the running action task,
/// and the resolution ends with `canceled` at its next step.
class APIFileResolver final : public APIItemResolver<void>, public std::enable_shared_from_this<APIFileResolver> {
    struct PrivateTag {};

public:
    using URL = std::filesystem::path;

    /// Reads the stored remote record of the listed item and the local record
    /// linked to it (or, without one, the record of the file now at the local
    /// URL). Fails with the store's error, or with `unexpectedSituation` for a
    /// local URL that is not strictly below the root or whose name cannot be
    /// a local name.
    static common::Result<std::shared_ptr<APIFileResolver>, SyncResolverError> make(
        const APIItemResolverDependencies& fromAPI, std::shared_ptr<LocalItemIgnoreDecider> localItemIgnoreDecider,
        SyncDependencies syncDependencies, std::shared_ptr<SelectiveSyncHandlerInternal> selectiveSyncHandler,
        SyncContext syncContext, std::weak_ptr<SyncTaskDelegate> syncTaskDelegate,
        std::weak_ptr<SyncStatusDelegate> syncStatusDelegate);

    APIFileResolver(PrivateTag, const APIItemResolverDependencies& fromAPI,
                    std::shared_ptr<LocalItemIgnoreDecider> localItemIgnoreDecider, SyncDependencies syncDependencies,
                    std::shared_ptr<SelectiveSyncHandlerInternal> selectiveSyncHandler, SyncContext syncContext,
                    std::weak_ptr<SyncTaskDelegate> syncTaskDelegate,
                    std::weak_ptr<SyncStatusDelegate> syncStatusDelegate);
    ~APIFileResolver() override;

    void resolve(std::shared_ptr<const SyncAPIItemWithHash> apiItem, Completion completion) override;
    void cancel() override;

    /// A file found on disk without records up to this size is read and
    /// adopted on the resolving thread, inside the write transaction open
    /// there; a larger one on the resolver's own queue, in one of its own.
    static constexpr std::int64_t adoptedAtOnceBytes = 256 * 1024;

private:
    using Step = common::Result<void, SyncResolverError>;
    using FileContainer = std::shared_ptr<LocalFileContainer>;
    using RemoteContainer = std::shared_ptr<RemoteFileContainer>;
    using APIItem = std::shared_ptr<const SyncAPIItemWithHash>;

    // The record situations. A failing step returns its error without
    // calling the completion; the caller reports it.
    /// `isOnDisk`: whether a file was found at the local URL when the
    /// resolution looked; `isIncluded`: whether the selective sync had the
    /// listed file synced when it was asked just before.
    void takeAction(const APIItem& apiItem, bool isOnDisk, bool isIncluded, const Completion& completion);
    Step handleAlreadyExistingItems(const APIItem& apiItem, const Completion& completion);
    /// Stores the found file's content tree, its record and its link to the
    /// listed item, then makes the choice for the pair; `answerOnMain` when
    /// called off the main queue.
    void adoptFoundFile(const APIItem& apiItem, const FileContainer& local, const Completion& completion,
                        bool answerOnMain);
    Step downloadItem(const APIItem& apiItem, bool isIncluded, const Completion& completion);
    void recreateLocalRecord(const APIItem& apiItem, const RemoteContainer& remote, const Completion& completion);
    Step linkToNewRemoteRecord(const APIItem& apiItem, const FileContainer& local, const Completion& completion);
    common::Result<PendingTransfer, SyncResolverError> pendingTransferFromItemError(
        const ItemIdentifier& forLocalIdentifier) const;

    // The choice for a linked pair.
    Step performActionsAndPersistExistingContainers(const APIItem& apiItem, const FileContainer& local,
                                                    const RemoteContainer& remote,
                                                    const ConflictCopySpecialCase& conflictCopySpecialCase,
                                                    const Completion& completion);
    /// Gives the stored record the server's content, name and place where
    /// they are the local file's own (stored and persisted).
    Step takeOwnChangesFromServer(const SyncAPIItemWithHash& apiItem, const FileContainer& local,
                                  const RemoteContainer& remote);
    void chooseActionForApplyingLocally(const SyncUpdateActions& actions, const APIItem& apiItem,
                                        const FileContainer& local, const RemoteContainer& remote,
                                        const Completion& completion);
    Step chooseActionForApplyingRemotely(const SyncUpdateActions& actions, const APIItem& apiItem,
                                         const FileContainer& local, const RemoteContainer& remote,
                                         const Completion& completion);
    Step triggerDownloadAndPersist(const APIItem& apiItem);
    void triggerUploadAndPersist(const FileContainer& local);
    void updateItemSyncStatusToSynced(const LocalItem& localItem);
    /// Whether the server lets the user write into the listed item's folder.
    common::Result<bool, SyncResolverError> isParentWritable(const APIItem& apiItem,
                                                            const RemoteContainer& remote) const;

    /// Keeps the started task for `cancel()`; a cancel that came first
    /// reaches it at once.
    void setCurrentTask(std::shared_ptr<common::Cancelable> task);

    const URL localURL_;
    const URL rootDirectoryURL_;
    /// Shared by the files of a listed level; null when resolved alone.
    const std::shared_ptr<ListedFolderWalks> folderWalks_;
    const SyncContext context_;
    const SyncDependencies syncDependencies_;
    const std::shared_ptr<SelectiveSyncHandlerInternal> selectiveSyncHandler_;
    const std::shared_ptr<LocalItemIgnoreDecider> localItemIgnoreDecider_;
    const std::weak_ptr<SyncTaskDelegate> syncTaskDelegate_;
    const std::weak_ptr<SyncStatusDelegate> syncStatusDelegate_;
    /// The queue of the resolutions that go on off the caller's thread,
    /// made when the first of them needs it: most resolutions end on the
    /// caller's thread and never use one.
    std::shared_ptr<platform::DispatchQueue> processingQueue();
    std::shared_ptr<platform::DispatchQueue> processingQueue_;

    /// What `make` found at the local URL, when it looked; taken by `resolve`.
    std::optional<std::optional<ItemIdentifier>> identifierFoundByMake_;
    /// Where the level's batch stood when `make` found in the level's
    /// records that the file has no non-readable item record: as long as
    /// the batch has changed nothing since, there is none to remove.
    std::optional<BatchMark> noNonReadableItemAt_;
    std::atomic<bool> apiItemWasRefreshed_{false};
    std::atomic<bool> isCanceled_{false};
    // The records and the running task; `cancel()` reads them from any thread.
    mutable std::mutex mutex_;
    FileContainer localFile_;
    RemoteContainer remoteFile_;
    std::shared_ptr<common::Cancelable> currentTask_;
};

} // namespace korvana::sync
