// Local containers: building them from disk, changing the disk through them,
// and writing their rows.

#include <KorvanaSync/persistence/LocalDirectoryContainer.h>
#include "local/LocalItemRefusal.h"
#include <KorvanaSync/persistence/LocalFileContainer.h>
#include <KorvanaSync/persistence/RemotePersistableContainer.h>
#include <KorvanaSync/persistence/PersistenceManager.h>

#include "hashes/HashRecordSupport.h"
#include "persistence/ContentTreeReading.h"
#include "persistence/StoreSupport.h"

#include <KorvanaSync/core/FileManagerExtensions.h>
#include <KorvanaSync/core/PathBelowRoot.h>
#include <KorvanaSync/core/PathSafety.h>
#include <KorvanaSync/core/RemoteNamesFetcher.h>
#include <KorvanaSync/core/SyncLog.h>
#include <KorvanaSync/core/UrlHelpers.h>
#include <KorvanaSync/remote/SyncAPIItem.h>

#include <KorvanaPlatform/OwnWriteRegistry.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <set>

namespace korvana::sync {

using URL = LocalPersistableContainer::URL;

namespace {

common::Result<LocalItem, SyncResolverError> itemWithRemoteInfo(const URL& localURL,
                                                                const LocalContainerRemoteInfo& remoteInfo,
                                                                const URL& rootDirectoryURL)
{
    auto item = LocalItem::make(localURL, rootDirectoryURL, remoteInfo.remoteIdentifier);
    if (!item) {
        return std::unexpected(item.error());
    }
    if (const auto& date = remoteInfo.modificationTime) {
        if (item->localModificationTime() == *date) {
            // The file shows the time already (a download's content gets it
            // before it takes its name): the item is made to say what setting
            // it would have left, without touching the disk again.
            item->setModificationTime(*date);
            item->setLocalModificationTime(*date);
        } else if (auto updated = item->updateModifiedTime(*date, rootDirectoryURL); !updated) {
            return std::unexpected(updated.error());
        }
    }
    return item;
}

/// Whether the modification time `fresh` read from its folder may be one the
/// engine's own write left there for a moment: a download's temporary made,
/// renamed or removed in the folder changes its time until the engine gives
/// it back. So it is, when the engine is writing the folder now or the time
/// changed again since it was read.
bool folderTimeMayBeOwnWritesPassingOne(const URL& url, const LocalItem& fresh)
{
    if (platform::OwnWriteRegistry::process()->isBeingWritten(url)) {
        return true;
    }
    const auto again = url_helpers::contentModificationDate(url);
    return !again || !fresh.localModificationTime() || *again != *fresh.localModificationTime();
}

/// The text of a container's top-level content hash; none without one.
template <class Hash>
std::optional<std::string> contentHashText(const std::shared_ptr<Hash>& hash)
{
    if (!hash) {
        return std::nullopt;
    }
    return hash->string();
}

/// The text of a container's meta hash, lower case; none without one.
template <class Hash>
std::optional<std::string> metaHashText(const std::shared_ptr<Hash>& hash)
{
    if (!hash) {
        return std::nullopt;
    }
    return detail::lowercased(hash->hashString());
}

/// Writes a container's item row (with its content hash when
/// `savesContentHash`), or, when the item is marked for deletion, removes the
/// row and then its hashes; a row that cannot be removed keeps its hashes.
template <class ContentHash, class MetaHash>
void persistContainerRows(platform::Database& db, const LocalItem& item, bool isMarkedForDeletion,
                          const std::shared_ptr<ContentHash>& contentHash, const std::shared_ptr<MetaHash>& metaHash,
                          bool savesContentHash)
{
    if (isMarkedForDeletion) {
        if (!persistence_detail::deleteLocalItemRow(db, item)) {
            return;
        }
        if (contentHash) {
            persistence_detail::deleteHash(db, *contentHash);
        }
        if (metaHash) {
            persistence_detail::deleteHash(db, *metaHash);
        }
        return;
    }
    if (savesContentHash && contentHash) {
        persistence_detail::saveHash(db, *contentHash);
    }
    persistence_detail::saveLocalItem(db, item);
}

} // namespace

// ------------------------------------------------ LocalPersistableContainer

bool LocalPersistableContainer::shouldResetMetaHash(const LocalItem& oldItem, const LocalItem& newItem)
{
    return oldItem.name() != newItem.name() || oldItem.size() != newItem.size() ||
           oldItem.modificationTime() != newItem.modificationTime() ||
           oldItem.parentIdentifier() != newItem.parentIdentifier();
}

common::Result<void, SyncResolverError> LocalPersistableContainer::updateLocalItem(const URL& url,
                                                                                   const URL& rootDirectoryURL)
{
    // The number the record was found by may have passed to a new object:
    // the record of a deleted item never takes over the one that holds its
    // number now, with its server item, its hashes and its queued removal.
    if (!item_.isRoot() && item_.isAnotherItemAt(url)) {
        return refuseAnotherItemAt(url, rootDirectoryURL);
    }
    auto fresh = LocalItem::make(url, rootDirectoryURL, item_.remoteIdentifier());
    if (!fresh) {
        return std::unexpected(fresh.error());
    }
    takeFreshItem(url, std::move(*fresh));
    return {};
}

common::Result<void, SyncResolverError> LocalPersistableContainer::updateLocalItem(const URL& url,
                                                                                   const URL& rootDirectoryURL,
                                                                                   const DiskStatus& status)
{
    if (!item_.isRoot() && item_.isAnotherItemAt(status)) {
        return refuseAnotherItemAt(url, rootDirectoryURL);
    }
    auto fresh = LocalItem::make(url, rootDirectoryURL, item_.remoteIdentifier(), status);
    if (!fresh) {
        return std::unexpected(fresh.error());
    }
    takeFreshItem(url, std::move(*fresh));
    return {};
}

common::Result<void, SyncResolverError> LocalPersistableContainer::updateLocalItem(const URL& url,
                                                                                   const URL& rootDirectoryURL,
                                                                                   const DiskStatus& status,
                                                                                   const LocalItem::Folder& folder)
{
    if (!item_.isRoot() && item_.isAnotherItemAt(status)) {
        return refuseAnotherItemAt(url, rootDirectoryURL);
    }
    auto fresh = LocalItem::make(url, rootDirectoryURL, item_.remoteIdentifier(), status, folder);
    if (!fresh) {
        return std::unexpected(fresh.error());
    }
    takeFreshItem(url, std::move(*fresh));
    return {};
}

common::Result<void, SyncResolverError> LocalPersistableContainer::refuseAnotherItemAt(const URL& url,
                                                                                       const URL& rootDirectoryURL) const
{
    SyncLog::localItem()->info("{} holds the inode number {} of the deleted {}: its record is not taken over",
                               url.string(), item_.identifier().string(), item_.rootRelativePath());
    return std::unexpected(SyncResolverError::notFoundOnFileSystem(item_.url(rootDirectoryURL)));
}

void LocalPersistableContainer::takeFreshItem(const URL& url, LocalItem fresh)
{
    if (fresh.type() == ItemType::directory && item_.type() == ItemType::directory &&
        fresh.modificationTime() != item_.modificationTime() && folderTimeMayBeOwnWritesPassingOne(url, fresh)) {
        // Kept as stored: read again once the folder has settled, a change
        // of the user's still shows.
        fresh.setModificationTime(item_.modificationTime());
        fresh.setLocalModificationTime(item_.localModificationTime());
    }
    if (shouldResetMetaHash(item_, fresh)) {
        dropMetaHash();
    }
    item_ = std::move(fresh);
}

common::Result<void, SyncResolverError> LocalPersistableContainer::deleteItem(const URL& rootDirectoryURL)
{
    const URL path = item_.url(rootDirectoryURL);
    if (item_.isRoot() || !isStrictlyBelow(path, rootDirectoryURL)) {
        return std::unexpected(detail::refusedLocalItem("Refusing to delete " + path.string() + ": not an item below the sync root"));
    }
    // The identity of the object at the stored path: its inode and its kind.
    // A stale row whose path now holds another object leaves that object alone.
    if (auto same = item_.checkStillAt(path); !same) {
        return std::unexpected(std::move(same).error());
    }
    // Linux hands a freed inode number to the next new object at once, so the
    // number alone can name a newcomer at the old path: the kind and the
    // modification time (whole seconds, as stored) must match as well.
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || S_ISDIR(status.st_mode) != (item_.type() == ItemType::directory) ||
        static_cast<std::int64_t>(status.st_mtim.tv_sec) != common::secondsSince1970(item_.modificationTime())) {
        SyncLog::localItem()->warning("The object at {} is not the recorded item any more; leaving it alone",
                                      path.string());
        return std::unexpected(SyncResolverError::notFoundOnFileSystem(path));
    }
    const std::optional<common::Date> parentDate = url_helpers::parentContentModificiationDate(path);
    auto item = PathBelowRoot::open(rootDirectoryURL, path);
    if (auto removed = item ? item->removeRecursively() : std::unexpected(item.error()); !removed) {
        return std::unexpected(SyncResolverError::from(removed.error()));
    }
    if (parentDate) {
        url_helpers::setParentContentModificiationDate(path, *parentDate);
    }
    markForDeletion();
    return {};
}

