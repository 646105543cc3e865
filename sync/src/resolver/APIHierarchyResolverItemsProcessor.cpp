#include <KorvanaSync/resolver/APIHierarchyResolverItemsProcessor.h>

#include "../hashes/HashRecordSupport.h"

#include <KorvanaSync/core/SyncLog.h>
#include <KorvanaSync/local/LocalItem.h>
#include <KorvanaSync/persistence/CachedLocalHashesAndIdentifiersContainer.h>
#include <KorvanaSync/persistence/PersistenceManager.h>
#include <KorvanaSync/persistence/RemoteFileContainer.h>
#include <KorvanaSync/transfers/PendingTransfer.h>
#include <KorvanaSync/transfers/Downloader.h>
#include <KorvanaSync/transfers/UnfinishedUpload.h>

#include <string>
#include <unordered_map>
#include <unordered_set>

namespace korvana::sync {

namespace {

using ChildHashes = std::unordered_map<std::string, CachedLocalHashesAndIdentifiersContainer>;

ChildHashes cachedChildren(PersistenceManager& persistenceManager, const std::optional<ItemIdentifier>& parent)
{
    ChildHashes cache;
    if (!parent) {
        return cache;
    }
    auto parentLocal = persistenceManager.fetchLocalItemForRemoteIdentifier(*parent);
    if (!parentLocal || !*parentLocal) {
        return cache;
    }
    auto rows = persistenceManager.fetchCachedLocalHashesAndIdentifiersContainers((*parentLocal)->identifier());
    if (!rows) {
        return cache;
    }
    for (auto& row : *rows) {
        if (row.remoteIdentifier) {
            // A later row with the same key wins.
            std::string key = row.remoteIdentifier->string();
            cache.insert_or_assign(std::move(key), std::move(row));
        }
    }
    return cache;
}

bool isUnchanged(const ChildHashes& cache, const SyncAPIItemWithHash& item)
{
    const auto found = cache.find(item.remoteIdentifier());
    if (found == cache.end()) {
        return false;
    }
    const CachedLocalHashesAndIdentifiersContainer& entry = found->second;
    return entry.contentHashString && *entry.contentHashString == item.topLevelContentHash() && entry.metaHashString &&
           *entry.metaHashString == item.metaHash() && entry.itemSyncStatusCase == ItemSyncStatusCases::synced;
}

/// Whether this device holds a file of the item's name in the item's folder
/// that is linked to no server item yet: its creation was sent, and the
/// answer with the new item's identifier never came back.
bool isOwnCreationWithoutAnswer(PersistenceManager& persistenceManager, const SyncAPIItemWithHash& item)
{
    if (!item.parentRemoteIdentifier()) {
        return false;
    }
    auto parentLocal =
        persistenceManager.fetchLocalItemForRemoteIdentifier(ItemIdentifier(*item.parentRemoteIdentifier()));
    if (!parentLocal || !*parentLocal) {
        return false;
    }
    auto children = persistenceManager.fetchLocalItems((*parentLocal)->identifier());
    if (!children) {
        return false;
    }
    for (const LocalItem& child : *children) {
        if (!child.remoteIdentifier() && child.name() == item.name()) {
            return true;
        }
    }
    return false;
}

/// Whether the marked item is this device's own upload left without its
/// waiting mark (the upload ended with the sign-in, or was cancelled when
/// the engine went offline, before its end was recorded): the stored record
/// already holds the marked version the server lists, which only this
/// device's own creation or upload answer records (another device's
/// unfinished upload is never taken), and the local file linked to it holds
/// other content, which never reached the server.
bool isOwnUploadCutShort(PersistenceManager& persistenceManager, const ChildHashes& cache,
                         const SyncAPIItemWithHash& item)
{
    const auto local = cache.find(item.remoteIdentifier());
    const std::string listed = detail::lowercased(item.topLevelContentHash());
    if (local == cache.end() || !local->second.contentHashString ||
        detail::lowercased(*local->second.contentHashString) == listed) {
        return false;
    }
    const auto remote = persistenceManager.fetchRemoteFileContainer(ItemIdentifier(item.remoteIdentifier()));
    if (!remote || !*remote || common::secondsSince1970((*remote)->item().modificationTime()) != unfinished_upload::markSeconds) {
        return false;
    }
    const auto recorded = (*remote)->topLevelContentHashValue();
    return recorded && *recorded == listed;
}

/// A file whose upload from another device is unfinished (cut short, or
/// still running) is left as this device has it until that upload ends.
/// The device whose upload it is takes it, to finish it: one it has a
/// waiting upload for, one it created without learning of it (the
/// creation's answer was lost), which it links and fills, or one whose
/// upload it recorded and that ended before it was marked as waiting.
bool isAnotherDevicesUnfinishedUpload(PersistenceManager& persistenceManager, const ChildHashes& cache,
                                      const SyncAPIItemWithHash& item)
{
    if (!unfinished_upload::isMarked(item)) {
        return false;
    }
    const auto stored = persistenceManager.fetchRemoteItem(ItemIdentifier(item.remoteIdentifier()));
    if (!stored) {
        return true;
    }
    if (!*stored) {
        return !isOwnCreationWithoutAnswer(persistenceManager, item);
    }
    return (*stored)->pendingTransfer() != PendingTransfer::upload &&
           !isOwnUploadCutShort(persistenceManager, cache, item);
}

} // namespace

KvAPIHierarchyResolverItemsProcessor::KvAPIHierarchyResolverItemsProcessor(
    std::shared_ptr<Downloader> downloader, std::shared_ptr<PersistenceManager> persistenceManager)
    : downloader_(std::move(downloader))
    , persistenceManager_(std::move(persistenceManager))
{
}

FilesDirectoriesContainer KvAPIHierarchyResolverItemsProcessor::processItems(
    const FilesDirectoriesContainer::Items& items, const std::optional<ItemIdentifier>& ofParentRemoteIdentifier)
{
    const ChildHashes cache = cachedChildren(*persistenceManager_, ofParentRemoteIdentifier);

    // Remote children still waiting for a download that never started; the
    // answer of the download queue is a snapshot.
    std::unordered_set<ItemIdentifier> pending;
    if (ofParentRemoteIdentifier && !downloader_->hasDownloadingOrQueuedItems()) {
        if (auto orphans =
                persistenceManager_->fetchOrphanRemoteIdentifiers(*ofParentRemoteIdentifier, PendingTransfer::download)) {
            pending.insert(orphans->begin(), orphans->end());
        }
    }

    FilesDirectoriesContainer result;
    std::unordered_set<ItemIdentifier> seen;
    for (const auto& item : items) {
        if (!pending.empty()) {
            seen.insert(ItemIdentifier(item->remoteIdentifier()));
        }
        if (isUnchanged(cache, *item)) {
            SyncLog::syncDecision()->debug("Skipping resolution of {}: no change detected", item->path());
            continue;
        }
        if (isAnotherDevicesUnfinishedUpload(*persistenceManager_, cache, *item)) {
            SyncLog::syncDecision()->info("Skipping resolution of {}: its upload has not finished", item->path());
            continue;
        }
        switch (item->type()) {
        case ItemType::file: result.files.push_back(item); break;
        case ItemType::directory: result.directories.push_back(item); break;
        default: result.unsupportedItems.push_back(item); break;
        }
    }

    for (const auto& identifier : pending) {
        if (!seen.contains(identifier)) {
            // A failing delete is retried by a later listing.
            (void)persistenceManager_->deleteRemoteItem(identifier, false, true);
        }
    }
    return result;
}

} // namespace korvana::sync
