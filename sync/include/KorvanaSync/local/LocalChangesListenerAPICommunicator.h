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
#include <optional>
#include <string>

namespace korvana::sync {

class HashUpdaterScheduling;
class LocalDirectoryContainer;
class LocalFileContainer;
class LocalPersistableContainer;
class NameHashUpdating;
class SyncAPICommunicatorWithLocalItems;

/// Carries out the listener's requests: refuses work while remote calls are
/// switched off, finds the remote parent of a moved item, cancels transfers a
/// deletion makes pointless, calls the engine-side communicator or the upload
/// manager, and after an upload or a deletion brings the database up to date
/// and starts the hash updates of the remote item concerned.
///
/// Completions come exactly once. Those of the deletion come on the main
/// queue; the others come where the engine-side communicator or the upload
/// manager calls back (the request queue moves to the main queue itself).
/// An item registered as having a request in flight while the local-changes
/// listener brings one change to the server in several requests, so that the
/// sync loop leaves it alone meanwhile. The registration ends when the hold
/// is released or destroyed, unless a move or rename took it over first: it
/// then ends with that request. A change sent as a rename and then a move
/// keeps the registration across both: the rename runs under the hold and
/// the move takes it over. Any thread.
class ItemHold {
public:
    /// How a request runs under the hold.
    enum class Use {
        /// The hold is gone (taken over or released): the request is admitted on its own.
        none,
        /// The registration ends with the request.
        takesOver,
        /// The registration outlives the request's success, for the request after it.
        runsUnder,
    };

    ItemHold(std::weak_ptr<SyncAPICommunicatorWithLocalItems> communicator, ItemIdentifier localIdentifier,
             std::optional<ItemIdentifier> remoteIdentifier);
    ~ItemHold();
    ItemHold(const ItemHold&) = delete;
    ItemHold& operator=(const ItemHold&) = delete;

    const std::optional<ItemIdentifier>& remoteIdentifier() const noexcept { return remoteIdentifier_; }
    /// The next request to use the hold runs under it (`Use::runsUnder`)
    /// instead of taking it over.
    void spanNextRequest();
    /// The use of the request that asks now: `takesOver` once; before it
    /// `runsUnder` for each request spanned.
    Use use();
    /// After a request that ran under the hold failed: its failure settled
    /// the registration, which the hold no longer owns.
    void relinquish() noexcept;
    void release();

private:
    const std::weak_ptr<SyncAPICommunicatorWithLocalItems> communicator_;
    const ItemIdentifier localIdentifier_;
    const std::optional<ItemIdentifier> remoteIdentifier_;
    std::atomic<bool> held_{true};
    std::atomic<int> spannedRequests_{0};
};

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
    /// Holds the item with its remote item (see `ItemHold`), or the local
    /// item alone when it has none yet; null when a request for it runs
    /// already, or without an engine-side communicator.
    std::shared_ptr<ItemHold> holdItem(const LocalItem& localItem,
                                       const std::optional<ItemIdentifier>& remoteIdentifier);

    /// While remote calls are off it starts nothing and completes with
    /// `apiNotReady`, like every other operation.
    void performFileUpload(std::shared_ptr<LocalFileContainer> container, UploadPriority priority,
                           Completion completionHandler);
    void performAddDirectory(std::shared_ptr<LocalDirectoryContainer> container, Completion completionHandler);
    /// With a `hold` on the item and its remote item, the request takes the
    /// hold's registration over.
    void performMoveItem(std::shared_ptr<LocalPersistableContainer> container, const RemoteItem& remoteItem,
                         const URL& oldURL, Completion completionHandler, const std::shared_ptr<ItemHold>& hold = nullptr);
    void performRenameItem(std::shared_ptr<LocalPersistableContainer> container, const RemoteItem& remoteItem,
                           const std::string& oldName, Completion completionHandler,
                           const std::shared_ptr<ItemHold>& hold = nullptr);
    void performDeleteRemoteItem(const LocalItem& localItem, Completion completionHandler);
    /// Stops the upload queued or running under the local identifier.
    void cancelUpload(const ItemIdentifier& localIdentifier);
    /// Whether an upload of the local item is queued or running, whoever asked for it.
    bool isUploading(const ItemIdentifier& localIdentifier) const;
    /// The server's item at a path relative to the sync root ("/a/b.txt").
    void performMetadataForRemoteItem(const std::string& rootRelativePath, MetadataCompletion completionHandler);

private:
    /// A move (with a destination) or rename of a held item.
    void sendHeld(ItemHold::Use use, const std::shared_ptr<ItemHold>& hold,
                  std::shared_ptr<LocalPersistableContainer> container, const RemoteItem& remoteItem,
                  const std::optional<ItemIdentifier>& destinationRemoteIdentifier, const URL& oldURL,
                  const std::string& oldName, Completion completionHandler);
    /// Whether the identifier of a deleted item now names a new item (its
    /// inode number was handed on), whose upload must go on.
    bool isTakenByAnotherItem(const LocalItem& deleted) const;
    void deleteAndComplete(const LocalItem& item, Completion completionHandler);
    /// Deletes the row of an item whose removal ended.
    common::Result<void, SyncResolverError> forgetDeletedItem(const LocalItem& item, bool cascadeToRemoteItem);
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
