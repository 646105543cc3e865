/*
 * Works out what a server item means for the stored records and the local tree: it finds siblings
 * with clashing names, maps server paths below the sync root, records items that are not synced,
 * and removes, refreshes or rebuilds records. The PersistenceManager is the state these functions
 * share, so the order of reads and writes against it decides what a later pass finds. Asynchronous
 * work reports through a completion and direct work mostly through a Result, while the functions
 * that record non-readable items only log a failure.
 */
#include <KorvanaSync/resolver/APIItemResolver.h>

#include "../hashes/HashRecordSupport.h"

#include <KorvanaSync/core/NameComparison.h>
#include <KorvanaSync/core/PathSafety.h>
#include <KorvanaSync/core/SelectiveSyncHandlerInternal.h>
#include <KorvanaSync/core/SyncLog.h>
#include <KorvanaSync/persistence/LocalPersistableContainerFactory.h>
#include <KorvanaSync/persistence/NonReadableItem.h>
#include <KorvanaSync/persistence/PersistenceManager.h>
#include <KorvanaSync/persistence/RemotePersistableContainer.h>
#include <KorvanaSync/remote/SyncAPICommunicatorImplementation.h>
#include <KorvanaSync/remote/SyncAPICommunicatorWithLocalItems.h>

#include <KorvanaPlatform/DispatchQueue.h>

#include <algorithm>


