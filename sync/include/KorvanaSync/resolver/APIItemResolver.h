#pragma once

#include <KorvanaSync/core/ItemType.h>
#include <KorvanaSync/core/SyncResolverError.h>
#include <KorvanaSync/persistence/ItemIdentifier.h>
#include <KorvanaSync/remote/APIItemWithHash.h>
#include <KorvanaSync/remote/SubscribableItem.h>
#include <KorvanaSync/resolver/DirectoryBrowseAction.h>

#include <KorvanaCommon/Cancelable.h>
#include <KorvanaCommon/Result.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace korvana::platform {
class DispatchQueue;
}

namespace korvana::sync {

class LocalPersistableContainer;
class PersistenceManager;
class RemotePersistableContainer;
class SelectiveSyncHandlerInternal;
class SyncAPICommunicator;
class SyncAPICommunicatorWithLocalItems;

/// A per-item resolver of the first step: it serves one listed item for one
/// loop. `ResultValue` is the success value of its completion
/// (`DirectoryBrowseAction` for a directory, none for a file).
template <class ResultValue>
class APIItemResolver : public common::Cancelable {
public:
    using Result = common::Result<ResultValue, SyncResolverError>;
    using Completion = std::function<void(Result)>;

    /// Resolves the item; the completion runs exactly once, maybe before this
    /// returns, maybe later on another queue.
    virtual void resolve(std::shared_ptr<const SyncAPIItemWithHash> apiItem, Completion completion) = 0;
};

// The operations both per-item resolvers share. They hold no state;
// everything they need is passed in.
namespace item_resolver {

using URL = std::filesystem::path;
template <class T>
using Result = common::Result<T, SyncResolverError>;

/// The stored API items under the item's parent whose name equals the item's
/// ignoring letter case (Unicode full case folding of the NFC names), the
/// item itself (same remote identifier) left out; in the store's order. An
/// item without parent has none. A failing read fails.
Result<std::vector<APIItemWithHash>> siblingAPIItemsWithSameName(const SyncAPIItem& of,
                                                                 PersistenceManager& persistenceManager);

/// Records the item as not synchronised: category `nonReadableRemotely` when
/// it lies inside the selective-sync choice or is not readable, else
/// `selectivelyNotSynced`. Failures are logged (warning), nothing else.
void createAndPersistNonReadableItem(const SyncAPIItemWithHash& forAPIItem, bool isIncludedInSelectiveSync,
                                     const std::optional<ItemIdentifier>& localIdentifier,
                                     PersistenceManager& persistenceManager);

/// Rebuilds the local record of an item that exists at `forURL` and whose
/// remote record is known: on `processingQueue` the local container is made
/// (a file's content hash computed), linked to the remote item and stored
/// with the remote container (notifying). The completion runs on the main
/// queue with the container or the error.
void recreateLocalPesistableContainer(
    const URL& forURL, const URL& rootDirectoryURL, const std::shared_ptr<platform::DispatchQueue>& processingQueue,
    std::shared_ptr<RemotePersistableContainer> remoteObject, std::shared_ptr<PersistenceManager> persistenceManager,
    std::function<void(Result<std::shared_ptr<LocalPersistableContainer>>)> completion);

/// Removes the stored local item (with its remote item) and the non-readable
/// record of `remoteIdentifier` (with its parents' content hashes), then
/// completes with `result`, or with the first failure of those writes.
template <class T>
void deleteLocalItemAndComplete(PersistenceManager& persistenceManager,
                                const LocalPersistableContainer& localPersistableContainer,
                                const ItemIdentifier& remoteIdentifier, Result<T> result,
                                const std::function<void(Result<T>)>& completionHandler);

/// Deletes the item on the server. On failure both containers are stored
/// again and the failure is passed on. On success a local item marked for
/// deletion loses its records; otherwise the remote container is marked for
/// deletion and both are stored. Completes with `hardStop`, or with the
/// error of a failing store write; on the communicator's queue.
void deleteRemoteItem(std::shared_ptr<RemotePersistableContainer> remoteContainer,
                      std::shared_ptr<LocalPersistableContainer> localPersistableContainer,
                      const std::shared_ptr<SyncAPICommunicatorWithLocalItems>& syncAPICommunicator,
                      std::shared_ptr<PersistenceManager> persistenceManager,
                      std::function<void(Result<DirectoryBrowseAction>)> completion);

/// Asks the server again for the item, by its path ("/" + path), and stores
/// the answer (a failing write is ignored). Completes on the communicator's
/// queue with the fresh item, or with the server's error converted.
void refreshAPIItem(const SyncAPIItemWithHash& apiItem, SyncAPICommunicator& forAPICommunicator,
                    std::shared_ptr<PersistenceManager> persistenceManager,
                    std::function<void(Result<std::shared_ptr<const SyncAPIItemWithHash>>)> completion);

/// When both containers carry a meta hash and the two differ (ignoring
/// letter case), deletes the stored local and remote meta hash of the item,
/// each in its own write; failures are ignored.
void cleanupOutdatedMetaHashForSyncedItem(const LocalPersistableContainer& localContainer,
                                          const RemotePersistableContainer& remoteContainer,
                                          PersistenceManager& persistenceManager);

/// The subscription covering the item: the handler's lookup for the sync
/// root joined with the item's path. None for a path that leaves the root.
std::optional<SubscribableItem> selectiveSyncSubscription(const SyncAPIItem& forAPIItem, ItemType itemType,
                                                          SelectiveSyncHandlerInternal& selectiveSyncHandler,
                                                          const URL& rootDirectoryURL);

/// Where the server's path puts the item below the sync root: the root with
/// every component of the item's path appended. Fails with
/// `unexpectedSituation` when a component or the item's name cannot be a
/// local name (empty, "." or "..", "/" or NUL inside, too long) or the result
/// does not lie below the root; the sync root's own item (empty path) gives
/// the root.
Result<URL> localURLForServerPath(const SyncAPIItem& apiItem, const URL& rootDirectoryURL);

/// Whether the server's name can be the item's name on disk.
bool isUsableServerName(const std::string& name);

/// Records an item whose name or path the engine refuses to bring to disk as
/// an unsupported item (so its parent's directory hash still matches the
/// server's) and logs why. Nothing on disk changes; failures are logged.
void recordRefusedItem(const SyncAPIItemWithHash& apiItem, const SyncResolverError& why,
                       PersistenceManager& persistenceManager);

namespace detail {
Result<void> deleteLocalAndNonReadableItem(PersistenceManager& persistenceManager,
                                           const LocalPersistableContainer& localPersistableContainer,
                                           const ItemIdentifier& remoteIdentifier);
}

template <class T>
void deleteLocalItemAndComplete(PersistenceManager& persistenceManager,
                                const LocalPersistableContainer& localPersistableContainer,
                                const ItemIdentifier& remoteIdentifier, Result<T> result,
                                const std::function<void(Result<T>)>& completionHandler)
{
    if (auto deleted = detail::deleteLocalAndNonReadableItem(persistenceManager, localPersistableContainer,
                                                             remoteIdentifier);
        !deleted) {
        completionHandler(std::unexpected(std::move(deleted).error()));
        return;
    }
    completionHandler(std::move(result));
}

} // namespace item_resolver

} // namespace korvana::sync