common::Result<void, SyncResolverError> LocalPersistableContainer::rename(const std::string& name,
                                                                          const URL& rootDirectoryURL,
                                                                          RemoteNamesFetcher* remoteNamesFetcher)
{
    auto renamed = item_.rename(name, rootDirectoryURL, remoteNamesFetcher);
    if (renamed) {
        dropMetaHash();
    }
    return renamed;
}

common::Result<void, SyncResolverError> LocalPersistableContainer::move(const URL& destination,
                                                                        const URL& rootDirectoryURL,
                                                                        RemoteNamesFetcher* remoteNamesFetcher)
{
    return item_.move(destination, rootDirectoryURL, remoteNamesFetcher);
}

common::Result<void, SyncResolverError> LocalPersistableContainer::updateModifiedTime(common::Date date,
                                                                                      const URL& rootDirectoryURL)
{
    auto updated = item_.updateModifiedTime(date, rootDirectoryURL);
    if (updated) {
        dropMetaHash();
    }
    return updated;
}

void LocalPersistableContainer::linkToRemoteContainer(const RemotePersistableContainer* remoteContainer)
{
    item_.setRemoteIdentifier(remoteContainer != nullptr ? std::optional<ItemIdentifier>(remoteContainer->item().identifier())
                                                         : std::nullopt);
}

