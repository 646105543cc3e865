#pragma once

#include <KorvanaSync/persistence/PersistenceManager.h>
#include <KorvanaSync/status/ItemSyncStatusService.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace korvana::sync {

class LocalItem;
class LocalItemIgnoreDecider;
class SyncTaskStatus;

/// Derives an item's badge case from the sync database, the gathered errors
/// and the ignore rules, and stores it in "item_sync_status" (the row is
/// written only when its case changes). In order: an item with a gathered or
/// propagated error is `error`; an item unknown to the database is `ignored`
/// or `syncing`; an item missing any of its four hashes (or its server item)
/// is `syncing`; with equal hashes it is `synced` unless a direct child is
/// stored as `syncing`; otherwise `syncing`. A failing database read gives
/// `error`. No state of its own: any thread may call it.
class KvItemSyncStatusService final : public ItemSyncStatusService {
public:
    KvItemSyncStatusService(std::shared_ptr<PersistenceManager> persistenceManager,
                            std::shared_ptr<LocalItemIgnoreDecider> localItemIgnoreDecider,
                            std::shared_ptr<SyncTaskStatus> syncTaskStatus);

    /// Derives the item's case. A stored item's case is derived and stored in
    /// one write transaction (the caller's batch, inside one): no other
    /// derivation comes between. An item the database does not hold is
    /// answered from a snapshot, without the writer, and so is a stored item
    /// when that transaction cannot begin; nothing is stored then.
    ItemSyncStatusCases status(const ItemIdentifier& forLocalIdentifier, const std::filesystem::path& url) override;
    /// Every item's `status`, in one transaction: what the items' cases are
    /// worked out from is read for all of them at once, and the cases that
    /// changed are written together (each write still succeeding or failing
    /// alone). Gives exactly what `status` one item after another gives.
    std::vector<ItemSyncStatusCases> statuses(std::span<const Item> items) override;
    /// `statuses`, with `ordered` called for all the items inside the write
    /// transaction that stores the cases, once they are worked out: the
    /// database's one writer orders it with every other derivation. When that
    /// transaction fails, each item is worked out again by `status` and
    /// ordered again, whether or not `ordered` had been called inside the
    /// failed one (another writer's derivation of the item can have come in
    /// between): before its derivation and, for a stored item, inside the
    /// write transaction that derives and stores its case.
    std::vector<ItemSyncStatusCases> orderedStatuses(std::span<const Item> items, const Ordered& ordered) override;

    /// The derivation alone, without storing it.
    ItemSyncStatusCases computeSyncStatus(const ItemIdentifier& forLocalIdentifier, const std::filesystem::path& url);

private:
    /// `status`, with `ordered`, when given, called inside the write
    /// transaction that derives and stores a stored item's case, once it is
    /// derived.
    ItemSyncStatusCases statusOrdered(const ItemIdentifier& forLocalIdentifier, const std::filesystem::path& url,
                                      const std::function<void()>& ordered);
    /// The derivation; `isStored` tells whether the item is in the database
    /// once the derivation has read it (left empty when it ended before).
    ItemSyncStatusCases derive(const ItemIdentifier& forLocalIdentifier, const std::filesystem::path& url,
                               std::optional<bool>& isStored);

    /// The items' four hashes, as their containers answer them.
    struct Hashes {
        std::optional<std::string> localContent;
        std::optional<std::string> localMeta;
        std::optional<std::string> remoteContent;
        std::optional<std::string> remoteMeta;
    };
    /// The case of an item the database has no local item for.
    ItemSyncStatusCases caseOfItemNotStored(const std::filesystem::path& url);
    /// The rule's end once the item and its hashes are known; asks
    /// `hasSyncingChild` only for hashes that agree.
    ItemSyncStatusCases caseOfHashes(const LocalItem& localItem, const Hashes& hashes,
                                     const std::function<bool()>& hasSyncingChild);
    /// `statuses` inside its transaction.
    std::vector<ItemSyncStatusCases> deriveAndStoreTogether(std::span<const Item> items);
    /// The rule for one item from what was read for many (`fact` none for an
    /// item without a local item).
    ItemSyncStatusCases caseOfFacts(const Item& item, bool hasGatheredError,
                                    const PersistenceManager::ItemStatusFacts* fact,
                                    const std::function<bool()>& hasSyncingChild);

    const std::shared_ptr<PersistenceManager> persistenceManager_;
    const std::shared_ptr<LocalItemIgnoreDecider> localItemIgnoreDecider_;
    const std::shared_ptr<SyncTaskStatus> syncTaskStatus_;
};

} // namespace korvana::sync
