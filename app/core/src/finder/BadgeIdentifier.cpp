/*
 * Maps each sync status to the text that names its badge in replies and pushes.
 */
#include <KorvanaAppCore/BadgeIdentifier.h>

namespace korvana::app {

std::string_view badgeIdentifier(sync::KvItemSyncStatus status) noexcept
{
    // Without a default label, compilers can warn about an unhandled enumerator; a value outside
    // the enumeration ends at the final "error".
    switch (status) {
    case sync::KvItemSyncStatus::error: return "error";
    case sync::KvItemSyncStatus::readOnly: return "readOnly";
    case sync::KvItemSyncStatus::syncing: return "syncing";
    case sync::KvItemSyncStatus::synced: return "synced";
    case sync::KvItemSyncStatus::selectivelyNotSynced: return "selectivelyNotSynced";
    case sync::KvItemSyncStatus::ignored: return "ignored";
    }
    return "error";
}

} // namespace korvana::app
