#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace korvana::sync {

/// The badge status handed to the application.
enum class KvItemSyncStatus { error, readOnly, syncing, synced, selectivelyNotSynced, ignored };

/// The status case kept in `item_sync_status`, stored as its position minus
/// one (-1 to 5).
enum class ItemSyncStatusCases { unknown, error, readOnly, syncing, synced, selectivelyNotSynced, ignored };

inline constexpr std::array<ItemSyncStatusCases, 7> allItemSyncStatusCases{
    ItemSyncStatusCases::unknown, ItemSyncStatusCases::error,  ItemSyncStatusCases::readOnly,
    ItemSyncStatusCases::syncing, ItemSyncStatusCases::synced, ItemSyncStatusCases::selectivelyNotSynced,
    ItemSyncStatusCases::ignored};

/// -1 for `unknown`, 0 to 5 for the others.
std::int64_t storedValue(ItemSyncStatusCases statusCase) noexcept;
/// 0 to 5 give `error` to `ignored`; anything else (-1 included) gives
/// `unknown` and logs "Trying to init a ItemSyncStatusCases with unsupported
/// int: <value>" at error level on "ItemStatus".
ItemSyncStatusCases itemSyncStatusCaseFromStoredValue(std::int64_t value);
/// `unknown` shows as `error`; every other case as its namesake.
KvItemSyncStatus toKvItemSyncStatus(ItemSyncStatusCases statusCase) noexcept;
std::string_view toString(ItemSyncStatusCases statusCase) noexcept;

} // namespace korvana::sync
