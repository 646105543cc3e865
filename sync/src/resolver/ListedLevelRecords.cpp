#include <KorvanaSync/resolver/ListedLevelRecords.h>

#include <KorvanaSync/persistence/LocalFileContainer.h>
#include <KorvanaSync/persistence/PersistenceManager.h>
#include <KorvanaSync/persistence/RemoteFileContainer.h>

#include <unordered_set>
#include <utility>

namespace korvana::sync {

std::shared_ptr<ListedLevelRecords> ListedLevelRecords::read(std::shared_ptr<PersistenceManager> persistenceManager,
                                                             Files files)
{
    const std::optional<BatchMark> mark = currentBatchMark(*persistenceManager);
    if (!mark || files.empty()) {
        return nullptr;
    }
    std::vector<ItemIdentifier> fileIdentifiers;
    std::vector<ItemIdentifier> linkedIdentifiers;
    std::unordered_set<std::string> seen;
    fileIdentifiers.reserve(files.size());
    linkedIdentifiers.reserve(files.size() + 1);
    const auto addLinked = [&](const std::string& identifier) {
        if (seen.insert(identifier).second) {
            linkedIdentifiers.emplace_back(identifier);
        }
    };
    for (const auto& file : files) {
        fileIdentifiers.emplace_back(file->remoteIdentifier());
        addLinked(file->remoteIdentifier());
        if (const auto& parent = file->parentRemoteIdentifier()) {
            addLinked(*parent);
        }
    }
    auto linked = persistenceManager->fetchLocalItemsLinkedTo(linkedIdentifiers);
    auto remote = persistenceManager->fetchRemoteItems(fileIdentifiers);
    // Most sync folders have no such record at all: one look answers for
    // every file of the run.
    auto nonReadable = persistenceManager->hasNonReadableItems();
    if (!linked || !remote || !nonReadable) {
        return nullptr;
    }
    auto records = std::make_shared<ListedLevelRecords>(std::move(persistenceManager), *mark);
    for (const auto& identifier : linkedIdentifiers) {
        records->linkedLocalItems_.try_emplace(identifier.string());
    }
    for (auto& item : *linked) {
        // Every row found is linked to one of the identifiers asked for.
        const std::string key = item.remoteIdentifier()->string();
        records->linkedLocalItems_[key] = std::move(item);
    }
    for (const auto& identifier : fileIdentifiers) {
        records->remoteItems_.try_emplace(identifier.string());
    }
    records->names_.reserve(files.size());
    for (const auto& file : files) {
        records->names_.push_back(file->name());
    }
    for (auto& item : *remote) {
        const std::string key = item.identifier().string();
        records->remoteItems_[key] = std::move(item);
    }
    records->noNonReadableItems_ = !*nonReadable;
    // The reads ran in the batch: a write between them and the mark would
    // leave records that no look-up may take.
    if (currentBatchMark(*records->persistenceManager_) != mark) {
        return nullptr;
    }
    return records;
}

ListedLevelRecords::ListedLevelRecords(std::shared_ptr<PersistenceManager> persistenceManager, BatchMark mark)
    : persistenceManager_(std::move(persistenceManager))
    , mark_(mark)
{
}

bool ListedLevelRecords::isCurrent()
{
    if (stale_) {
        return false;
    }
    const std::optional<BatchMark> now = currentBatchMark(*persistenceManager_);
    if (!now || now->batch != mark_.batch) {
        stale_ = true;
        return false;
    }
    // Every row changed since the records were read must have been changed
    // by a write confined to some items, one after the other: the records
    // of those items go, the others still answer as read.
    while (mark_.changes != now->changes) {
        const ConfinedBatchWrite* const write = confinedWriteAfter(*persistenceManager_, mark_);
        if (write == nullptr || write->to > now->changes) {
            stale_ = true;
            return false;
        }
        forget(*write);
        mark_.changes = write->to;
    }
    return true;
}

void ListedLevelRecords::forget(const ConfinedBatchWrite& write)
{
    for (const auto& remoteIdentifier : write.remoteIdentifiers) {
        remoteItems_.erase(remoteIdentifier);
        linkedLocalItems_.erase(remoteIdentifier);
    }
    for (const auto& localIdentifier : write.localIdentifiers) {
        folderFiles_.erase(localIdentifier);
        std::erase_if(linkedLocalItems_, [&](const auto& entry) {
            return entry.second && entry.second->identifier().string() == localIdentifier;
        });
    }
}

auto ListedLevelRecords::localItemLinkedTo(const std::string& remoteIdentifier) -> Result<std::optional<LocalItem>>
{
    if (isCurrent()) {
        if (const auto found = linkedLocalItems_.find(remoteIdentifier); found != linkedLocalItems_.end()) {
            return found->second;
        }
    }
    return persistenceManager_->fetchLocalItemForRemoteIdentifier(ItemIdentifier(remoteIdentifier));
}

std::optional<std::optional<RemoteItem>> ListedLevelRecords::knownRemoteItem(const std::string& remoteIdentifier)
{
    if (isCurrent()) {
        if (const auto found = remoteItems_.find(remoteIdentifier); found != remoteItems_.end()) {
            return found->second;
        }
    }
    return std::nullopt;
}

bool ListedLevelRecords::knowsNoNonReadableItem()
{
    // No confined write touches the non-readable item records.
    return noNonReadableItems_ && isCurrent();
}

auto ListedLevelRecords::remoteFileContainer(const std::string& remoteIdentifier)
    -> Result<std::shared_ptr<RemoteFileContainer>>
{
    if (auto known = knownRemoteItem(remoteIdentifier)) {
        return persistenceManager_->fetchRemoteFileContainerOf(std::move(*known));
    }
    return persistenceManager_->fetchRemoteFileContainer(ItemIdentifier(remoteIdentifier));
}

auto ListedLevelRecords::localFileContainerLinkedTo(const RemoteItem& remoteItem)
    -> Result<std::shared_ptr<LocalFileContainer>>
{
    auto linked = localItemLinkedTo(remoteItem.identifier().string());
    if (!linked) {
        return std::unexpected(std::move(linked).error());
    }
    return persistenceManager_->fetchLocalFileContainerOfLinked(*linked);
}

void ListedLevelRecords::readFolder(const ItemIdentifier& folderLocalIdentifier)
{
    folder_ = folderLocalIdentifier;
    auto children = persistenceManager_->fetchLocalFileContainersOfChildren(folderLocalIdentifier, names_);
    if (!children) {
        return; // each look-up reads for itself
    }
    for (auto& child : *children) {
        folderFiles_.insert_or_assign(child.identifier.string(), std::move(child.container));
    }
}

auto ListedLevelRecords::localFileContainer(const ItemIdentifier& localIdentifier,
                                            const std::optional<std::string>& folderRemoteIdentifier)
    -> Result<std::shared_ptr<LocalFileContainer>>
{
    if (folderRemoteIdentifier && isCurrent()) {
        const auto folder = linkedLocalItems_.find(*folderRemoteIdentifier);
        if (folder != linkedLocalItems_.end() && folder->second) {
            const ItemIdentifier& folderIdentifier = folder->second->identifier();
            if (!folder_) {
                // Read while the records still answer as read: what the
                // other records were read with, or what the confined writes
                // since then left.
                readFolder(folderIdentifier);
            }
            if (*folder_ == folderIdentifier) {
                // Handed out once: the resolution that takes a container
                // may change it, and another look-up of the same item (a
                // second name of the same file) gets one as read.
                if (auto found = folderFiles_.extract(localIdentifier.string())) {
                    return std::move(found.mapped());
                }
            }
        }
    }
    return persistenceManager_->fetchLocalFileContainer(localIdentifier);
}

} // namespace korvana::sync
