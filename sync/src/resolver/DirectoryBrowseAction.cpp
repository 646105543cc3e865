/*
 * Decides whether a folder's children are visited after the folder itself was resolved, and names
 * the actions as text.
 */
#include <KorvanaSync/resolver/DirectoryBrowseAction.h>

#include <KorvanaSync/persistence/PersistenceManager.h>

namespace korvana::sync {

std::string_view toString(DirectoryBrowseAction action) noexcept
{
    switch (action) {
    case DirectoryBrowseAction::browseChildren: return "browseChildren";
    case DirectoryBrowseAction::overridableStop: return "overridableStop";
    case DirectoryBrowseAction::hardStop: return "hardStop";
    }
    return "unknown";
}

// Only overridableStop needs the database: it gives way when something under the local item, or
// the item itself, is syncing. A folder without a local identifier stays stopped, and a failed
// look-up counts as not syncing.
bool shouldBrowseChildren(DirectoryBrowseAction action, const std::optional<ItemIdentifier>& localIdentifier,
                          PersistenceManager& persistenceManager)
{
    switch (action) {
    case DirectoryBrowseAction::browseChildren: return true;
    case DirectoryBrowseAction::hardStop: return false;
    case DirectoryBrowseAction::overridableStop: break;
    }
    if (!localIdentifier) {
        return false;
    }
    if (auto syncing = persistenceManager.areThereSyncingItems(*localIdentifier); syncing && *syncing) {
        return true;
    }
    auto status = persistenceManager.fetchItemSyncStatus(*localIdentifier);
    return status && *status && (*status)->itemSyncStatusCase == ItemSyncStatusCases::syncing;
}

} // namespace korvana::sync
