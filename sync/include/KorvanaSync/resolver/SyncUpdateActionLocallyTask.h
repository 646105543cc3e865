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
class RemotePersistableContainer;
class SelectiveSyncHandlerInternal;
class SyncAPICommunicatorWithLocalItems;
class SyncAPIItemWithHash;
class SyncStatusDelegate;

/// Applies the server's changes of one item to the local disk, one action
/// after the other: new content is queued for download (not waited for), the
/// file is truncated, gets the server's modification time, or is moved or
/// renamed to the server's path and name (a name taken on disk or among the
/// server's siblings gives a conflict name, and the host hears of it). After
/// each change on disk the stored remote record mirrors the local one and
/// both are stored. The parent directory keeps its modification time.
///
/// A server path or name that cannot become a local path below the root is
/// never applied: the item is recorded as unsupported and the run fails
/// without touching the disk.
///
/// No queue of its own: each step runs on the thread that finished the
/// previous one. Used once; `cancel()` (any thread) makes the next step fail
/// with `canceled`, a running step is not interrupted.
class SyncUpdateActionLocallyTask final : public common::Cancelable,
                                          public std::enable_shared_from_this<SyncUpdateActionLocallyTask> {
    struct PrivateTag {};

public:
    using URL = std::filesystem::path;
    using Completion = std::function<void(common::Result<void, SyncResolverError>)>;

    struct Collaborators {
        std::shared_ptr<Downloader> downloader;
        std::shared_ptr<PersistenceManager> persistenceManager;
        std::shared_ptr<SelectiveSyncHandlerInternal> selectiveSyncHandler;
        std::shared_ptr<SyncAPICommunicatorWithLocalItems> syncAPICommunicator;
        std::weak_ptr<SyncStatusDelegate> syncStatusDelegate;
    };

    static std::shared_ptr<SyncUpdateActionLocallyTask> make(
        std::shared_ptr<LocalPersistableContainer> localPersistableContainer,
        std::shared_ptr<RemotePersistableContainer> remotePersistableContainer,
        std::shared_ptr<const SyncAPIItemWithHash> apiItem, URL localURL, URL rootDirectoryURL,
        Collaborators collaborators);

    SyncUpdateActionLocallyTask(PrivateTag, std::shared_ptr<LocalPersistableContainer> localPersistableContainer,
                                std::shared_ptr<RemotePersistableContainer> remotePersistableContainer,
                                std::shared_ptr<const SyncAPIItemWithHash> apiItem, URL localURL,
                                URL rootDirectoryURL, Collaborators collaborators);
    ~SyncUpdateActionLocallyTask() override;

    /// Applies `syncActions` in order; the first failure ends the run. The
    /// completion runs exactly once.
    void perform(SyncUpdateActions syncActions, Completion completionHandler);
    void cancel() override;

private:
    /// Success says whether the records are to be stored now.
    common::Result<bool, SyncResolverError> applyLocally(SyncUpdateAction action);
    common::Result<void, SyncResolverError> moveOrRename(SyncUpdateAction action);

    const std::shared_ptr<LocalPersistableContainer> localPersistableContainer_;
    const std::shared_ptr<RemotePersistableContainer> remotePersistableContainer_;
    const std::shared_ptr<const SyncAPIItemWithHash> apiItem_;
    const URL localURL_;
    const URL rootDirectoryURL_;
    const Collaborators collaborators_;
    const std::unique_ptr<CachedRemoteNamesFetcher> remoteNamesFetcher_;
    std::atomic<bool> isCanceled_{false};
};

} // namespace korvana::sync
