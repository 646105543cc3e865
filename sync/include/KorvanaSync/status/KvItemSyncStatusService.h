#pragma once

#include <KorvanaSync/status/ItemSyncStatusService.h>

#include <filesystem>
#include <memory>
#include <optional>

namespace korvana::sync {

class LocalItemIgnoreDecider;
class PersistenceManager;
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

    ItemSyncStatusCases status(const ItemIdentifier& forLocalIdentifier, const std::filesystem::path& url) override;
    /// Every item's `status`, with the cases it stores written in one
    /// transaction (each write still succeeding or failing alone).
    std::vector<ItemSyncStatusCases> statuses(std::span<const Item> items) override;

    /// The derivation alone, without storing it.
    ItemSyncStatusCases computeSyncStatus(const ItemIdentifier& forLocalIdentifier, const std::filesystem::path& url);

private:
    /// The derivation; `isStored` tells whether the item is in the database
    /// once the derivation has read it (left empty when it ended before).
    ItemSyncStatusCases derive(const ItemIdentifier& forLocalIdentifier, const std::filesystem::path& url,
                               std::optional<bool>& isStored);

    const std::shared_ptr<PersistenceManager> persistenceManager_;
    const std::shared_ptr<LocalItemIgnoreDecider> localItemIgnoreDecider_;
    const std::shared_ptr<SyncTaskStatus> syncTaskStatus_;
};

} // namespace korvana::sync
