#include <KorvanaSync/status/KvItemSyncStatusService.h>

#include <KorvanaSync/core/SyncLog.h>
#include <KorvanaSync/local/LocalItemIgnoreDecider.h>
#include <KorvanaSync/persistence/LocalPersistableContainer.h>
#include <KorvanaSync/persistence/PersistenceBatch.h>
#include <KorvanaSync/persistence/PersistenceManager.h>
#include <KorvanaSync/persistence/RemotePersistableContainer.h>
#include <KorvanaSync/status/SyncTaskStatus.h>

#include <KorvanaPlatform/sqlite/DatabaseBatch.h>

#include <string>
#include <utility>

namespace korvana::sync {

namespace {

/// A failed database read: the derivation ends with `error`.
struct DerivationFailed {
    SyncResolverError error;
};

template <class T>
T valueOrDerivationFailure(PersistenceManager::Result<T> result)
{
    if (!result) {
        throw DerivationFailed{std::move(result.error())};
    }
    return std::move(*result);
}

} // namespace

KvItemSyncStatusService::KvItemSyncStatusService(std::shared_ptr<PersistenceManager> persistenceManager,
                                                 std::shared_ptr<LocalItemIgnoreDecider> localItemIgnoreDecider,
                                                 std::shared_ptr<SyncTaskStatus> syncTaskStatus)
    : persistenceManager_(std::move(persistenceManager))
    , localItemIgnoreDecider_(std::move(localItemIgnoreDecider))
    , syncTaskStatus_(std::move(syncTaskStatus))
{
}

ItemSyncStatusCases KvItemSyncStatusService::status(const ItemIdentifier& forLocalIdentifier,
                                                    const std::filesystem::path& url)
{
    // The derivation reads the database several times in a row for every
    // change of an item: one reader and one snapshot serve all of them, and
    // the derivation's own read of the item tells whether it is stored. The
    // store compares with the stored case as it is when it writes, so its
    // read is not part of that snapshot.
    const auto [statusCase, isStored] = [&] {
        const platform::DatabaseReadSession reads(*persistenceManager_->databasePool());
        std::optional<bool> knownToBeStored;
        const auto derived = derive(forLocalIdentifier, url, knownToBeStored);
        if (knownToBeStored) {
            return std::pair(derived, PersistenceManager::Result<bool>(*knownToBeStored));
        }
        // The derivation ended before it read the item.
        auto localItem = persistenceManager_->fetchLocalItem(forLocalIdentifier);
        return std::pair(derived, localItem ? PersistenceManager::Result<bool>(localItem->has_value())
                                            : PersistenceManager::Result<bool>(std::unexpected(localItem.error())));
    }();
    if (!isStored) {
        SyncLog::sync()->warning("Failed persisting the current Item Sync Status with error: {}",
                                 isStored.error().description());
    } else if (*isStored) {
        const auto stored = persistenceManager_->persist(ItemSyncStatus{forLocalIdentifier, statusCase});
        if (!stored) {
            SyncLog::sync()->warning("Failed persisting the current Item Sync Status with error: {}",
                                     stored.error().description());
        }
    }
    return statusCase;
}

std::vector<ItemSyncStatusCases> KvItemSyncStatusService::statuses(std::span<const Item> items)
{
    if (items.empty()) {
        return {};
    }
    // One write transaction for the items, a single one too: the reads run on
    // the batch's connection, and the stored case is compared and written in
    // the same transaction. Alone, an item would take a reader for its
    // derivation, another for the stored case and the writer when it changed.
    std::vector<ItemSyncStatusCases> cases;
    const auto committed = performBatch(*persistenceManager_, [&] {
        cases.clear();
        cases.reserve(items.size());
        for (const auto& item : items) {
            cases.push_back(status(item.localIdentifier, item.url));
        }
    });
    if (!committed) {
        SyncLog::itemStatus()->warning("Cannot store the statuses of {} items at once, storing them one by one: {}",
                                       items.size(), committed.error().description());
        return ItemSyncStatusService::statuses(items);
    }
    return cases;
}

ItemSyncStatusCases KvItemSyncStatusService::computeSyncStatus(const ItemIdentifier& forLocalIdentifier,
                                                               const std::filesystem::path& url)
{
    std::optional<bool> isStored;
    return derive(forLocalIdentifier, url, isStored);
}

ItemSyncStatusCases KvItemSyncStatusService::derive(const ItemIdentifier& forLocalIdentifier,
                                                    const std::filesystem::path& url, std::optional<bool>& isStored)
{
    const auto log = SyncLog::itemStatus();
    try {
        if (syncTaskStatus_->hasError(forLocalIdentifier) ||
            valueOrDerivationFailure(persistenceManager_->isTherePropagatedError(forLocalIdentifier))) {
            return ItemSyncStatusCases::error;
        }

        const auto localContainer =
            valueOrDerivationFailure(persistenceManager_->fetchLocalPersistableContainer(forLocalIdentifier));
        isStored = localContainer != nullptr;
        if (!localContainer) {
            if (localItemIgnoreDecider_->shouldIgnoreItem(url, true, true)) {
                log->debug("Item at url {} is part of the ignored item", url.string());
                return ItemSyncStatusCases::ignored;
            }
            log->debug("Item at url {} not yet in DB, returning .syncing", url.string());
            return ItemSyncStatusCases::syncing;
        }

        const auto& localItem = localContainer->item();
        const auto path = localItem.rootRelativePath();
        std::shared_ptr<RemotePersistableContainer> remoteContainer;
        if (const auto& remoteIdentifier = localItem.remoteIdentifier()) {
            remoteContainer = valueOrDerivationFailure(persistenceManager_->fetchRemotePersistableContainer(*remoteIdentifier));
        }

        const auto localContent = localContainer->topLevelContentHashValue();
        const auto localMeta = localContainer->metaHashValue();
        const auto remoteContent = remoteContainer ? remoteContainer->topLevelContentHashValue() : std::nullopt;
        const auto remoteMeta = remoteContainer ? remoteContainer->metaHashValue() : std::nullopt;
        if (!localContent || !localMeta || !remoteContent || !remoteMeta) {
            log->info("Sync status: .syncing for {}. Missing at least one requirered hash", path);
            return ItemSyncStatusCases::syncing;
        }

        if (*localContent == *remoteContent && *localMeta == *remoteMeta) {
            const auto statusCase = valueOrDerivationFailure(persistenceManager_->areThereSyncingItems(localItem.identifier()))
                                        ? ItemSyncStatusCases::syncing
                                        : ItemSyncStatusCases::synced;
            log->debug("Sync status: {} for {}", toString(statusCase), path);
            return statusCase;
        }

        // The listed item only goes into the lines below: it is read for
        // them alone, not for every item whose hashes agree or are missing.
        std::optional<APIItemWithHash> apiItem;
        if (const auto& remoteIdentifier = localItem.remoteIdentifier()) {
            apiItem = valueOrDerivationFailure(persistenceManager_->fetchAPIItemWithHash(remoteIdentifier->string()));
        }
        const auto apiText = [&](const std::string& (APIItemWithHash::*hash)() const) {
            return apiItem ? "Optional(\"" + ((*apiItem).*hash)() + "\")" : std::string("nil");
        };
        log->info("Sync status: .syncing for {}", path);
        if (*localContent != *remoteContent) {
            log->info("CONTENT HASH DIFFERENCES FOR {}. Local: {} / Remote {} / API {}", path, *localContent,
                      *remoteContent, apiText(&APIItemWithHash::topLevelContentHash));
        }
        if (*localMeta != *remoteMeta) {
            log->info("META HASH DIFFERENCES FOR {}. Local: {} / Remote {} / API {}", path, *localMeta, *remoteMeta,
                      apiText(&APIItemWithHash::metaHash));
        }
        return ItemSyncStatusCases::syncing;
    } catch (const DerivationFailed& failure) {
        SyncLog::sync()->error("{}", failure.error.description());
        return ItemSyncStatusCases::error;
    }
}

} // namespace korvana::sync
