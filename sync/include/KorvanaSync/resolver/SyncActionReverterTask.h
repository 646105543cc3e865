#pragma once

#include <KorvanaSync/core/SyncResolverError.h>
#include <KorvanaSync/resolver/SyncUpdateAction.h>

#include <KorvanaCommon/Cancelable.h>
#include <KorvanaCommon/Result.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>

namespace korvana::sync {

class CachedRemoteNamesFetcher;
class Downloader;
class LocalPersistableContainer;
class PersistenceManager;
class SelectiveSyncHandlerInternal;
class SyncAPIItemWithHash;

/// Undoes the local changes of one item that the server will not accept (its
/// remote parent is not writable), one action after the other, from the
/// server's record: new local content is replaced by a fresh download (only
/// queued), the size and the modification time are set back, a moved item
/// goes back to the server's path and a renamed one gets the server's name
/// (a subscription follows a directory). The local record is stored after
/// each change on disk; the server is not touched.
///
/// A server path that cannot become a local path below the root is never
/// applied: the item is recorded as unsupported and the run fails without
/// touching the disk.
///
/// Every action finishes synchronously, so the completion runs before
/// `perform` returns. `cancel()` (any thread) stops before the next action.
class SyncActionReverterTask final : public common::Cancelable {
public:
    using URL = std::filesystem::path;
    using Completion = std::function<void(common::Result<void, SyncResolverError>)>;

    SyncActionReverterTask(std::shared_ptr<LocalPersistableContainer> localPersistableContainer,
                           std::shared_ptr<const SyncAPIItemWithHash> apiItem, URL rootDirectoryURL,
                           std::shared_ptr<Downloader> downloader,
                           std::shared_ptr<PersistenceManager> persistenceManager,
                           std::shared_ptr<SelectiveSyncHandlerInternal> selectiveSyncHandler);
    ~SyncActionReverterTask() override;

    /// Applies `syncActions` in order; the first failure ends the run. The
    /// completion runs exactly once.
    void perform(const SyncUpdateActions& syncActions, const Completion& completionHandler);
    void cancel() override;

private:
    /// Success says whether the local record is to be stored now.
    common::Result<bool, SyncResolverError> applyLocally(SyncUpdateAction action);
    common::Result<void, SyncResolverError> moveBack();
    common::Result<void, SyncResolverError> renameBack();

    const std::shared_ptr<LocalPersistableContainer> localPersistableContainer_;
    const std::shared_ptr<const SyncAPIItemWithHash> apiItem_;
    const URL rootDirectoryURL_;
    const std::shared_ptr<Downloader> downloader_;
    const std::shared_ptr<PersistenceManager> persistenceManager_;
    const std::shared_ptr<SelectiveSyncHandlerInternal> selectiveSyncHandler_;
    const std::unique_ptr<CachedRemoteNamesFetcher> remoteNamesFetcher_;
    std::atomic<bool> isCanceled_{false};
};

} // namespace korvana::sync
