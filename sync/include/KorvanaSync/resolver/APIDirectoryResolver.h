#pragma once

#include <KorvanaSync/core/SyncDependencies.h>
#include <KorvanaSync/core/SyncResolverError.h>
#include <KorvanaSync/resolver/APIItemResolver.h>
#include <KorvanaSync/resolver/APIItemResolverDependencies.h>
#include <KorvanaSync/resolver/SyncUpdateAction.h>

#include <KorvanaCommon/Cancelable.h>
#include <KorvanaCommon/Result.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>

namespace korvana::platform {
class DispatchQueue;
}

namespace korvana::sync {

class LocalDirectoryContainer;
class LocalItemIgnoreDecider;
class RemoteDirectoryContainer;
class SelectiveSyncHandlerInternal;
class SyncStatusDelegate;
template <class Result>
class OnceCompletion;

/// Decides, for one directory of a remote listing, what sync does with it and
/// whether its children are listed next. It compares the listed item, the
/// stored local and remote records (read once, when the resolver is made)
/// and the disk, then creates the directory locally, links or relinks the
/// records, records the directory as not synchronised, hands the differences
/// to the local, remote or revert task, deletes it on the server, or stops.
///
/// The server's path and name become a local path only after they were
/// checked: a name that cannot be one path component, a place that is not
/// below the sync root, or a place reached through (or being) a symbolic link
/// is never acted on. Such a directory is recorded as an unsupported item,
/// so that its parent's directory hash still matches the server's, and its
/// children are not listed; nothing on disk changes.
///
/// One resolver serves one directory for one loop: `resolve` is called once
/// and its completion runs exactly once, inline for the outcomes decided at
/// once, else on the queue of the step that finished (the communicator, the
/// action task, or the main queue after a local record was rebuilt).
/// `cancel()` may come from any thread: it cancels the action task running
/// now, or the one about to start.
class KvAPIDirectoryResolver final : public APIItemResolver<DirectoryBrowseAction>,
                                     public std::enable_shared_from_this<KvAPIDirectoryResolver> {
    struct PrivateTag {};

public:
    using URL = std::filesystem::path;

    /// Reads the directory's stored records: the remote record of the listed
    /// item, then the local record linked to it, else the one of whatever is
    /// at the local URL. A failing read fails.
    static common::Result<std::shared_ptr<KvAPIDirectoryResolver>, SyncResolverError> make(
        const APIItemResolverDependencies& fromAPI, std::weak_ptr<SyncStatusDelegate> syncStatusDelegate,
        SyncDependencies syncDependencies, std::shared_ptr<SelectiveSyncHandlerInternal> selectiveSyncHandler,
        std::shared_ptr<LocalItemIgnoreDecider> localItemIgnoreDecider);

    KvAPIDirectoryResolver(PrivateTag, const APIItemResolverDependencies& fromAPI,
                           std::weak_ptr<SyncStatusDelegate> syncStatusDelegate, SyncDependencies syncDependencies,
                           std::shared_ptr<SelectiveSyncHandlerInternal> selectiveSyncHandler,
                           std::shared_ptr<LocalItemIgnoreDecider> localItemIgnoreDecider);
    ~KvAPIDirectoryResolver() override;

    void resolve(std::shared_ptr<const SyncAPIItemWithHash> apiItem, Completion completion) override;
    void cancel() override;

    /// A directory that is not writable is left out of sync when the host
    /// says it lies outside the user's own area. Without a status delegate
    /// nothing is left out by this rule.
    bool shouldReadOnlyItemBeExcluded(const SyncAPIItem& apiItem) const;

private:
    using DirectoryResult = common::Result<DirectoryBrowseAction, SyncResolverError>;

    common::Result<void, SyncResolverError> loadStoredRecords(const SyncAPIItem& apiItem);
    /// Whether the server's name and the local place may be acted on; a
    /// refused directory is recorded as unsupported.
    bool isAcceptedLocalPlace(const SyncAPIItemWithHash& apiItem);
    void takeAction(const std::shared_ptr<const SyncAPIItemWithHash>& apiItem);
    void takeActionForLocalWithoutRemoteItem(const std::shared_ptr<const SyncAPIItemWithHash>& apiItem);
    common::Result<void, SyncResolverError> takeActionForRemoteWithoutLocalItem(
        const std::shared_ptr<const SyncAPIItemWithHash>& apiItem);
    common::Result<void, SyncResolverError> performActionsAndPersistExistingContainers(
        const std::shared_ptr<const SyncAPIItemWithHash>& apiItem);
    void chooseActionForApplyingLocally(const SyncUpdateActions& syncActions,
                                        DirectoryBrowseAction directoryBrowseAction,
                                        const std::shared_ptr<const SyncAPIItemWithHash>& apiItem);
    common::Result<void, SyncResolverError> chooseActionForApplyingRemotely(
        const SyncUpdateActions& syncActions, DirectoryBrowseAction directoryBrowseAction,
        const std::shared_ptr<const SyncAPIItemWithHash>& apiItem);
    common::Result<void, SyncResolverError> createLocalDirectoryAndComplete(const SyncAPIItemWithHash& apiItem);
    /// Links the local record to a remote record carrying the listed hashes
    /// and stores both.
    void linkAndComplete(const SyncAPIItemWithHash& apiItem);
    /// Logs an error of a step and completes with it.
    void failResolution(const SyncAPIItem& apiItem, const SyncResolverError& error);

    /// Makes `task` the one `cancel()` reaches (cancelling it at once when a
    /// cancel came first), then runs `perform`; the task's outcome completes
    /// the resolver with `browseAction` or the failure.
    template <class Task, class Perform>
    void runTask(std::shared_ptr<Task> task, DirectoryBrowseAction browseAction, Perform perform);
    void complete(DirectoryResult result);

    const URL localURL_;
    const URL rootDirectoryURL_;
    const std::weak_ptr<SyncStatusDelegate> syncStatusDelegate_;
    const SyncDependencies syncDependencies_;
    const std::shared_ptr<SelectiveSyncHandlerInternal> selectiveSyncHandler_;
    const std::shared_ptr<LocalItemIgnoreDecider> localItemIgnoreDecider_;

    // Touched by one step of the resolution at a time; each step hands over
    // to the next through a queue or a completion.
    std::shared_ptr<LocalDirectoryContainer> localDirectory_;
    std::shared_ptr<RemoteDirectoryContainer> remoteDirectory_;
    std::shared_ptr<platform::DispatchQueue> processingQueue_;
    std::shared_ptr<OnceCompletion<DirectoryResult>> completion_;
    std::atomic<bool> apiItemWasRefreshed_{false};

    std::atomic<bool> isCanceled_{false};
    std::mutex currentTaskMutex_;
    std::shared_ptr<common::Cancelable> currentTask_;
};

} // namespace korvana::sync
