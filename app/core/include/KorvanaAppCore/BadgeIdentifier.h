#pragma once

#include <KorvanaSync/status/ItemSyncStatusCases.h>

#include <string_view>

namespace korvana::app {

/// The badge identifier of an item's sync status, the same for badge replies
/// and pushes: "error", "readOnly", "syncing", "synced",
/// "selectivelyNotSynced" or "ignored".
std::string_view badgeIdentifier(sync::KvItemSyncStatus status) noexcept;

} // namespace korvana::app
