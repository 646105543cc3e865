// Remote containers: server items with their server-side hashes.

#include <KorvanaSync/persistence/LocalFileContainer.h>
#include <KorvanaSync/persistence/RemoteDirectoryContainer.h>
#include <KorvanaSync/persistence/RemoteFileContainer.h>

#include "persistence/StoreSupport.h"
#include "hashes/HashRecordSupport.h"

#include <KorvanaSync/remote/SyncAPIItem.h>
#include <KorvanaSync/transfers/FileBlock.h>

#include <algorithm>
#include <cctype>

namespace korvana::sync {

namespace {

// The name hash is filled in only if the API item carries hashes, which the cast finds out. An
// item without a parent identifier gets no parent rather than an empty one.
RemoteItem itemFromAPI(const SyncAPIItem& api, PendingTransfer pendingTransfer)
{
    const auto* withHash = dynamic_cast<const SyncAPIItemWithHash*>(&api);
    const auto& parent = api.parentRemoteIdentifier();
    return RemoteItem(ItemIdentifier(api.remoteIdentifier()),
                      parent ? std::optional<ItemIdentifier>(ItemIdentifier(*parent)) : std::nullopt, api.name(),
                      withHash != nullptr ? std::optional<std::string>(withHash->nameHash()) : std::nullopt, api.type(),
                      api.size(), api.modificationTime(), pendingTransfer, api.writable());
}

// Builds the node for the hash of a whole file: block number 0 at the top level that the file's
// size calls for. The size must therefore be the one of the content that was hashed, and callers
// check that it is present first.
std::shared_ptr<FileContentHash> remoteTopNode(const ItemIdentifier& item, std::string hash, std::int64_t size)
{
    return std::make_shared<FileContentHash>(item, HashLocation::remote, ContentHashType::topLevel, std::move(hash), 0,
                                             FileBlock::topBlockLevelNumber(size));
}

SyncResolverError missingSize(const std::string& what)
{
    return SyncResolverError::unexpectedSituation("A file should always have a size. " + what);
}

} // namespace

// Only a file can fail here, namely when it has no size. Every type other than file becomes a
// directory container.
common::Result<std::shared_ptr<RemotePersistableContainer>, SyncResolverError> toRemotePersistableContainer(
    const SyncAPIItem& item, PendingTransfer pendingTransfer)
{
    if (item.type() == ItemType::file) {
        auto container = RemoteFileContainer::make(item, pendingTransfer);
        if (!container) {
            return std::unexpected(container.error());
        }
        return std::shared_ptr<RemotePersistableContainer>(std::move(*container));
    }
    return std::shared_ptr<RemotePersistableContainer>(RemoteDirectoryContainer::make(item, pendingTransfer));
}

// ------------------------------------------------------ RemoteFileContainer

RemoteFileContainer::RemoteFileContainer(RemoteItem item, std::shared_ptr<FileContentHash> contentHash,
                                         std::shared_ptr<FileMetaHash> metaHash)
    : RemotePersistableContainer(std::move(item))
    , contentHash_(std::move(contentHash))
    , metaHash_(std::move(metaHash))
{
}

// Refuses a file without a size, even one that carries no hashes. Both hashes stay null when the
// API item has none, so a null hash means unknown.
common::Result<std::shared_ptr<RemoteFileContainer>, SyncResolverError> RemoteFileContainer::make(
    const SyncAPIItem& fromAPI, PendingTransfer pendingTransfer)
{
    if (!fromAPI.size()) {
        return std::unexpected(missingSize("API object: " + fromAPI.path()));
    }
    RemoteItem item = itemFromAPI(fromAPI, pendingTransfer);
    std::shared_ptr<FileContentHash> contentHash;
    std::shared_ptr<FileMetaHash> metaHash;
    if (const auto* withHash = dynamic_cast<const SyncAPIItemWithHash*>(&fromAPI)) {
        contentHash = remoteTopNode(item.identifier(), withHash->topLevelContentHash(), *fromAPI.size());
        metaHash = std::make_shared<FileMetaHash>(FileMetaHash::fromStored(item.identifier(), HashLocation::remote, withHash->metaHash()));
    }
    return std::make_shared<RemoteFileContainer>(std::move(item), std::move(contentHash), std::move(metaHash));
}

// Takes over the listing of the server. Without hashes in it the meta hash is dropped, as it
// described the earlier fields, while the content hash stays. With hashes both are replaced.
common::Result<void, SyncResolverError> RemoteFileContainer::updateWith(const SyncAPIItem& syncAPIItem)
{
    const auto* withHash = dynamic_cast<const SyncAPIItemWithHash*>(&syncAPIItem);
    if (withHash == nullptr) {
        setItem(item().updatedWith(syncAPIItem));
        metaHash_.reset();
        return {};
    }
    // Checked before anything is set, so that a failure leaves the container as it was.
    if (!syncAPIItem.size()) {
        return std::unexpected(missingSize("API object: " + syncAPIItem.path()));
    }
    // The item goes first: updatedWith takes the identifier from the API item, and the hashes
    // below must be filed under that one.
    setItem(item().updatedWith(syncAPIItem));
    contentHash_ = remoteTopNode(item().identifier(), withHash->topLevelContentHash(), *syncAPIItem.size());
    metaHash_ = std::make_shared<FileMetaHash>(FileMetaHash::fromStored(item().identifier(), HashLocation::remote, withHash->metaHash()));
    return {};
}

// Combines the local file with the server's answer: hashes, size and time come from the local
// side, while identifier, parent and write permission come from the API item. A hash the local
// container cannot give leaves the present one in place.
common::Result<void, SyncResolverError> RemoteFileContainer::updateWith(const LocalPersistableContainer& localContainer,
                                                                        const SyncAPIItemWithHash& apiItem)
{
    const LocalItem& local = localContainer.item();
    if (!local.size()) {
        return std::unexpected(missingSize("Local object: " + local.rootRelativePath()));
    }
    setItem(item().updatedWith(local, apiItem));
    if (auto content = localContainer.topLevelContentHashValue()) {
        // The level is derived from the local size, because the hash is the local one.
        contentHash_ = remoteTopNode(item().identifier(), std::move(*content), *local.size());
    }
    if (auto meta = localContainer.metaHashValue()) {
        metaHash_ = std::make_shared<FileMetaHash>(FileMetaHash::fromStored(item().identifier(), HashLocation::remote, std::move(*meta)));
    }
    return {};
}

// Copies the content hash of another file container, with its block number and level, into a node
// under this item's own identifier. A directory is an error; a file without a content hash is a
// success that changes nothing.
common::Result<void, SyncResolverError> RemoteFileContainer::updateContentHash(const RemotePersistableContainer& other)
{
    const auto* file = dynamic_cast<const RemoteFileContainer*>(&other);
    if (file == nullptr) {
        return std::unexpected(
            SyncResolverError::unfulfilledRequirement("A file container cannot get a hash from a directory container."));
    }
    if (!file->contentHash_) {
        return {};
    }
    contentHash_ = std::make_shared<FileContentHash>(item().identifier(), item().hashLocation(), ContentHashType::topLevel,
                                                     file->contentHash_->string(), file->contentHash_->blockNumber(),
                                                     file->contentHash_->hashLevel());
    return {};
}

// Brings the remote record in line with the file just downloaded, then links the local item to it.
// If local and API hash are both "ab", the API hash is stored and nothing is pending. If the local
// hash is "ab" and the API says "cd", the old hash is kept and the item is marked for download
// again. If the local hash is not known, the old hash is kept with nothing pending.
common::Result<void, SyncResolverError> RemoteFileContainer::updateAfterSuccessfulDownload(
    LocalFileContainer& localContainer, const SyncAPIItemWithHash& apiItem)
{
    const LocalItem& local = localContainer.item();
    if (!local.size()) {
        return std::unexpected(missingSize("Container: " + local.debugDescription()));
    }
    const RemoteItem& current = item();
    // The record keeps its own name in either case, but its name hash survives only if the local
    // file bears the same name.
    std::optional<std::string> nameHash = local.name() == current.name() ? current.nameHash() : std::nullopt;
    PendingTransfer pending = PendingTransfer::none;
    if (!keepsContentHashAfterDownload(localContainer, apiItem)) {
        // The local size may stand in for the server's here, since both content hashes are equal.
        contentHash_ = remoteTopNode(current.identifier(), apiItem.topLevelContentHash(), *local.size());
    } else if (localContainer.topLevelContentHashValue()) {
        pending = PendingTransfer::download;
    }
    // The new item is complete before setItem replaces the one that current refers to; current is
    // not read after this.
    setItem(RemoteItem(current.identifier(), current.parentIdentifier(), current.name(), std::move(nameHash),
                       ItemType::file, local.size(), local.modificationTime(), pending, current.writable()));
    localContainer.item().setRemoteIdentifier(item().identifier());
    return {};
}

// True if the local hash is unknown or differs from the API's, so that the server's hash is not
// recorded for content that was not shown to match it.
bool RemoteFileContainer::keepsContentHashAfterDownload(const LocalFileContainer& localContainer,
                                                        const SyncAPIItemWithHash& apiItem)
{
    const auto localHash = localContainer.topLevelContentHashValue();
    return !localHash || *localHash != apiItem.topLevelContentHash();
}

common::Result<void, SyncResolverError> RemoteFileContainer::takeFromServer(const SyncAPIItemWithHash& apiItem,
                                                                            ServerFields fields)
{
    // The size matters only if the content is taken, because the level of the hash is derived from
    // it.
    if (fields.content && !apiItem.size()) {
        return std::unexpected(missingSize("API object: " + apiItem.path()));
    }
    const RemoteItem& current = item();
    // A full update made on the side; place and content below each pick their fields from it or
    // from the present item.
    const RemoteItem listed = current.updatedWith(apiItem);
    const RemoteItem& place = fields.place ? listed : current;
    const RemoteItem& content = fields.content ? listed : current;
    if (fields.content) {
        contentHash_ = remoteTopNode(current.identifier(), apiItem.topLevelContentHash(), *apiItem.size());
    }
    // Name, size and time go into the meta hash, and the mixed item may match neither the old
    // state nor the server's, so no earlier value is kept.
    metaHash_.reset();
    // Taking the server's content settles a pending transfer; a change of place alone does not.
    setItem(RemoteItem(current.identifier(), place.parentIdentifier(), place.name(), place.nameHash(), ItemType::file,
                       content.size(), content.modificationTime(),
                       fields.content ? PendingTransfer::none : current.pendingTransfer(), current.writable()));
    return {};
}

// Lowercased, so that callers comparing two values do not depend on the case in which the hash was
// delivered.
std::optional<std::string> RemoteFileContainer::topLevelContentHashValue() const
{
    if (!contentHash_) {
        return std::nullopt;
    }
    return detail::lowercased(contentHash_->currentLevelHashString());
}

std::optional<std::string> RemoteFileContainer::metaHashValue() const
{
    if (!metaHash_) {
        return std::nullopt;
    }
    return detail::lowercased(metaHash_->hashString());
}

// Writes or removes the item and its hashes in several statements. No transaction is opened here,
// so it is up to the caller to make them take effect together.
void RemoteFileContainer::persist(platform::Database& db)
{
    // A deletion mark wins over other changes: nothing of the item is saved after it.
    if (isMarkedForDeletion()) {
        db.execute("DELETE FROM remote_item WHERE id = ?", item().identifier().string());
        if (contentHash_) {
            persistence_detail::deleteHash(db, *contentHash_);
        }
        if (metaHash_) {
            persistence_detail::deleteHash(db, *metaHash_);
        }
        return;
    }
    // All remote top-level rows of the item are cleared first. A new size can move the hash to
    // another level, and a container without a hash has nothing to save, so an earlier row could
    // otherwise remain beside or instead of the present state.
    db.execute("DELETE FROM multi_level_hash WHERE item_id = ? AND type = ? AND lr = ?", item().identifier().string(),
               toStoredString(HashType::fileTopLevelContentHash), toStoredString(HashLocation::remote));
    if (contentHash_) {
        persistence_detail::saveHash(db, *contentHash_);
    }
    persistence_detail::saveRemoteItem(db, item(), wasReadFromStore());
}

// ------------------------------------------------- RemoteDirectoryContainer

RemoteDirectoryContainer::RemoteDirectoryContainer(RemoteItem item, std::shared_ptr<DirectoryContentHash> contentHash,
                                                   std::shared_ptr<DirectoryMetaHash> metaHash)
    : RemotePersistableContainer(std::move(item))
    , contentHash_(std::move(contentHash))
    , metaHash_(std::move(metaHash))
{
}

// Unlike the file variant this cannot fail, as a directory's hash has no level to derive from a
// size. Both hashes are set together or stay null together.
std::shared_ptr<RemoteDirectoryContainer> RemoteDirectoryContainer::make(const SyncAPIItem& fromAPI,
                                                                         PendingTransfer pendingTransfer)
{
    RemoteItem item = itemFromAPI(fromAPI, pendingTransfer);
    std::shared_ptr<DirectoryContentHash> contentHash;
    std::shared_ptr<DirectoryMetaHash> metaHash;
    if (const auto* withHash = dynamic_cast<const SyncAPIItemWithHash*>(&fromAPI)) {
        metaHash = std::make_shared<DirectoryMetaHash>(DirectoryMetaHash::fromStored(item.identifier(), HashLocation::remote, withHash->metaHash()));
        contentHash = std::make_shared<DirectoryContentHash>(DirectoryContentHash::fromStored(item.identifier(), HashLocation::remote,
                                                             withHash->topLevelContentHash()));
    }
    return std::make_shared<RemoteDirectoryContainer>(std::move(item), std::move(contentHash), std::move(metaHash));
}

// The meta hash is dropped on each listing, with or without hashes in it; the content hash is
// kept.
common::Result<void, SyncResolverError> RemoteDirectoryContainer::updateWith(const SyncAPIItem& syncAPIItem)
{
    setItem(item().updatedWith(syncAPIItem));
    metaHash_.reset();
    return {};
}

common::Result<void, SyncResolverError> RemoteDirectoryContainer::updateWith(
    const LocalPersistableContainer& localContainer, const SyncAPIItemWithHash& apiItem)
{
    // Set before the hash is built, which needs the identifier taken over from the API item.
    setItem(item().updatedWith(localContainer.item(), apiItem));
    if (auto meta = localContainer.metaHashValue()) {
        metaHash_ = std::make_shared<DirectoryMetaHash>(DirectoryMetaHash::fromStored(item().identifier(), HashLocation::remote, std::move(*meta)));
    } else {
        // Without a local meta hash none is kept, since the old one belongs to the fields just
        // replaced. The content hash is not touched by this update.
        metaHash_.reset();
    }
    return {};
}

// Copies the hash string of another directory under this item's identifier. A file container is an
// error, and a directory without a hash changes nothing.
common::Result<void, SyncResolverError> RemoteDirectoryContainer::updateContentHash(const RemotePersistableContainer& other)
{
    const auto* directory = dynamic_cast<const RemoteDirectoryContainer*>(&other);
    if (directory == nullptr) {
        return std::unexpected(
            SyncResolverError::unfulfilledRequirement("A directory container cannot get a hash from a file container."));
    }
    if (!directory->contentHash_) {
        return {};
    }
    contentHash_ = std::make_shared<DirectoryContentHash>(DirectoryContentHash::fromStored(item().identifier(), item().hashLocation(),
                                                          directory->contentHash_->string()));
    return {};
}

std::optional<std::string> RemoteDirectoryContainer::topLevelContentHashValue() const
{
    if (!contentHash_) {
        return std::nullopt;
    }
    return contentHash_->string();
}

std::optional<std::string> RemoteDirectoryContainer::metaHashValue() const
{
    if (!metaHash_) {
        return std::nullopt;
    }
    return detail::lowercased(metaHash_->hashString());
}

// A marked directory loses its row and is done; changes made to it before are not saved. Otherwise
// the hash is written first, if there is one, and then the item.
void RemoteDirectoryContainer::persist(platform::Database& db)
{
    if (isMarkedForDeletion()) {
        db.execute("DELETE FROM remote_item WHERE id = ?", item().identifier().string());
        return;
    }
    if (contentHash_) {
        persistence_detail::saveHash(db, *contentHash_);
    }
    persistence_detail::saveRemoteItem(db, item(), wasReadFromStore());
}

} // namespace korvana::sync
