#include <KorvanaSync/core/Item.h>
#include <KorvanaSync/core/SyncLog.h>
#include <KorvanaSync/hashes/DirectoryContentHash.h>
#include <KorvanaSync/hashes/DirectoryContentHashUpdater.h>
#include <KorvanaSync/hashes/SimpleHash.h>
#include <KorvanaSync/persistence/PersistenceBatch.h>
#include <KorvanaSync/persistence/PersistenceManager.h>

#include <KorvanaCommon/Sha1.h>

#include <string>
#include <unordered_set>

namespace korvana::sync {

namespace {

const std::string localPlaceholder(40, 'f');
const std::string remotePlaceholder(40, 'e');

std::shared_ptr<const Hash> placeholder(HashLocation location)
{
    return std::make_shared<SimpleHash>(location == HashLocation::remote ? remotePlaceholder : localPlaceholder);
}

} // namespace

// ------------------------------------------------------------- operation

DirectoryContentHashOperation::DirectoryContentHashOperation(ItemIdentifier itemIdentifier, HashLocation location,
                                                             std::shared_ptr<PersistenceManager> persistenceManager,
                                                             Summing summing)
    : itemIdentifier_(std::move(itemIdentifier))
    , location_(location)
    , persistenceManager_(std::move(persistenceManager))
    , identifier_("directoryContentHash-" + itemIdentifier_.string())
    , summing_(summing)
{
    setName(identifier_.string());
}

void DirectoryContentHashOperation::main()
{
    if (isCancelled()) {
        return;
    }
    // The directory's reads, its children's sum and its new hash in one write
    // transaction: one commit instead of one for the sum and one for the
    // hash. Each write still succeeds or fails alone; when the commit fails,
    // nothing of it was kept (the journal's changed children included) and
    // the directory is done again without a batch.
    const auto update = [&] {
        auto item = persistenceManager_->fetchItem(itemIdentifier_, location_);
        if (!item || !*item) {
            const SyncResolverError error = item ? SyncResolverError::notFoundInDB() : item.error();
            SyncLog::hash()->info("Cannot calculate contentHash for {} item with identifier: {}: {}",
                                  toStoredString(location_), itemIdentifier_.string(), error.description());
            return;
        }
        updateContentHashReversed(**item);
    };
    if (auto committed = performBatch(*persistenceManager_, update); !committed) {
        SyncLog::hash()->warning("Cannot store the contentHash of {} item with identifier {} in one transaction, "
                                 "storing it without: {}",
                                 toStoredString(location_), itemIdentifier_.string(), committed.error().description());
        update();
    }
}

void DirectoryContentHashOperation::updateContentHashReversed(const Item& item)
{
    if (item.type() != ItemType::directory) {
        return;
    }
    if (summing_ == Summing::allChildren) {
        updateContentHashFromAllChildren(item);
        return;
    }
    auto children = persistenceManager_->fetchChildHashSum(item.identifier(), item.hashLocation());
    if (!children) {
        SyncLog::hash()->warning("Caught error while updating contentHash for {}: {}", item.debugDescription(),
                                 children.error().description());
        return;
    }
    if (children->malformed > 0) {
        updateContentHashFromAllChildren(item);
        return;
    }
    if (isCancelled()) {
        return;
    }
    // The children's digests enter as their sum: the sum of all digests does
    // not depend on how they are grouped.
    DirectoryContentHash::Hashes contentHashes;
    if (children->children > 0) {
        contentHashes.push_back(std::make_shared<SimpleHash>(common::hexString(children->sum)));
    }
    storeContentHash(item, std::move(contentHashes), {});
}

void DirectoryContentHashOperation::updateContentHashFromAllChildren(const Item& item)
{
    auto children = persistenceManager_->fetchItems(item.identifier(), item.hashLocation());
    if (!children) {
        SyncLog::hash()->warning("Caught error while updating contentHash for {}: {}", item.debugDescription(),
                                 children.error().description());
        return;
    }
    DirectoryContentHash::Hashes contentHashes;
    DirectoryContentHash::Hashes metaHashes;
    for (const auto& child : *children) {
        if (isCancelled()) {
            return;
        }
        switch (child->type()) {
        case ItemType::file:
            contentHashes.push_back(contentHashForFile(*child));
            metaHashes.push_back(metaHashForFile(*child));
            break;
        case ItemType::directory:
            contentHashes.push_back(contentHashForDir(*child));
            metaHashes.push_back(metaHashForDir(*child));
            break;
        default:
            SyncLog::hash()->debug("Should not have a item with an unknown type: {}", child->debugDescription());
            break;
        }
    }
    storeContentHash(item, std::move(contentHashes), std::move(metaHashes));
}

void DirectoryContentHashOperation::storeContentHash(const Item& item, DirectoryContentHash::Hashes contentHashes,
                                                     DirectoryContentHash::Hashes metaHashes)
{
    const auto fail = [&](const std::string& error) {
        SyncLog::hash()->warning("Caught error while updating contentHash for {}: {}", item.debugDescription(), error);
    };
    auto nonReadable = persistenceManager_->fetchNonReadableItems(item, std::nullopt);
    if (!nonReadable) {
        fail(nonReadable.error().description());
        return;
    }
    for (const auto& entry : *nonReadable) {
        contentHashes.push_back(std::make_shared<SimpleHash>(entry.contentHashString()));
        metaHashes.push_back(std::make_shared<SimpleHash>(entry.metaHashString()));
    }
    if (isCancelled()) {
        return;
    }
    auto hash = DirectoryContentHash::make(item.identifier(), item.hashLocation(), contentHashes, metaHashes);
    if (!hash) {
        fail(hash.error().description());
        return;
    }
    if (auto stored = persistenceManager_->persist(*hash, item.identifier()); !stored) {
        fail(stored.error().description());
    }
}

std::shared_ptr<const Hash> DirectoryContentHashOperation::contentHashForFile(const Item& item) const
{
    auto hash = persistenceManager_->fetchTopLevelFileContentHash(item.identifier(), item.hashLocation());
    return hash && *hash ? std::shared_ptr<const Hash>(*hash) : placeholder(item.hashLocation());
}

std::shared_ptr<const Hash> DirectoryContentHashOperation::metaHashForFile(const Item& item) const
{
    auto hash = persistenceManager_->fetchFileMetaHash(item.identifier(), item.hashLocation());
    return hash && *hash ? std::shared_ptr<const Hash>(*hash) : placeholder(item.hashLocation());
}

std::shared_ptr<const Hash> DirectoryContentHashOperation::contentHashForDir(const Item& item) const
{
    auto hash = persistenceManager_->fetchDirectoryContentHash(item.identifier(), item.hashLocation());
    return hash && *hash ? std::shared_ptr<const Hash>(*hash) : placeholder(item.hashLocation());
}

std::shared_ptr<const Hash> DirectoryContentHashOperation::metaHashForDir(const Item& item) const
{
    auto hash = persistenceManager_->fetchDirectoryMetaHash(item.identifier(), item.hashLocation());
    return hash && *hash ? std::shared_ptr<const Hash>(*hash) : placeholder(item.hashLocation());
}

// --------------------------------------------------------------- updater

DirectoryContentHashUpdater::DirectoryContentHashUpdater(std::shared_ptr<PersistenceManager> persistenceManager)
    : persistenceManager_(std::move(persistenceManager))
{
}

common::Result<std::vector<std::shared_ptr<DirectoryContentHashOperation>>, SyncResolverError>
DirectoryContentHashUpdater::allOperations(const ItemIdentifier& startingFromIdentifier, HashLocation location) const
{
    auto item = persistenceManager_->fetchItem(startingFromIdentifier, location);
    if (!item) {
        return std::unexpected(item.error());
    }
    if (!*item) {
        return std::unexpected(SyncResolverError::badHash(HashError::unfulfilledRequirement(
            "No " + std::string(toString(location)) + " item for identifier " + startingFromIdentifier.string())));
    }
    std::vector<std::shared_ptr<DirectoryContentHashOperation>> operations;
    if ((*item)->type() == ItemType::directory) {
        operations.push_back(std::make_shared<DirectoryContentHashOperation>((*item)->identifier(),
                                                                             (*item)->hashLocation(),
                                                                             persistenceManager_));
    }
    auto parent = parentItem(**item);
    // A damaged tree whose parents loop back must not chain forever.
    std::unordered_set<ItemIdentifier> visited{(*item)->identifier()};
    while (parent && *parent && visited.insert((*parent)->identifier()).second) {
        auto operation = std::make_shared<DirectoryContentHashOperation>((*parent)->identifier(),
                                                                         (*parent)->hashLocation(), persistenceManager_);
        if (!operations.empty()) {
            operation->addDependency(operations.back());
        }
        operations.push_back(std::move(operation));
        parent = parentItem(**parent);
    }
    if (!parent) {
        return std::unexpected(parent.error());
    }
    return operations;
}

common::Result<std::shared_ptr<Item>, SyncResolverError> DirectoryContentHashUpdater::parentItem(const Item& from) const
{
    std::shared_ptr<Item> parent;
    if (from.parentIdentifier()) {
        auto fetched = persistenceManager_->fetchItem(*from.parentIdentifier(), from.hashLocation());
        if (!fetched) {
            return std::unexpected(fetched.error());
        }
        parent = std::move(*fetched);
    }
    if (!parent) {
        SyncLog::hash()->info("No parent found for {}. DirectoryContentHash calculation stopped",
                              from.debugDescription());
    }
    return parent;
}

} // namespace korvana::sync
