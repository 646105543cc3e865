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
    // The item and every stored parent in one read: a file's chain is asked
    // for each time its hashes may have changed.
    auto chain = persistenceManager_->fetchItemWithParents(startingFromIdentifier, location);
    if (!chain) {
        return std::unexpected(chain.error());
    }
    if (chain->empty()) {
        return std::unexpected(SyncResolverError::badHash(HashError::unfulfilledRequirement(
            "No " + std::string(toString(location)) + " item for identifier " + startingFromIdentifier.string())));
    }
    std::vector<std::shared_ptr<DirectoryContentHashOperation>> operations;
    const Item& item = *chain->front();
    if (item.type() == ItemType::directory) {
        operations.push_back(
            std::make_shared<DirectoryContentHashOperation>(item.identifier(), item.hashLocation(), persistenceManager_));
    }
    std::unordered_set<ItemIdentifier> met;
    for (std::size_t index = 0; index < chain->size(); ++index) {
        const Item& link = *(*chain)[index];
        met.insert(link.identifier());
        if (index == 0) {
            continue;
        }
        auto operation =
            std::make_shared<DirectoryContentHashOperation>(link.identifier(), link.hashLocation(), persistenceManager_);
        if (!operations.empty()) {
            operation->addDependency(operations.back());
        }
        operations.push_back(std::move(operation));
    }
    // The read stops at the top of the stored tree, or at a parent already
    // met when a damaged tree loops back, which is not the top.
    const Item& top = *chain->back();
    if (!top.parentIdentifier() || !met.contains(*top.parentIdentifier())) {
        SyncLog::hash()->info("No parent found for {}. DirectoryContentHash calculation stopped",
                              top.debugDescription());
    }
    return operations;
}

} // namespace korvana::sync
