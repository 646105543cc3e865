#include <KorvanaSync/status/KvItemSyncStatusService.h>

#include <KorvanaSync/core/SyncLog.h>
#include <KorvanaSync/local/LocalItemIgnoreDecider.h>
#include <KorvanaSync/persistence/LocalPersistableContainer.h>
#include <KorvanaSync/persistence/PersistenceBatch.h>
#include <KorvanaSync/persistence/PersistenceManager.h>
#include <KorvanaSync/persistence/RemotePersistableContainer.h>
#include <KorvanaSync/status/SyncTaskStatus.h>

#include <KorvanaPlatform/LogLevel.h>
#include <KorvanaPlatform/sqlite/DatabaseBatch.h>

#include <string>
#include <unordered_map>
#include <unordered_set>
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

void warnNotStored(const SyncResolverError& error)
{
    SyncLog::sync()->warning("Failed persisting the current Item Sync Status with error: {}", error.description());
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
    return statusOrdered(forLocalIdentifier, url, {});
}

ItemSyncStatusCases KvItemSyncStatusService::statusOrdered(const ItemIdentifier& forLocalIdentifier,
                                                           const std::filesystem::path& url,
                                                           const std::function<void()>& ordered)
{
    // Most queries are about items the database does not hold (yet): their
    // case is derived from one snapshot, without waiting for the writer, and
    // is not stored. A stored item's case is derived and stored in one
    // write transaction, as a batch of items is: a derivation on another
    // thread can then only come wholly before or after it. Derived from a
    // snapshot and stored after it, the case could overwrite a newer one
    // stored meanwhile and stay until the item changed again. The reads run
    // on the transaction's connection, and its own read of the item tells
    // whether it is stored. Inside a batch of the caller's this joins it.
    {
        const platform::DatabaseReadSession reads(*persistenceManager_->databasePool());
        auto localItem = persistenceManager_->fetchLocalItem(forLocalIdentifier);
        if (!localItem || !localItem->has_value()) {
            std::optional<bool> knownToBeStored;
            const auto derived = derive(forLocalIdentifier, url, knownToBeStored);
            if (!localItem) {
                warnNotStored(localItem.error());
            }
            return derived;
        }
    }
    auto statusCase = ItemSyncStatusCases::error;
    bool begun = false;
    const auto committed = performBatch(*persistenceManager_, [&] {
        begun = true;
        std::optional<bool> knownToBeStored;
        statusCase = derive(forLocalIdentifier, url, knownToBeStored);
        if (ordered) {
            ordered();
        }
        if (!knownToBeStored) {
            // The derivation ended before it read the item.
            auto localItem = persistenceManager_->fetchLocalItem(forLocalIdentifier);
            if (!localItem) {
                warnNotStored(localItem.error());
                return;
            }
            knownToBeStored = localItem->has_value();
        }
        if (*knownToBeStored) {
            const auto stored = persistenceManager_->persist(ItemSyncStatus{forLocalIdentifier, statusCase});
            if (!stored) {
                warnNotStored(stored.error());
            }
        }
    });
    if (!committed) {
        warnNotStored(committed.error());
        if (!begun) {
            // The writer cannot be had (another process holds the database,
            // or it is closing): nothing was derived, so the case is derived
            // from a snapshot, as for an item the database does not hold, and
            // stored nothing. A caller ordering it numbered it before this
            // read, as a case that stores nothing is.
            const platform::DatabaseReadSession reads(*persistenceManager_->databasePool());
            std::optional<bool> knownToBeStored;
            statusCase = derive(forLocalIdentifier, url, knownToBeStored);
        }
    }
    return statusCase;
}

std::vector<ItemSyncStatusCases> KvItemSyncStatusService::statuses(std::span<const Item> items)
{
    return orderedStatuses(items, [](std::size_t, std::size_t) {});
}