// -------------------------------------------------- LocalDirectoryContainer

LocalDirectoryContainer::LocalDirectoryContainer(LocalItem item, std::shared_ptr<DirectoryContentHash> contentHash,
                                                 std::shared_ptr<DirectoryMetaHash> metaHash)
    : LocalPersistableContainer(std::move(item))
    , contentHash_(std::move(contentHash))
    , metaHash_(std::move(metaHash))
{
}

common::Result<std::shared_ptr<LocalDirectoryContainer>, SyncResolverError> LocalDirectoryContainer::make(
    const URL& localURL, const LocalContainerRemoteInfo& remoteInfo, const URL& rootDirectoryURL)
{
    auto item = itemWithRemoteInfo(localURL, remoteInfo, rootDirectoryURL);
    if (!item) {
        return std::unexpected(item.error());
    }
    return std::make_shared<LocalDirectoryContainer>(std::move(*item), nullptr, nullptr);
}

common::Result<std::shared_ptr<LocalDirectoryContainer>, SyncResolverError> LocalDirectoryContainer::create(
    const URL& url, const SyncAPIItem& fromAPI, const URL& rootDirectoryURL, RemoteNamesFetcher* remoteNamesFetcher)
{
    const URL requested = normalizedPath(url);
    const std::string requestedName = requested.filename().string();
    // The server's name must be one path component by itself ("a/b" joined to
    // a folder would reach a subfolder), and so must the last one of the URL.
    if (!isAcceptableItemName(fromAPI.name()) || !isAcceptableItemName(requestedName) ||
        !isStrictlyBelow(requested, rootDirectoryURL)) {
        return std::unexpected(detail::refusedLocalItem("Refusing to create the directory " + url.string() +
                                       ": the name or the place is not usable below the sync root"));
    }
    const URL parent = requested.parent_path();
    const std::optional<common::Date> parentDate = url_helpers::parentContentModificiationDate(requested);

    std::int64_t attempt = 0;
    URL candidate = requested;
    std::optional<std::set<std::string>> knownNames;
    while (true) {
        if (!knownNames || !knownNames->contains(nfcNormalized(candidate.filename().string()))) {
            auto directory = PathBelowRoot::open(rootDirectoryURL, candidate);
            auto made = directory ? directory->makeDirectory(0700) : std::unexpected(directory.error());
            if (made) {
                (void)directory->setModificationDate(fromAPI.modificationTime());
                break;
            }
            if (!made.error().isSystemError(EEXIST)) {
                return std::unexpected(SyncResolverError::from(made.error()));
            }
        }
        ++attempt;
        candidate = parent / LocalItem::conflictName(requestedName, attempt);
        if (!knownNames && remoteNamesFetcher != nullptr) {
            auto names = remoteNamesFetcher->fetchNamesOnRemote();
            if (!names) {
                return std::unexpected(std::move(names).error());
            }
            knownNames.emplace();
            for (const auto& name : *names) {
                knownNames->insert(nfcNormalized(name));
            }
        }
    }
    if (auto exclusive = file_manager::makeItemOwnerExclusive(candidate, rootDirectoryURL); !exclusive) {
        return std::unexpected(SyncResolverError::from(exclusive.error()));
    }
    if (parentDate) {
        url_helpers::setParentContentModificiationDate(candidate, *parentDate);
    }
    return make(candidate, {ItemIdentifier(fromAPI.remoteIdentifier()), fromAPI.modificationTime()}, rootDirectoryURL);
}

