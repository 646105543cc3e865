#pragma once

#include <KorvanaSync/core/SyncResolverError.h>
#include <KorvanaSync/persistence/ItemIdentifier.h>
#include <KorvanaSync/remote/SyncAPICommunicator.h>

#include <KorvanaCommon/Result.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace korvana::sync {

class LocalDirectoryContainer;
class LocalItem;
class LocalPersistableContainer;
class RemoteItem;

/// The engine-side communicator: the host's operations plus those on local
/// containers, which call the host and then bring the sync database, the
/// hashes and the subscriptions in line. Completions come once, on any thread.
class SyncAPICommunicatorWithLocalItems : public SyncAPICommunicator {
public:
    using ResolverCompletion = std::function<void(common::Result<void, SyncResolverError>)>;
    using ItemCompletion = std::function<void(common::Result<ItemPointer, SyncResolverError>)>;

    /// The items with a remote request in flight.
    virtual std::set<ItemIdentifier> ongoingRequestIdentifiers() const = 0;
    virtual bool hasOngoingRequest(const ItemIdentifier& forIdentifier) const = 0;
    /// True when something was removed.
    virtual bool removeOngoingRequestWaitingForRemoteSilence() = 0;
    /// Registers a request in flight for the item without sending one, so
    /// that the sync loop leaves it alone while the local-changes listener
    /// brings one change to the server in several requests; false (nothing
    /// registered) when a request for it runs already. The registration ends
    /// with `releaseItem`, or with the move or rename it is handed to
    /// (`moveOrRenameHeldItem`).
    virtual bool holdItem(const LocalItem& localItem, const std::optional<ItemIdentifier>& remoteIdentifier) = 0;
    virtual void releaseItem(const ItemIdentifier& localIdentifier,
                             const std::optional<ItemIdentifier>& remoteIdentifier) = 0;

    virtual void createDirectory(std::shared_ptr<LocalDirectoryContainer> localDirectoryContainer,
                                 SyncItemExistBehavior onExist, ResolverCompletion completionHandler) = 0;
    virtual void moveItem(std::shared_ptr<LocalPersistableContainer> localContainer, const RemoteItem& remoteItem,
                          const ItemIdentifier& destinationRemoteIdentifier, SyncItemExistBehavior onExist,
                          const std::filesystem::path& oldURL, ResolverCompletion completionHandler) = 0;
    virtual void renameItem(std::shared_ptr<LocalPersistableContainer> localContainer, const RemoteItem& remoteItem,
                            const std::string& oldName, SyncItemExistBehavior onExist,
                            ResolverCompletion completionHandler) = 0;
    /// `moveItem` (with a destination) or `renameItem` (without) of an item
    /// held with `holdItem` for its remote item: it runs under the hold's
    /// registration, which ends when it does; without `endsHold` it ends
    /// only when the request fails, and otherwise stays for the next request
    /// of the same change.
    virtual void moveOrRenameHeldItem(std::shared_ptr<LocalPersistableContainer> localContainer,
                                      const RemoteItem& remoteItem,
                                      const std::optional<ItemIdentifier>& destinationRemoteIdentifier,
                                      const std::filesystem::path& oldURL, const std::string& oldName,
                                      SyncItemExistBehavior onExist, bool endsHold,
                                      ResolverCompletion completionHandler) = 0;
    virtual CancelablePointer uploadFile(const NewLocalItemUploadable& upload,
                                         std::shared_ptr<LocalPersistableContainer> localPersistableContainer,
                                         SyncItemExistBehavior onExist, ItemCompletion completionHandler) = 0;
    /// Deletes the server item `remoteIdentifier` of a local item and its rows.
    virtual void deleteItem(const LocalItem& localItem, const ItemIdentifier& remoteIdentifier,
                            ResolverCompletion completion) = 0;

    using SyncAPICommunicator::createDirectory;
    using SyncAPICommunicator::uploadFile;
};

} // namespace korvana::sync
