#pragma once

#include <KorvanaSync/core/SyncDependencies.h>
#include <KorvanaSync/core/SyncResolverError.h>
#include <KorvanaSync/local/LocalItem.h>
#include <KorvanaSync/persistence/RemoteItem.h>
#include <KorvanaSync/remote/SyncAPICommunicator.h>
#include <KorvanaSync/transfers/UploadPriority.h>

#include <KorvanaCommon/Result.h>
#include <KorvanaPlatform/DispatchQueue.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace korvana::sync {

class HashUpdaterScheduling;
class LocalDirectoryContainer;
class LocalFileContainer;
class LocalPersistableContainer;
class NameHashUpdating;

/// Carries out the listener's requests: refuses work while remote calls are
/// switched off, finds the remote parent of a moved item, cancels transfers a
/// deletion makes pointless, calls the engine-side communicator or the upload
/// manager, and after an upload or a deletion brings the database up to date
/// and starts the hash updates of the remote item concerned.
///
/// Completions come exactly once. Those of the deletion come on the main
/// queue; the others come where the engine-side communicator or the upload
/// manager calls back (the request queue moves to the main queue itself).
class LocalChangesListenerAPICommunicator : public std::enable_shared_from_this<LocalChangesListenerAPICommunicator> {
public:
    using URL = std::filesystem::path;
    using Completion = std::function<void(common::Result<void, SyncResolverError>)>;
    using MetadataCompletion =
        std::function<void(common::Result<SyncAPICommunicator::ItemWithHashPointer, SyncResolverError>)>;

    /// "Should not call the api as it is not ready".
    static const std::string& apiNotReadyMessage();

    /// `nameHashUpdater` may be null: the name hash refresh is then skipped
    /// and only the hash updater scheduler is asked.
    LocalChangesListenerAPICommunicator(const SyncDependencies& syncDependencies,
                                        std::shared_ptr<HashUpdaterScheduling> hashUpdaterScheduler,
                                        URL rootDirectoryURL,
                                        std::shared_ptr<NameHashUpdating> nameHashUpdater = nullptr);

    bool canCallAPI() const noexcept { return canCallAPI_.load(); }
    void setCanCallAPI(bool value) noexcept { canCallAPI_.store(value); }

    bool hasOngoingRequest(const ItemIdentifier& forIdentifier) const;

    /// While remote calls are off it starts nothing and completes with
    /// `apiNotReady`, like every other operation.
    void performFileUpload(std::shared_ptr<LocalFileContainer> container, UploadPriority priority,
                           Completion completionHandler);
    void performAddDirectory(std::shared_ptr<LocalDirectoryContainer> container, Completion completionHandler);
    void performMoveItem(std::shared_ptr<LocalPersistableContainer> container, const RemoteItem& remoteItem,
                         const URL& oldURL, Completion completionHandler);
    void performRenameItem(std::shared_ptr<LocalPersistableContainer> container, const RemoteItem& remoteItem,
                           const std::string& oldName, Completion completionHandler);
    void performDeleteRemoteItem(const LocalItem& localItem, Completion completionHandler);
    /// The server's item at a path relative to the sync root ("/a/b.txt").
    void performMetadataForRemoteItem(const std::string& rootRelativePath, MetadataCompletion completionHandler);

private:
    /// Whether the identifier of a deleted item now names a new item (its
    /// inode number was handed on), whose upload must go on.
    bool isTakenByAnotherItem(const LocalItem& deleted) const;
    void deleteAndComplete(const LocalItem& item, Completion completionHandler);
    void triggerHashesUpdaters(const ItemIdentifier& forRemoteIdentifier);

    const std::shared_ptr<SyncAPICommunicatorWithLocalItems> syncAPICommunicator_;
    const std::shared_ptr<PersistenceManager> persistenceManager_;
    const std::shared_ptr<Uploader> uploadManager_;
    const std::shared_ptr<Downloader> downloadManager_;
    const std::shared_ptr<HashUpdaterScheduling> hashUpdaterScheduler_;
    const std::shared_ptr<NameHashUpdating> nameHashUpdater_;
    const std::shared_ptr<platform::DispatchQueue> processingQueue_;
    const URL rootDirectoryURL_;
    std::atomic<bool> canCallAPI_{true};
};

} // namespace korvana::sync
