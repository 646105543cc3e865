#pragma once

#include <KorvanaSync/core/ItemType.h>
#include <KorvanaSync/persistence/ItemIdentifier.h>
#include <KorvanaSync/status/ItemSyncStatusCases.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvana::sync {

/// The stored record of one item's status case (table "item_sync_status":
/// "local_id", "item_sync_status_case").
struct ItemSyncStatus {
    static constexpr const char* tableName = "item_sync_status";
    ItemIdentifier localIdentifier;
    ItemSyncStatusCases itemSyncStatusCase = ItemSyncStatusCases::unknown;
};

/// What happens when an observed item reaches its status case.
enum class ItemSyncStatusChangedAction { localDelete, notify };

/// One observation of the item status observer.
struct ItemSyncStatusObservation {
    ItemIdentifier itemIdenfier;
    std::optional<ItemIdentifier> parentItemIdentifier;
    ItemSyncStatusCases syncStatusCaseToObserve = ItemSyncStatusCases::synced;
    ItemSyncStatusChangedAction actionToPerform = ItemSyncStatusChangedAction::localDelete;
    ItemType itemType = ItemType::file;
};

/// The item status observer as the database's update forwarder and the
/// selective-sync clean-up see it.
class ItemSyncStatusObserverable {
public:
    virtual ~ItemSyncStatusObserverable() = default;

    virtual void addObservation(const ItemSyncStatusObservation& syncItemObservation) = 0;
    virtual bool hasObservation(const std::string& localIdentifierString) = 0;
    virtual bool hasChildrenObserving(const std::string& localIdenfierString) = 0;
    virtual void removeObservation(const std::string& localIdentifierString) = 0;
    /// Hands the change to the observer's queue and returns at once.
    virtual void statusChanged(const ItemIdentifier& forLocalIdenfier, ItemSyncStatusCases itemSyncStatusCase) = 0;
    /// The changes of many items, in their order: by default one
    /// `statusChanged` after another.
    virtual void statusesChanged(const std::vector<std::pair<ItemIdentifier, ItemSyncStatusCases>>& changes)
    {
        for (const auto& [identifier, statusCase] : changes) {
            statusChanged(identifier, statusCase);
        }
    }

protected:
    ItemSyncStatusObserverable() = default;
    ItemSyncStatusObserverable(const ItemSyncStatusObserverable&) = default;
    ItemSyncStatusObserverable& operator=(const ItemSyncStatusObserverable&) = default;
};

} // namespace korvana::sync