std::optional<std::string> LocalDirectoryContainer::topLevelContentHashValue() const
{
    return contentHashText(contentHash_);
}

std::optional<std::string> LocalDirectoryContainer::metaHashValue() const
{
    return metaHashText(metaHash_);
}

void LocalDirectoryContainer::persist(platform::Database& db)
{
    // A folder's content hash is stored with it.
    persistContainerRows(db, item(), isMarkedForDeletion(), contentHash_, metaHash_, true);
}

// ------------------------------------------------------- LocalFileContainer

LocalFileContainer::LocalFileContainer(LocalItem item, std::shared_ptr<PersistableMultiLevelHash> contentHash,
                                       std::shared_ptr<FileMetaHash> metaHash)
    : LocalPersistableContainer(std::move(item))
    , contentHash_(std::move(contentHash))
    , metaHash_(std::move(metaHash))
{
}

namespace {

/// Deletes the local content hashes of the file and those of its folders
/// (`deleteFileContentHashes`); the batch mark right after, when they are gone
/// and the calling thread runs a batch.
std::optional<BatchMark> deleteLocalContentHashes(PersistenceManager& persistenceManager,
                                                  const ItemIdentifier& itemIdentifier)
{
    if (!persistenceManager.deleteFileContentHashes(itemIdentifier, HashLocation::local, true)) {
        return std::nullopt;
    }
    return currentBatchMark(persistenceManager);
}

/// Stores all nodes of `tree` in one go, after `deleteLocalContentHashes`
/// answered `deletedAt`; its top node in storable form.
common::Result<std::shared_ptr<PersistableMultiLevelHash>, SyncResolverError>
storeContentTreeNodes(PersistenceManager& persistenceManager, const FileContentHashTree& tree,
                      const std::optional<BatchMark>& deletedAt)
{
    // What was deleted is the local side's: a tree of another side has its
    // old nodes deleted with it.
    const bool local = tree.topLevelHash().location() == HashLocation::local;
    if (auto stored = persistenceManager.persist(tree, local ? deletedAt : std::nullopt); !stored) {
        return std::unexpected(stored.error());
    }
    return tree.topLevelHash().toPersistable();
}

/// The content hash tree of the file at `url`, read once; a failure is logged.
common::Result<FileContentHashTree, SyncResolverError> computeTree(const ItemIdentifier& itemIdentifier, const URL& url)
{
    auto tree = FileContentHashTree::compute(itemIdentifier, url);
    if (!tree) {
        SyncLog::hash()->warning("Caught error while calculating contentHash for {} {}: {}", itemIdentifier.string(),
                                 url.string(), tree.error().description());
        return std::unexpected(tree.error().toSyncResolverError());
    }
    return std::move(*tree);
}

} // namespace