namespace korvana::sync::item_resolver {

// Reads the stored children of the item's parent and keeps those whose name is equal or becomes
// equal once case is folded. For an item Report.txt, a stored sibling report.txt is returned,
// while the item's own row is skipped by its remote identifier. A failed read is returned as an
// error, so an empty list means that no sibling clashes.
Result<std::vector<APIItemWithHash>> siblingAPIItemsWithSameName(const SyncAPIItem& of,
                                                                 PersistenceManager& persistenceManager)
{
    // The parent identifier is dereferenced for the fetch below, so an item without one has to
    // leave here.
    if (!of.parentRemoteIdentifier()) {
        return std::vector<APIItemWithHash>{};
    }
    auto stored = persistenceManager.fetchAPIItemWithHashes(*of.parentRemoteIdentifier());
    if (!stored) {
        return std::unexpected(std::move(stored).error());
    }
    const std::string key = caseFoldedName(of.name());
    std::vector<APIItemWithHash> siblings;
    for (auto& item : *stored) {
        if (item.remoteIdentifier() != of.remoteIdentifier() &&
            (item.name() == of.name() || caseFoldedName(item.name()) == key)) {
            siblings.push_back(std::move(item));
        }
    }
    return siblings;
}

// Returns nothing to the caller: if the record cannot be made or stored, a warning in the log is
// the only trace and the caller carries on.
void createAndPersistNonReadableItem(const SyncAPIItemWithHash& forAPIItem, bool isIncludedInSelectiveSync,
                                     const std::optional<ItemIdentifier>& localIdentifier,
                                     PersistenceManager& persistenceManager)
{
    // Only an item that is readable but excluded becomes selectivelyNotSynced. One that is both
    // excluded and unreadable is nonReadableRemotely, so missing read access outranks the
    // selection.
    const NonReadableItemCategory category = isIncludedInSelectiveSync || !forAPIItem.readable()
                                                 ? NonReadableItemCategory::nonReadableRemotely
                                                 : NonReadableItemCategory::selectivelyNotSynced;
    auto record = NonReadableItem::make(forAPIItem, category, localIdentifier);
    if (!record) {
        SyncLog::sync()->warning("Cannot create and persist NonReadableItem for {}: {}", forAPIItem.path(),
                                 record.error().description());
        return;
    }
    if (auto persisted = persistenceManager.persist(*record); !persisted) {
        SyncLog::sync()->warning("Cannot create and persist NonReadableItem for {}: {}", forAPIItem.path(),
                                 persisted.error().description());
    }
}

// Builds the container on the processing queue, stores it together with its remote counterpart and
// delivers the outcome on the main queue. The block owns copies of the URLs and shares ownership
// of the objects, so the caller's references may end before it runs.
void recreateLocalPesistableContainer(
    const URL& forURL, const URL& rootDirectoryURL, const std::shared_ptr<platform::DispatchQueue>& processingQueue,
    std::shared_ptr<RemotePersistableContainer> remoteObject, std::shared_ptr<PersistenceManager> persistenceManager,
    std::function<void(Result<std::shared_ptr<LocalPersistableContainer>>)> completion)
{
    processingQueue->async([forURL, rootDirectoryURL, remoteObject = std::move(remoteObject),
                            persistenceManager = std::move(persistenceManager),
                            completion = std::move(completion)]() mutable {
        const LocalContainerRemoteInfo remoteInfo{remoteObject->item().identifier(),
                                                  remoteObject->item().modificationTime()};
        auto container =
            LocalPersistableContainerFactory::container(forURL, remoteInfo, rootDirectoryURL, *persistenceManager, true);
        Result<std::shared_ptr<LocalPersistableContainer>> result = std::move(container);
        if (result) {
            // A container that was built but not stored is turned into an error, so success tells
            // the completion that both steps worked.
            if (auto persisted = persistenceManager->persist(result->get(), remoteObject.get(), true); !persisted) {
                result = std::unexpected(std::move(persisted).error());
            }
        }
        if (!result) {
            SyncLog::sync()->warning("Cannot recreateLocalPesistableContainer for localURL:{}: {}", forURL.string(),
                                     result.error().description());
        }
        platform::DispatchQueue::main()->async(
            [completion = std::move(completion), result = std::move(result)]() mutable {
                completion(std::move(result));
            });
    });
}

namespace detail {

// The local row goes first, and an error there returns before the non-readable record is touched.
Result<void> deleteLocalAndNonReadableItem(PersistenceManager& persistenceManager,
                                           const LocalPersistableContainer& localPersistableContainer,
                                           const ItemIdentifier& remoteIdentifier)
{
    if (auto deleted = persistenceManager.deleteLocalItem(localPersistableContainer.item().identifier(), true);
        !deleted) {
        return deleted;
    }
    return persistenceManager.deleteNonReadableItem(remoteIdentifier, true);
}

} // namespace detail

// Asks the service to remove the item and settles the records only once the answer is in. The
// outcome depends on two things: whether the service agreed, and whether the local side already
// carries a deletion mark. Both containers are kept alive by the callback until then.
void deleteRemoteItem(std::shared_ptr<RemotePersistableContainer> remoteContainer,
                      std::shared_ptr<LocalPersistableContainer> localPersistableContainer,
                      const std::shared_ptr<SyncAPICommunicatorWithLocalItems>& syncAPICommunicator,
                      std::shared_ptr<PersistenceManager> persistenceManager,
                      std::function<void(Result<DirectoryBrowseAction>)> completion)
{
    SyncLog::syncLoopAction()->debug("Deleting item remotely for {}",
                                     localPersistableContainer->item().parentDirectoryPath());
    // Both values are copied before the call because the callback's captures move the container
    // pointers away, and the order in which arguments are evaluated is not fixed.
    const LocalItem localItem = localPersistableContainer->item();
    const ItemIdentifier remoteIdentifier = remoteContainer->item().identifier();
    syncAPICommunicator->deleteItem(
        localItem, remoteIdentifier,
        [remoteContainer = std::move(remoteContainer), local = std::move(localPersistableContainer),
         persistenceManager = std::move(persistenceManager), remoteIdentifier,
         completion = std::move(completion)](common::Result<void, SyncResolverError> deleted) {
            // Marked by the local-change side (the item) or already removed
            // from disk (the container).
            if (deleted && (local->item().isMarkedForDeletion() || local->isMarkedForDeletion())) {
                deleteLocalItemAndComplete<DirectoryBrowseAction>(*persistenceManager, *local, remoteIdentifier,
                                                                  DirectoryBrowseAction::hardStop, completion);
                return;
            }
            if (!deleted && deleted.error().isForbidden() && local->item().isMarkedForDeletion()) {
                // The service keeps the item: the marked record goes (as when
                // the local-change side meets the refusal), and the next pass
                // brings the item back. Storing the record again would send
                // the refused removal on every pass.
                SyncLog::syncLoopAction()->info("The removal of {} was refused: the item is kept",
                                                remoteIdentifier.string());
                if (auto forgotten = persistenceManager->deleteLocalItemMarkedForDeletion(remoteIdentifier, false);
                    !forgotten) {
                    completion(std::unexpected(std::move(forgotten).error()));
                    return;
                }
                completion(std::unexpected(std::move(deleted).error()));
                return;
            }
            // Reached after a successful removal when nothing local is marked: the remote
            // container takes the mark, and the persist below stores it with the pair.
            if (deleted) {
                remoteContainer->markForDeletion();
            }
            if (auto persisted = persistenceManager->persist(local.get(), remoteContainer.get(), true); !persisted) {
                completion(std::unexpected(std::move(persisted).error()));
                return;
            }
            // The service's error is reported only after the records are stored. If storing fails
            // as well, the completion gets the storage error instead.
            if (!deleted) {
                completion(std::unexpected(std::move(deleted).error()));
                return;
            }
            completion(DirectoryBrowseAction::hardStop);
        });
}

// Fetches the item's metadata again by path, not by identifier, and stores the answer before
// handing it on. On an error nothing is stored, and the completion gets the API error converted to
// a SyncResolverError.
void refreshAPIItem(const SyncAPIItemWithHash& apiItem, SyncAPICommunicator& forAPICommunicator,
                    std::shared_ptr<PersistenceManager> persistenceManager,
                    std::function<void(Result<std::shared_ptr<const SyncAPIItemWithHash>>)> completion)
{
    // Makes the path absolute whether or not it already is: docs/a.txt and /docs/a.txt both become
    // /docs/a.txt, since joining an absolute path replaces the left side.
    const std::string path = (std::filesystem::path("/") / apiItem.path()).generic_string();
    forAPICommunicator.itemMetadata(
        SyncAPIItemIdentifier::path(path),
        [path, persistenceManager = std::move(persistenceManager), completion = std::move(completion)](
            common::Result<std::shared_ptr<const SyncAPIItemWithHash>, SyncAPIError> answer) {
            if (!answer) {
                SyncLog::sync()->debug("Error while refreshing API item at path {}... Error: {}", path,
                                       answer.error().description());
                completion(std::unexpected(SyncResolverError::from(answer.error())));
                return;
            }
            (void)persistenceManager->persist(APIItemWithHash(**answer));
            completion(std::move(*answer));
        });
}

// Drops both stored meta hashes when they disagree, so neither side keeps a value the other
// contradicts. The comparison ignores letter case, so AB12 and ab12 count as equal. If either hash
// is missing there is nothing to compare, and the one that exists stays.
void cleanupOutdatedMetaHashForSyncedItem(const LocalPersistableContainer& localContainer,
                                          const RemotePersistableContainer& remoteContainer,
                                          PersistenceManager& persistenceManager)
{
    const auto local = localContainer.metaHashValue();
    const auto remote = remoteContainer.metaHashValue();
    if (!local || !remote || sync::detail::lowercased(*local) == sync::detail::lowercased(*remote)) {
        return;
    }
    (void)persistenceManager.deleteMetaHash(localContainer.item().identifier(), HashLocation::local);
    (void)persistenceManager.deleteMetaHash(remoteContainer.item().identifier(), HashLocation::remote);
}

// Maps the server path to a URL below the root and asks the handler for its subscription. A path
// that leaves the root gives nullopt without the handler being asked; the root itself is allowed.
std::optional<SubscribableItem> selectiveSyncSubscription(const SyncAPIItem& forAPIItem, ItemType itemType,
                                                          SelectiveSyncHandlerInternal& selectiveSyncHandler,
                                                          const URL& rootDirectoryURL)
{
    // The root and the server path joined as text; a join that is not
    // normal as it stands is made the long way.
    const std::string& serverPath = forAPIItem.path();
    // Leading slashes are skipped so that the join has a single separator. For a path of slashes
    // alone the search finds nothing, and the minimum turns that into the path's size, so the
    // append below adds no text.
    const std::size_t start = std::min(serverPath.find_first_not_of('/'), serverPath.size());
    std::string text = rootDirectoryURL.native();
    text.reserve(text.size() + 1 + serverPath.size() - start);
    if (!text.empty() && text.back() != '/') {
        text += '/';
    }
    text.append(serverPath, start);
    // In the long form, relative_path() is needed because joining an absolute server path would
    // discard the root.
    URL url = isLexicallyNormal(text)
                  ? URL(std::move(text))
                  : normalizedPath(rootDirectoryURL / std::filesystem::path(serverPath).relative_path());
    if (!isSameLexicalPath(url, rootDirectoryURL) && !isStrictlyBelow(url, rootDirectoryURL)) {
        return std::nullopt;
    }
    return selectiveSyncHandler.subscription(url, itemType, forAPIItem.remoteIdentifier());
}

bool isUsableServerName(const std::string& name)
{
    return SyncAPICommunicatorImplementation::isUsableServerName(name);
}

// Builds the local path one component at a time and accepts it only if each name is usable and the
// result lies below the root. With the root /home/u/Sync, the server path /Docs/a.txt gives
// /home/u/Sync/Docs/a.txt.
Result<URL> localURLForServerPath(const SyncAPIItem& apiItem, const URL& rootDirectoryURL)
{
    const URL root = normalizedPath(rootDirectoryURL);
    URL url = root;
    for (const auto& component : URL(apiItem.path()).relative_path()) {
        if (component.empty()) {
            continue; // a trailing separator
        }
        // Clearing the URL marks the path as refused; the empty check after the loop turns that
        // into the error.
        if (!isUsableServerName(component.string())) {
            url.clear();
            break;
        }
        url /= component;
    }
    // A server path without components, such as /, is the sync root itself. It returns before the
    // checks below, which would reject it for not being strictly below the root.
    if (url == root) {
        return url;
    }
    // The item's name is checked as well as the path, because the two are separate fields of the
    // server's answer.
    if (url.empty() || !isStrictlyBelow(url, root) || !isUsableServerName(apiItem.name())) {
        return std::unexpected(SyncResolverError::unexpectedSituation(
            "The server's path of " + apiItem.remoteIdentifier() + " cannot be a local path below the sync root"));
    }
    return url;
}

// Stores the item as unsupportedItem and warns about it at most once while its record stays the
// same.
void recordRefusedItem(const SyncAPIItemWithHash& apiItem, const SyncResolverError& why,
                       PersistenceManager& persistenceManager)
{
    // Every listing names the item again: it is logged when first recorded.
    const auto known = persistenceManager.fetchNonReadableItem(ItemIdentifier(apiItem.remoteIdentifier()));
    // Decided before the persist below, which would otherwise make the item look known already. A
    // failed look-up, another category or a changed parent also counts as new, so an item moved to
    // another folder is logged again.
    const bool isNew = !known || !*known || (*known)->category() != NonReadableItemCategory::unsupportedItem ||
                       (*known)->parentRemoteIdentifier().string() != apiItem.parentRemoteIdentifier().value_or("");
    auto record = NonReadableItem::make(apiItem, NonReadableItemCategory::unsupportedItem, std::nullopt);
    if (!record || !persistenceManager.persist(*record)) {
        SyncLog::sync()->info("Cannot create nonReadableItem for {} {}", apiItem.name(), apiItem.remoteIdentifier());
        return;
    }
    if (isNew) {
        SyncLog::sync()->warning("Not synchronising {} in directory {}: {}", apiItem.remoteIdentifier(),
                                 apiItem.parentRemoteIdentifier().value_or("?"), why.description());
    }
}

} // namespace korvana::sync::item_resolver