std::vector<ItemSyncStatusCases> KvItemSyncStatusService::orderedStatuses(std::span<const Item> items,
                                                                          const Ordered& ordered)
{
    if (items.empty()) {
        ordered(0, 0);
        return {};
    }
    // One write transaction for the items, a single one too: the reads run on
    // the batch's connection, and the stored case is compared and written in
    // the same transaction. Alone, an item would take a reader for its
    // derivation, another for the stored case and the writer when it changed.
    std::vector<ItemSyncStatusCases> cases;
    const auto committed = performBatch(*persistenceManager_, [&] {
        cases = deriveAndStoreTogether(items);
        ordered(0, items.size());
    });
    if (!committed) {
        SyncLog::itemStatus()->warning("Cannot store the statuses of {} items at once, storing them one by one: {}",
                                       items.size(), committed.error().description());
        // Each item is ordered again where it is worked out again: with a
        // number taken in the failed transaction, or once all are done,
        // another writer's derivation of the item that came in between would
        // be on the wrong side of this one. It is numbered before anything of
        // it is read, which orders a case that stores nothing (the item is
        // not in the database, or the writer cannot be had) before any
        // derivation that may store one after it, and once more where the
        // writer orders it when it is stored.
        cases.clear();
        for (std::size_t index = 0; index < items.size(); ++index) {
            const auto orderedHere = [&] { ordered(index, 1); };
            orderedHere();
            cases.push_back(statusOrdered(items[index].localIdentifier, items[index].url, orderedHere));
        }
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
    try {
        if (syncTaskStatus_->hasError(forLocalIdentifier) ||
            valueOrDerivationFailure(persistenceManager_->isTherePropagatedError(forLocalIdentifier))) {
            return ItemSyncStatusCases::error;
        }

        const auto localContainer =
            valueOrDerivationFailure(persistenceManager_->fetchLocalPersistableContainer(forLocalIdentifier));
        isStored = localContainer != nullptr;
        if (!localContainer) {
            return caseOfItemNotStored(url);
        }

        const auto& localItem = localContainer->item();
        std::shared_ptr<RemotePersistableContainer> remoteContainer;
        if (const auto& remoteIdentifier = localItem.remoteIdentifier()) {
            remoteContainer = valueOrDerivationFailure(persistenceManager_->fetchRemotePersistableContainer(*remoteIdentifier));
        }
        return caseOfHashes(localItem,
                            {localContainer->topLevelContentHashValue(), localContainer->metaHashValue(),
                             remoteContainer ? remoteContainer->topLevelContentHashValue() : std::nullopt,
                             remoteContainer ? remoteContainer->metaHashValue() : std::nullopt},
                            [&] { return valueOrDerivationFailure(persistenceManager_->areThereSyncingItems(localItem.identifier())); });
    } catch (const DerivationFailed& failure) {
        SyncLog::sync()->error("{}", failure.error.description());
        return ItemSyncStatusCases::error;
    }
}


ItemSyncStatusCases KvItemSyncStatusService::caseOfItemNotStored(const std::filesystem::path& url)
{
    const auto log = SyncLog::itemStatus();
    if (localItemIgnoreDecider_->shouldIgnoreItem(url, true, true)) {
        log->debug("Item at url {} is part of the ignored item", url.string());
        return ItemSyncStatusCases::ignored;
    }
    log->debug("Item at url {} not yet in DB, returning .syncing", url.string());
    return ItemSyncStatusCases::syncing;
}

ItemSyncStatusCases KvItemSyncStatusService::caseOfHashes(const LocalItem& localItem, const Hashes& hashes,
                                                          const std::function<bool()>& hasSyncingChild)
{
    const auto log = SyncLog::itemStatus();
    const auto path = localItem.rootRelativePath();
    const auto& [localContent, localMeta, remoteContent, remoteMeta] = hashes;
    if (!localContent || !localMeta || !remoteContent || !remoteMeta) {
        log->info("Sync status: .syncing for {}. Missing at least one requirered hash", path);
        return ItemSyncStatusCases::syncing;
    }

    if (*localContent == *remoteContent && *localMeta == *remoteMeta) {
        const auto statusCase = hasSyncingChild() ? ItemSyncStatusCases::syncing : ItemSyncStatusCases::synced;
        log->debug("Sync status: {} for {}", toString(statusCase), path);
        return statusCase;
    }

    // The listed item only goes into the lines below: it is read for
    // them alone, not for every item whose hashes agree or are missing, and
    // not at all while they are not written.
    if (!log->isEnabled(platform::LogLevel::info)) {
        return ItemSyncStatusCases::syncing;
    }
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
}

std::vector<ItemSyncStatusCases> KvItemSyncStatusService::deriveAndStoreTogether(std::span<const Item> items)
{
    std::vector<ItemSyncStatusCases> cases;
    cases.reserve(items.size());
    std::vector<ItemIdentifier> identifiers;
    identifiers.reserve(items.size());
    for (const auto& item : items) {
        identifiers.push_back(item.localIdentifier);
    }
    auto facts = persistenceManager_->fetchItemStatusFacts(identifiers);
    if (!facts) {
        // Each item reads on its own, and meets the failure on its own.
        for (const auto& item : items) {
            cases.push_back(status(item.localIdentifier, item.url));
        }
        return cases;
    }
    const std::vector<bool> gatheredErrors = syncTaskStatus_->hasErrors(identifiers);

    // The cases to store are written together, before anything that reads
    // what they change: before an item comes again and before a look at the
    // children of an item whose child is among them. The stored cases as
    // they are meanwhile, and the items whose children are among them.
    std::unordered_map<std::string, std::optional<std::int64_t>> storedNow;
    std::vector<std::pair<ItemSyncStatus, bool>> toStore;
    std::unordered_set<std::string> toStoreItems;
    std::unordered_set<std::string> parentsOfToStore;
    const auto storeNow = [&] {
        if (toStore.empty()) {
            return;
        }
        const auto stored = persistenceManager_->storeItemSyncStatuses(toStore);
        for (std::size_t index = 0; index < toStore.size(); ++index) {
            const auto& status = toStore[index].first;
            const auto* failure = !stored ? &stored.error() : (*stored)[index] ? &*(*stored)[index] : nullptr;
            if (failure != nullptr) {
                warnNotStored(*failure);
                continue;
            }
            storedNow.insert_or_assign(status.localIdentifier.string(), storedValue(status.itemSyncStatusCase));
        }
        toStore.clear();
        toStoreItems.clear();
        parentsOfToStore.clear();
    };

    for (std::size_t index = 0; index < items.size(); ++index) {
        const auto& item = items[index];
        const auto key = item.localIdentifier.string();
        if (toStoreItems.contains(key)) {
            storeNow();
        }
        const auto found = facts->find(key);
        const PersistenceManager::ItemStatusFacts* fact = found != facts->end() ? &found->second : nullptr;
        const auto statusCase = [&] {
            try {
                return caseOfFacts(item, gatheredErrors[index], fact, [&] {
                    if (parentsOfToStore.contains(key)) {
                        storeNow();
                    }
                    return valueOrDerivationFailure(persistenceManager_->areThereSyncingItems(item.localIdentifier));
                });
            } catch (const DerivationFailed& failure) {
                SyncLog::sync()->error("{}", failure.error.description());
                return ItemSyncStatusCases::error;
            }
        }();
        cases.push_back(statusCase);
        if (!fact) {
            continue; // nothing is stored for an item unknown to the database
        }
        const auto known = storedNow.find(key);
        const auto stored = known != storedNow.end() ? known->second : fact->storedCase;
        if (stored && itemSyncStatusCaseFromStoredValue(*stored) == statusCase) {
            continue;
        }
        toStore.emplace_back(ItemSyncStatus{item.localIdentifier, statusCase}, stored.has_value());
        toStoreItems.insert(key);
        if (const auto& parent = fact->localItem().parentIdentifier()) {
            parentsOfToStore.insert(parent->string());
        }
    }
    storeNow();
    return cases;
}

ItemSyncStatusCases KvItemSyncStatusService::caseOfFacts(const Item& item, bool hasGatheredError,
                                                         const PersistenceManager::ItemStatusFacts* fact,
                                                         const std::function<bool()>& hasSyncingChild)
{
    if (hasGatheredError) {
        return ItemSyncStatusCases::error;
    }
    if (!fact) {
        if (valueOrDerivationFailure(persistenceManager_->isTherePropagatedError(item.localIdentifier))) {
            return ItemSyncStatusCases::error;
        }
        return caseOfItemNotStored(item.url);
    }
    if (fact->hasPropagatedError) {
        return ItemSyncStatusCases::error;
    }
    if (!fact->localContainer) {
        throw DerivationFailed{
            SyncResolverError::unfulfilledRequirement("Unknown type for localItem " + fact->localItem().rootRelativePath())};
    }
    const auto& localItem = fact->localItem();
    const PersistenceManager::ItemStatusFacts::Remote* remote = nullptr;
    if (localItem.remoteIdentifier() && fact->remote) {
        if (fact->remote->type != ItemType::file && fact->remote->type != ItemType::directory) {
            throw DerivationFailed{SyncResolverError::unfulfilledRequirement("Unknown type for remoteItem " +
                                                                             fact->remote->name)};
        }
        remote = &*fact->remote;
    }
    return caseOfHashes(localItem,
                        {fact->localContainer->topLevelContentHashValue(), fact->localContainer->metaHashValue(),
                         remote ? remote->topLevelContentHashValue : std::nullopt,
                         remote ? remote->metaHashValue : std::nullopt},
                        hasSyncingChild);
}

} // namespace korvana::sync