common::Result<std::shared_ptr<LocalFileContainer>, SyncResolverError> LocalFileContainer::make(
    const URL& localURL, const LocalContainerRemoteInfo& remoteInfo, const URL& rootDirectoryURL,
    PersistenceManager& persistenceManager, bool calculateContentHash, const FileContentHashTree* writtenTree)
{
    auto item = itemWithRemoteInfo(localURL, remoteInfo, rootDirectoryURL);
    if (!item) {
        return std::unexpected(item.error());
    }
    if (!item->size()) {
        return std::unexpected(
            SyncResolverError::unexpectedSituation("A file should always have a size. URL: " + localURL.string()));
    }
    std::shared_ptr<PersistableMultiLevelHash> contentHash;
    if (calculateContentHash) {
        // The tree of the bytes just written stands for the file while the
        // file is still the one written, at the length written.
        const bool written = writtenTree != nullptr && writtenTree->size() == *item->size() &&
                             writtenTree->topLevelHash().itemIdentifier() == item->identifier();
        auto top = written ? storeContentHashTree(persistenceManager, item->identifier(), *writtenTree)
                           : topLevelContentHash(persistenceManager, item->identifier(), localURL);
        if (!top) {
            return std::unexpected(top.error());
        }
        contentHash = std::move(*top);
    }
    return std::make_shared<LocalFileContainer>(std::move(*item), std::move(contentHash), nullptr);
}

common::Result<std::shared_ptr<PersistableMultiLevelHash>, SyncResolverError> LocalFileContainer::topLevelContentHash(
    PersistenceManager& persistenceManager, const ItemIdentifier& itemIdentifier, const URL& url)
{
    // Stale hashes must not outlive a failed computation: the file is picked
    // up again by the search for files without content hash.
    const auto deletedAt = deleteLocalContentHashes(persistenceManager, itemIdentifier);
    auto tree = computeTree(itemIdentifier, url);
    if (!tree) {
        return std::unexpected(std::move(tree).error());
    }
    return storeContentTreeNodes(persistenceManager, *tree, deletedAt);
}

common::Result<FileContentHashTree, SyncResolverError> persistence_detail::computeContentHashTree(
    PersistenceManager& persistenceManager, const ItemIdentifier& itemIdentifier, const URL& url)
{
    auto tree = computeTree(itemIdentifier, url);
    if (!tree) {
        // As above: the failed file keeps no stale hash.
        (void)persistenceManager.deleteFileContentHashes(itemIdentifier, HashLocation::local, true);
    }
    return tree;
}

common::Result<std::shared_ptr<PersistableMultiLevelHash>, SyncResolverError> LocalFileContainer::storeContentHashTree(
    PersistenceManager& persistenceManager, const ItemIdentifier& itemIdentifier, const FileContentHashTree& tree)
{
    const auto deletedAt = deleteLocalContentHashes(persistenceManager, itemIdentifier);
    return storeContentTreeNodes(persistenceManager, tree, deletedAt);
}

std::shared_ptr<common::Cancelable> LocalFileContainer::recalculateContentHash(
    const URL& url, FileContentHashProviding& provider, std::shared_ptr<platform::DispatchQueue> completionQueue,
    FileContentHashProviding::CompletionHandler completionHandler)
{
    return provider.topLevelContentHash(
        item().identifier(), url, std::move(completionQueue),
        [self = shared_from_this(),
         completionHandler = std::move(completionHandler)](FileContentHashProviding::TopLevelResult result) {
            self->contentHash_ = result && *result ? (*result)->toPersistable() : nullptr;
            if (completionHandler) {
                completionHandler(std::move(result));
            }
        });
}

std::string LocalFileContainer::conflictName(std::string_view suffix, std::int64_t failedAttempts) const
{
    const URL path(item().name());
    // The same split as the conflict names of `LocalItem`: a leading dot does
    // not start an extension (".bashrc" has none), the last dot otherwise does.
    std::string name = path.stem().string() + std::string(suffix);
    if (failedAttempts >= 1) {
        name += "(" + std::to_string(failedAttempts) + ")";
    }
    return name + path.extension().string();
}

std::optional<std::string> LocalFileContainer::topLevelContentHashValue() const
{
    return contentHashText(contentHash_);
}

std::optional<std::string> LocalFileContainer::metaHashValue() const
{
    return metaHashText(metaHash_);
}

void LocalFileContainer::persist(platform::Database& db)
{
    // A file's content tree is stored when it is computed (`storeContentTreeNodes`).
    persistContainerRows(db, item(), isMarkedForDeletion(), contentHash_, metaHash_, false);
}

} // namespace korvana::sync
