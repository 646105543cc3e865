#pragma once

#include <KorvanaSync/persistence/RemoteItem.h>
#include <KorvanaSync/persistence/UnansweredDirectoryCreation.h>
#include <KorvanaSync/remote/LocalRequestsObserver.h>
#include <KorvanaSync/remote/SyncAPICommunicatorWithLocalItems.h>

#include <KorvanaPlatform/DispatchQueue.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace korvana::sync {

class HashUpdaterScheduling;
class NameHashUpdating;
class OngoingRequestManagerProtocol;
class PersistenceManager;
class SelectiveSyncHandlerInternal;
class SyncStatusDelegate;
class SyncTaskDelegate;
struct SyncAPICommunicatorActions;

/// The engine's one way to the server. The host's operations are passed
/// through unchanged; the operations on local items call the host and then
/// bring the engine's state in line with the answer: the stored remote item
/// and its link, the local name when the server chose another one (renamed on
/// disk, conflict names while a name is taken), the stored paths below a moved
/// or renamed directory, the name hash and hash schedule, the selective-sync
/// subscriptions and the registry of requests in flight.
///
/// Create, move and rename refuse an item that already has a request in
/// flight (`alreadyRunning`); a conflict with an existing server item of the
/// same path is looked up and, when it is the same item, linked. A directory
/// whose creation got no answer (the service may have made it) is remembered
/// in the sync database and looked for under the name and parent it was asked
/// for before it is created again; when found it is linked, after a rename or
/// move to where the local directory is now. Names the
/// server chose are checked before they become local names; a name that
/// cannot be one ends the operation with `unexpectedSituation`.
///
/// Local-state updates run one at a time on the serial queue
/// "SyncAPICommunicatorImplementation" (targeting "API", which targets
/// "Networking"); completions of create, move and rename arrive on the main
/// queue (a failure to store the answer on that queue). Every operation
/// completes exactly once, unless the communicator is gone when an answer
/// arrives. Always held by `std::shared_ptr`; every member may be called from
/// any thread.
class SyncAPICommunicatorImplementation final : public SyncAPICommunicatorWithLocalItems,
                                                public std::enable_shared_from_this<SyncAPICommunicatorImplementation> {
    struct PrivateTag {};

public:
    using URL = std::filesystem::path;

    struct Collaborators {
        /// The host's communicator.
        std::shared_ptr<SyncAPICommunicator> apiCommunicator;
        std::shared_ptr<PersistenceManager> persistenceManager;
        std::shared_ptr<SelectiveSyncHandlerInternal> selectiveSyncHandler;
        std::shared_ptr<HashUpdaterScheduling> hashUpdaterScheduler;
        /// The registry of requests in flight (required).
        std::shared_ptr<OngoingRequestManagerProtocol> ongoingRequestManager;
        /// Refreshes the name hash of a stored answer; none skips that step.
        std::shared_ptr<NameHashUpdating> nameHashUpdater;
        std::weak_ptr<SyncTaskDelegate> syncTaskDelegate;
        std::weak_ptr<SyncStatusDelegate> syncStatusDelegate;
    };

    static std::shared_ptr<SyncAPICommunicatorImplementation> create(URL rootDirectoryURL, Collaborators collaborators);

    SyncAPICommunicatorImplementation(PrivateTag, URL rootDirectoryURL, Collaborators collaborators);

    std::shared_ptr<SyncTaskDelegate> syncTaskDelegate() const;
    void setSyncTaskDelegate(std::weak_ptr<SyncTaskDelegate> delegate);
    std::shared_ptr<SyncStatusDelegate> syncStatusDelegate() const;
    void setSyncStatusDelegate(std::weak_ptr<SyncStatusDelegate> delegate);
    /// Told each time a request for a local change ends.
    void setLocalRequestsObserver(std::weak_ptr<LocalRequestsObserver> observer);

    const URL& rootDirectoryURL() const noexcept { return rootDirectoryURL_; }

    // ---------------------------------------------- operations on local items

    std::set<ItemIdentifier> ongoingRequestIdentifiers() const override;
    bool hasOngoingRequest(const ItemIdentifier& forIdentifier) const override;
    bool removeOngoingRequestWaitingForRemoteSilence() override;
    bool holdItem(const LocalItem& localItem, const std::optional<ItemIdentifier>& remoteIdentifier) override;
    void releaseItem(const ItemIdentifier& localIdentifier,
                     const std::optional<ItemIdentifier>& remoteIdentifier) override;

    /// Creates the server directory of a local directory whose parent is
    /// linked; stores the answer linked to it and adds its subscription.
    void createDirectory(std::shared_ptr<LocalDirectoryContainer> localDirectoryContainer,
                         SyncItemExistBehavior onExist, ResolverCompletion completionHandler) override;
    /// Moves the server item into `destinationRemoteIdentifier` under the
    /// local item's name; `oldURL` is where the item was before the local move.
    void moveItem(std::shared_ptr<LocalPersistableContainer> localContainer, const RemoteItem& remoteItem,
                  const ItemIdentifier& destinationRemoteIdentifier, SyncItemExistBehavior onExist,
                  const URL& oldURL, ResolverCompletion completionHandler) override;
    /// Renames the server item to the local item's name (`oldName` was its name before).
    void renameItem(std::shared_ptr<LocalPersistableContainer> localContainer, const RemoteItem& remoteItem,
                    const std::string& oldName, SyncItemExistBehavior onExist,
                    ResolverCompletion completionHandler) override;
    void moveOrRenameHeldItem(std::shared_ptr<LocalPersistableContainer> localContainer, const RemoteItem& remoteItem,
                              const std::optional<ItemIdentifier>& destinationRemoteIdentifier, const URL& oldURL,
                              const std::string& oldName, SyncItemExistBehavior onExist, bool endsHold,
                              ResolverCompletion completionHandler) override;
    /// Uploads a new file; aligns the local name with the answer's, and leaves
    /// storing the answer to the caller. Registers nothing in flight.
    CancelablePointer uploadFile(const NewLocalItemUploadable& upload,
                                 std::shared_ptr<LocalPersistableContainer> localPersistableContainer,
                                 SyncItemExistBehavior onExist, ItemCompletion completionHandler) override;
    /// Deletes the server item; the database is left to the caller.
    void deleteItem(const LocalItem& localItem, const ItemIdentifier& remoteIdentifier,
                    ResolverCompletion completion) override;

    // ------------------------------------------------ the host's operations

    std::optional<std::string> bearerAccessToken() const override;
    void refreshAuthentication(std::function<void(bool)> completion) override;
    void createDirectory(const std::string& forName, const std::string& withParentRemoteIdentifier,
                         common::Date modifiedTime, common::Date parentModifiedTime, SyncItemExistBehavior onExist,
                         Completion<ItemPointer> completion) override;
    CancelablePointer uploadFile(const NewLocalItemUploadable& localItemToUpload, SyncItemExistBehavior onExist,
                                 Completion<ItemPointer> completion) override;
    CancelablePointer uploadPartOfFile(const ExistingLocalItemPartialInfo& localItemToUpdate,
                                       Completion<void> completion) override;
    void truncateFile(const std::string& forRemoteIdentifier, std::int64_t toSize, common::Date modifiedTime,
                      Completion<ItemPointer> completion) override;
    CancelablePointer downloadFile(const std::string& forRemoteIdentifier, const URL& toLocalURL,
                                   std::function<void(const TransferProgress&)> progress,
                                   Completion<void> completion) override;
    CancelablePointer downloadFileStreamed(const std::string& forRemoteIdentifier,
                                           std::shared_ptr<DownloadBodySink> sink,
                                           std::function<void(const TransferProgress&)> progress,
                                           Completion<void> completion) override;
    CancelablePointer downloadPartOfFile(const std::string& forRemoteIdentifier, const URL& toLocalURL,
                                         Range rangeToDownload,
                                         Completion<std::vector<std::uint8_t>> completion) override;
    void renameFile(const std::string& forRemoteIdentifier, const std::string& withName,
                    std::optional<common::Date> parentModifiedTime, SyncItemExistBehavior onExist,
                    Completion<ItemPointer> completion) override;
    void renameDirectory(const std::string& forRemoteIdentifier, const std::string& withName,
                         std::optional<common::Date> parentModifiedTime, SyncItemExistBehavior onExist,
                         Completion<ItemPointer> completion) override;
    void directoryInfo(const SyncAPIItemIdentifier& identifier, Completion<ItemWithHashPointer> completion) override;
    void contentOfDirectory(const std::string& remoteIdentifier,
                            Completion<std::vector<ItemWithHashPointer>> completion) override;
    void fileHash(const std::string& forRemoteIdentifier, std::uint64_t level, std::optional<Range> andRange,
                  Completion<std::shared_ptr<const SyncFileContentHashContainer>> completion) override;
    void itemMetadata(const SyncAPIItemIdentifier& identifier, Completion<ItemWithHashPointer> completion) override;
    void itemMetadataOn(const std::shared_ptr<platform::DispatchQueue>& queue, const SyncAPIItemIdentifier& identifier,
                        Completion<ItemWithHashPointer> completion) override;
    void deleteItems(const std::vector<std::string>& withRemoteIdentifiers, Completion<void> completion) override;
    void copyItems(const std::vector<std::string>& withRemoteIdentifiers,
                   const std::string& toDestinationRemoteIdentifier, SyncItemExistBehavior onExist,
                   Completion<std::vector<ItemPointer>> completion) override;
    void updateModifiedTime(common::Date modifiedTime, const SyncAPIItemIdentifier& forRemoteIdentifier,
                            Completion<void> completion) override;
    void moveFile(const std::string& withRemoteIdentifier, const std::string& toDestinationIdentifier,
                  const std::string& withFileName, std::optional<common::Date> sourceParentModifiedTime,
                  std::optional<common::Date> destinationParentModifiedTime, SyncItemExistBehavior onExist,
                  Completion<ItemPointer> completion) override;
    void moveDirectory(const std::string& withRemoteIdentifier, const std::string& toDestinationIdentifier,
                       const std::string& withDirectoryName, std::optional<common::Date> sourceParentModifiedTime,
                       std::optional<common::Date> destinationParentModifiedTime, SyncItemExistBehavior onExist,
                       Completion<ItemPointer> completion) override;
    void isEnoughQuotaAvailableForUpload(std::uint64_t fileSize, std::uint64_t totalUploadingSize,
                                         Completion<void> completion) override;

    /// Whether a name the server chose may become a local name: a single path
    /// component (not empty, ".", "..", no "/" or NUL) of at most NAME_MAX bytes.
    static bool isUsableServerName(const std::string& name) noexcept;

private:
    using Result = common::Result<void, SyncResolverError>;
    using Finishing = std::function<void(Result)>;

    struct MoveOrRename {
        std::shared_ptr<LocalPersistableContainer> container;
        RemoteItem remoteItem;
        SyncItemExistBehavior onExist;
        /// Set for a move: the destination and the URL before the move.
        std::optional<ItemIdentifier> destinationRemoteIdentifier;
        URL oldURL;
        /// Set for a rename: the name before the rename.
        std::string oldName;
        /// The one repetition after a conflict with an unreadable item.
        bool isRestart = false;
        /// A step of a held item's change that another request follows: its
        /// success leaves the item registered for that request.
        bool keepsRegistration = false;
        bool isMove() const noexcept { return destinationRemoteIdentifier.has_value(); }
    };

    // Create directory.
    void createDirectory(std::shared_ptr<LocalDirectoryContainer> container, SyncItemExistBehavior onExist,
                         ResolverCompletion completionHandler, bool isRestart);
    void sendDirectoryCreation(std::shared_ptr<LocalDirectoryContainer> container,
                               const ItemIdentifier& parentRemoteIdentifier, common::Date parentModificationTime,
                               SyncItemExistBehavior onExist, ResolverCompletion completionHandler, bool isRestart);
    /// Looks for the directory of a creation without answer where it was
    /// asked for, below `rememberedParent`; `parent` is the local directory's
    /// parent now.
    void findUnansweredDirectory(std::shared_ptr<LocalDirectoryContainer> container,
                                 UnansweredDirectoryCreation unanswered, const LocalItem& rememberedParent,
                                 const LocalItem& parent, SyncItemExistBehavior onExist,
                                 ResolverCompletion completionHandler);
    /// Renames or moves the directory found to the local directory's name
    /// and parent (renamed or moved since the creation), then links it.
    void placeUnansweredDirectory(std::shared_ptr<LocalDirectoryContainer> container, const ItemPointer& found,
                                  const LocalItem& rememberedParent, const LocalItem& parent,
                                  SyncItemExistBehavior onExist, ResolverCompletion completionHandler);
    /// Links the local directory to the server directory made for it: the
    /// creation's answer, or the directory found after a lost answer.
    void takeCreatedDirectory(const URL& url, std::shared_ptr<LocalDirectoryContainer> container, ItemPointer created,
                              bool isAnswer, ResolverCompletion completionHandler);
    void rememberUnansweredDirectoryCreation(const UnansweredDirectoryCreation& creation);
    std::optional<UnansweredDirectoryCreation> unansweredDirectoryCreation(const ItemIdentifier& localIdentifier);
    void forgetUnansweredDirectoryCreation(const ItemIdentifier& localIdentifier);
    void handleDirectoryCreated(const URL& url, std::shared_ptr<LocalDirectoryContainer> container, ItemPointer item,
                                Finishing finishing, bool isAnswer);
    void handleDirectoryCreationFailure(std::shared_ptr<LocalDirectoryContainer> container,
                                        const SyncAPIItemIdentifier& identifier, Finishing finishing,
                                        bool isRestart);
    bool isThereOtherLocalItemLinked(const ItemIdentifier& toRemoteIdentifier, const ItemIdentifier& localIdentifier);

    // Move and rename.
    void moveOrRename(MoveOrRename request, ResolverCompletion completionHandler, bool isRestart);
    void handleMoveOrRenameAnswer(const MoveOrRename& request, const std::string& rootRelativePath,
                                  common::Result<ItemPointer, SyncAPIError> answer, Finishing finishing);
    void handleMoveOrRenameConflict(const MoveOrRename& request, Finishing finishing,
                                    common::Result<ItemWithHashPointer, SyncAPIError> existing);
    void applyMoveOrRename(const MoveOrRename& request, ItemPointer answer, Finishing finishing);
    common::Result<void, SyncResolverError> updateLocalStateForMoveOrRename(
        const URL& oldURL, const std::string& newName, LocalPersistableContainer& container,
        const ItemIdentifier& remoteIdentifier);
    common::Result<URL, SyncResolverError> renameIfNeededOnConflict(const std::string& newName, const URL& oldURL,
                                                                    LocalPersistableContainer& container,
                                                                    const ItemIdentifier& remoteIdentifier);
    void updatePathInDatabaseForChildrenOf(const URL& parentURL);

    // Shared steps.
    bool admitRequest(const LocalItem& localItem, const std::optional<ItemIdentifier>& remoteIdentifier);
    Finishing finishingStep(const ItemIdentifier& localIdentifier, std::optional<ItemIdentifier> remoteIdentifier,
                            ResolverCompletion completionHandler);
    /// The finishing step of a request that keeps its registration when it succeeds.
    Finishing stepFinishing(const ItemIdentifier& localIdentifier, std::optional<ItemIdentifier> remoteIdentifier,
                            ResolverCompletion completionHandler);
    void reportOngoingRequests();
    void handleOngoingRequests(const Result& result, const ItemIdentifier& localIdentifier,
                               const std::optional<ItemIdentifier>& remoteIdentifier);
    void updateLocalState(SyncAPICommunicatorActions action, ResolverCompletion completion);
    void updateRemoteItemAndComplete(ItemPointer apiItem, std::optional<RemoteItem> previousRemoteItem,
                                     const ItemIdentifier& identifier, Result result,
                                     ResolverCompletion completionHandler);
    std::optional<SyncResolverError> refuseUnusableName(const SyncAPIItem& answer, const LocalItem& localItem);

    const URL rootDirectoryURL_;
    const std::shared_ptr<SyncAPICommunicator> apiCommunicator_;
    const std::shared_ptr<PersistenceManager> persistenceManager_;
    const std::shared_ptr<SelectiveSyncHandlerInternal> selectiveSyncHandler_;
    const std::shared_ptr<HashUpdaterScheduling> hashUpdaterScheduler_;
    const std::shared_ptr<NameHashUpdating> nameHashUpdater_;
    const std::shared_ptr<platform::DispatchQueue> queue_;
    const std::shared_ptr<OngoingRequestManagerProtocol> ongoingRequestManager_;

    mutable std::mutex delegateMutex_;
    std::weak_ptr<SyncTaskDelegate> syncTaskDelegate_;
    std::weak_ptr<SyncStatusDelegate> syncStatusDelegate_;
    std::weak_ptr<LocalRequestsObserver> localRequestsObserver_;
    /// Makes the in-flight check and the registration one step, so two
    /// requests for one item cannot both pass.
    std::mutex admissionMutex_;
};

} // namespace korvana::sync
