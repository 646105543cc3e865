#pragma once

#include <KorvanaSync/core/SyncDependencies.h>
#include <KorvanaSync/core/SyncError.h>
#include <KorvanaSync/core/SyncResolverError.h>
#include <KorvanaSync/local/LocalChangesListenerInternal.h>
#include <KorvanaSync/local/LocalChangesListenerRequest.h>
#include <KorvanaSync/local/LocalItem.h>
#include <KorvanaSync/persistence/RemoteItem.h>

#include <KorvanaCommon/Result.h>
#include <KorvanaPlatform/Clock.h>
#include <KorvanaPlatform/DispatchQueue.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korvana::sync {

class FileContentHashScheduling;
class HashUpdaterScheduling;
class ItemHold;
class LocalChangesChecker;
class LocalChangesListenerAPICommunicator;
class LocalChangesListenerRequestQueueProtocol;
class LocalDirectoryContainer;
class LocalFileContainer;
class LocalItemIgnoreDecider;
class LocalPersistableContainer;
class NameHashUpdating;
class SelectiveSyncHandlerInternal;
class SyncStatusDelegate;
class SyncTaskDelegate;
struct RenameItemContainer;

/// The engine's sink for file-system events in the sync folder.
///
/// Each event is gated on the caller's thread (tear-down, the ignore decider,
/// unsupported kinds of item); its work then runs in arrival order on the
/// listener's serial queue, which targets the shared "Local item" queue: the
/// item is recorded in the sync database, stale directory hashes are dropped,
/// hash work is scheduled and the remote operation the change needs is queued
/// on the request queue (on the main queue). After each event a pass of the
/// local changes checker is asked for.
///
/// No failure leaves the listener: each ends in a log line, an entry of the
/// sync error gatherer or a failed request completion. Symbolic links, pipes,
/// sockets and device nodes are never recorded or opened: their events report
/// the status `ignored` for the URL.
class LocalChangesListenerImplementation final : public LocalChangesListenerInternal,
                                                 public std::enable_shared_from_this<LocalChangesListenerImplementation> {
    struct PrivateTag {};

public:
    using Duration = platform::Clock::Duration;
    using Completion = std::function<void(common::Result<void, SyncResolverError>)>;

    struct Collaborators {
        std::shared_ptr<SelectiveSyncHandlerInternal> selectiveSyncHandler;
        SyncDependencies syncDependencies;
        std::weak_ptr<SyncTaskDelegate> syncTaskDelegate;
        std::shared_ptr<HashUpdaterScheduling> hashUpdaterScheduler;
        std::shared_ptr<LocalChangesChecker> localChangesChecker;
        std::shared_ptr<LocalItemIgnoreDecider> localItemIgnoreDecider;
        std::shared_ptr<FileContentHashScheduling> fileContentHashProviderScheduler;
        /// None: the listener makes its own (`apiRequestDelay`, 300 waiting, 5 in flight).
        std::shared_ptr<LocalChangesListenerRequestQueueProtocol> requestQueue;
        /// The clock of the delays; none: the system clock.
        std::shared_ptr<platform::Clock> clock;
        /// The name hash refresh after uploads and deletions; may be none.
        std::shared_ptr<NameHashUpdating> nameHashUpdater;
    };

    /// The engine passes 0.1 s and 2.0 s.
    static std::shared_ptr<LocalChangesListenerImplementation> create(Duration apiRequestDelay,
                                                                      Duration createDirectoryRequestDelay,
                                                                      std::filesystem::path rootDirectoryURL,
                                                                      Collaborators collaborators);

    LocalChangesListenerImplementation(PrivateTag, Duration apiRequestDelay, Duration createDirectoryRequestDelay,
                                       std::filesystem::path rootDirectoryURL, Collaborators collaborators);

    // LocalChangesListener
    void fileAddedOrUpdated(const URL& at) override;
    void fileMovedOrRenamed(const URL& oldURL, const URL& newURL) override;
    void fileReplaced(const URL& oldURL, const URL& newURL) override;
    void directoryAdded(const URL& at) override;
    void directoryMovedOrRenamed(const URL& oldURL, const URL& newURL) override;
    void directoryReplaced(const URL& oldURL, const URL& newURL) override;
    void itemDeleted(const URL& at) override;
    void itemPermissionChanged(const URL& at, bool isDirectory) override;
    void mustScanFileSystem() override;
    /// Stored items the check after lost events found deleted (deepest
    /// first): each goes to the server as a reported deletion would, unless
    /// it is back at its place by then. A row the check retired (its inode
    /// number taken by a new item) is deleted as it is.
    void deleteItemsFoundGone(std::vector<LocalItem> items);

    // LocalChangesListenerInternal
    void stopListeningForTearDown() override;
    void enableSync(bool enabled) override;

    /// Runs `block` on the main queue once every event submitted before this
    /// call has been worked through (and the requests it queued were handed to
    /// the request queue).
    void notifyWhenIdle(std::function<void()> block);

    const std::shared_ptr<LocalChangesListenerAPICommunicator>& apiCommunicator() const noexcept
    {
        return localChangesListenerAPICommunicator_;
    }
    const std::shared_ptr<LocalChangesListenerRequestQueueProtocol>& requestQueue() const noexcept
    {
        return requestQueue_;
    }

private:

    // Gate and submission.
    bool passesGate(const URL& url, std::string_view eventName, bool reportIgnored);
    void submit(std::function<void(LocalChangesListenerImplementation&)> work);

    // Adds and updates (files, directories).
    bool addOrUpdateFile(const URL& url);
    common::Result<bool, SyncResolverError> addOrUpdateFileSteps(const URL& url);
    /// The file's record as it is on disk now, written, and whether it
    /// changed since it was stored.
    struct RecordedFile {
        std::shared_ptr<LocalFileContainer> container;
        bool changed = true;
    };
    common::Result<RecordedFile, SyncResolverError> recordFile(const URL& url, const ItemIdentifier& identifier);
    void addDirectory(const URL& url);
    common::Result<void, SyncResolverError> addDirectorySteps(const URL& url);
    common::Result<void, SyncResolverError> finishDirectoryCreation(std::shared_ptr<LocalDirectoryContainer> container,
                                                                    const URL& url);
    void createDirectoryRequest(const URL& url, std::shared_ptr<LocalDirectoryContainer> container);

    // Request registry.
    void addRequest(LocalChangesListenerRequest request);
    bool hasRequest(const LocalChangesListenerRequest& request);
    Completion creationCompletion(const ItemIdentifier& identifier, const URL& url, bool isDirectory);

    // Shared helpers.
    common::Result<void, SyncResolverError> checkParentRequirements(const URL& childURL, const LocalItem& localItem);
    void updateModificationTimeFromFileSystemToDatabase(const URL& url);
    void removeAllErrors(const ItemIdentifier& identifier);
    /// Whether the folder at `url` can be listed; one that cannot shows the
    /// error of an item without permission until it can.
    bool isReadableFolder(const URL& url);
    void recordError(const SyncError& error, const ItemIdentifier& identifier);

    // Moves and renames.
    void renameFile(const URL& oldURL, const URL& newURL, bool isReplacing);
    common::Result<void, SyncResolverError> renameFileSteps(const URL& oldURL, const URL& newURL, bool isReplacing);
    void renameDirectory(const URL& oldURL, const URL& newURL, bool isReplacing);
    common::Result<void, SyncResolverError> renameDirectorySteps(const URL& oldURL, const URL& newURL,
                                                                 bool isReplacing);
    /// The first steps of a reported move or rename (`event` names it in the
    /// log): none when both places are the same; otherwise the moved item's
    /// identifier, with a row of another object that held it released and
    /// the item's errors cleared.
    common::Result<std::optional<ItemIdentifier>, SyncResolverError>
    movedItemIdentifier(const URL& oldURL, const URL& newURL, std::string_view event);
    common::Result<bool, SyncResolverError> checkForReadyOnlyParentAndRevert(LocalPersistableContainer& container,
                                                                             const URL& oldURL, const URL& newURL);
    /// The stored item that stood at `url` before a replace, when it is
    /// another object than `movedIdentifier` and of the moved item's kind.
    std::optional<LocalItem> replacedLocalItem(const URL& url, const ItemIdentifier& movedIdentifier,
                                               ItemType movedType);
    /// Whether a move to `newURL` is a replace: as reported, or because
    /// `replaced` stood there.
    static bool takesThePlaceOfAnotherItem(const std::optional<LocalItem>& replaced, const URL& newURL,
                                           bool isReplacing);

    // Rename and move requests.
    /// A `hold` on the moved item is passed on to the (first) request.
    void renameOrMoveFileRequest(const std::shared_ptr<LocalPersistableContainer>& container,
                                 const RemoteItem& remoteItem, const std::string& oldName, const URL& oldURL,
                                 const URL& newURL, std::shared_ptr<ItemHold> hold = nullptr);
    void renameAndThenMove(const std::shared_ptr<LocalPersistableContainer>& container, const RemoteItem& remoteItem,
                           const std::string& oldName, const URL& oldURL, Completion completion,
                           std::shared_ptr<ItemHold> hold);
    /// Holds an item that takes another's place with its remote item, from
    /// before it is stored there until its rename or move is sent: the sync
    /// loop would otherwise rename it on the server itself, where the replaced
    /// item still holds the name, and settle for a conflict name.
    std::shared_ptr<ItemHold> holdReplacingItem(const LocalItem& item);
    void renameOrMoveDirectoryRequest(const RenameItemContainer& renameItemContainer);
    Completion moveCompletion(const ItemIdentifier& identifier);

    // Deletions and replace conflicts.
    void deleteItem(const URL& url);
    common::Result<void, SyncResolverError> deleteItemSteps(const URL& url);
    /// Sends the removal of a stored item that is gone from disk.
    common::Result<void, SyncResolverError> deleteStoredItem(LocalItem item, const URL& url);
    /// Inode numbers are handed on as soon as they are freed: when the item
    /// stored under `identifier` is not the object now at `url`, its row lets
    /// go of the identifier and its removal is sent (unless already under
    /// way), so that the object at `url` is taken for the new item it is.
    common::Result<void, SyncResolverError> releaseReusedIdentifier(const URL& url, const ItemIdentifier& identifier);
    common::Result<void, SyncResolverError> sendDeleteRequest(LocalItem item, const URL& url);
    void deleteNonRecursiveItem(const LocalItem& item, const URL& url, bool isDeletionSource);
    Completion deleteCompletion(const URL& url);
    common::Result<void, SyncResolverError> deleteAndMoveItemOnConflict(const RenameItemContainer& renameItemContainer,
                                                                        ItemType itemType,
                                                                        std::optional<LocalItem> replacedItem);
    void queueRenameOrMove(const RenameItemContainer& renameItemContainer, ItemType itemType);
    /// A file without a server item yet (its creation may be on its way)
    /// took the place of `replaced`: the replace is finished once the
    /// creation is answered (`finishReplaceAfterCreation`).
    struct ReplaceWaitingForCreation;
    void rememberReplaceWaitingForCreation(const ItemIdentifier& identifier, LocalItem replaced,
                                           std::shared_ptr<ItemHold> hold);
    std::optional<ReplaceWaitingForCreation> takeReplaceWaitingForCreation(const ItemIdentifier& identifier);
    /// Looks at a replace waiting for the creation of the file `identifier`
    /// (when its own upload request ends, and every `replaceCheckInterval`
    /// while it waits): once the file is linked to the server item the
    /// creation made and that item does not stand at the file's place, the
    /// replaced server item goes and the new one is renamed or moved there.
    /// Without a link and without an upload of the file under way, the
    /// replace is left to the sync loop.
    void finishReplaceAfterCreation(const ItemIdentifier& identifier);
    void scheduleReplaceCheck(const ItemIdentifier& identifier);
    static constexpr std::chrono::milliseconds replaceCheckInterval{500};

    // Selective sync with a missing handler treated as "everything subscribed".
    void removeSubscription(const URL& url, bool force, bool refresh);

    const std::filesystem::path rootDirectoryURL_;
    const std::shared_ptr<PersistenceManager> persistenceManager_;
    const std::shared_ptr<platform::DispatchQueue> localChangesQueue_;
    const std::weak_ptr<SyncTaskDelegate> syncTaskDelegate_;
    const std::shared_ptr<HashUpdaterScheduling> hashUpdaterScheduler_;
    const std::shared_ptr<SelectiveSyncHandlerInternal> selectiveSyncHandler_;
    const std::shared_ptr<LocalChangesListenerAPICommunicator> localChangesListenerAPICommunicator_;
    const std::shared_ptr<LocalChangesListenerRequestQueueProtocol> requestQueue_;
    const std::shared_ptr<LocalChangesChecker> localChangesChecker_;
    const std::shared_ptr<LocalItemIgnoreDecider> localItemIgnoreDecider_;
    const std::shared_ptr<FileContentHashScheduling> fileContentHashProviderScheduler_;
    const std::weak_ptr<SyncStatusDelegate> syncStatusDelegate_;
    const std::shared_ptr<platform::Clock> clock_;
    const Duration createDirectoryRequestDelay_;
    std::atomic<bool> shouldProcessEvents_{true};
    /// A replace waiting for the creation of the file that took the place:
    /// the replaced item, and the hold that keeps the sync loop off the file
    /// until its rename is sent.
    struct ReplaceWaitingForCreation {
        LocalItem replaced;
        std::shared_ptr<ItemHold> hold;
    };
    std::mutex replacesWaitingForCreationMutex_;
    /// By the local identifier of the file that took the place.
    std::map<ItemIdentifier, ReplaceWaitingForCreation> replacesWaitingForCreation_;
};

} // namespace korvana::sync
