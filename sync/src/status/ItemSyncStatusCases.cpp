/*
 * Converts a status case to and from its stored integer, and to KvItemSyncStatus and a text. Both
 * numeric forms are the enum's value minus one, so reordering the enumerators would change the
 * meaning of stored values.
 */
#include <KorvanaSync/status/ItemSyncStatusCases.h>

#include <KorvanaSync/core/SyncLog.h>

namespace korvana::sync {

std::int64_t storedValue(ItemSyncStatusCases statusCase) noexcept
{
    // A case with the value 0 is stored as -1, which reads back as unknown.
    return static_cast<std::int64_t>(statusCase) - 1;
}

ItemSyncStatusCases itemSyncStatusCaseFromStoredValue(std::int64_t value)
{
    // Stored 2 picks index 3. The range test keeps at() from throwing on a bad value.
    if (value >= 0 && value <= 5) {
        return allItemSyncStatusCases.at(static_cast<std::size_t>(value + 1));
    }
    SyncLog::itemStatus()->error("Trying to init a ItemSyncStatusCases with unsupported int: {}", value);
    return ItemSyncStatusCases::unknown;
}

KvItemSyncStatus toKvItemSyncStatus(ItemSyncStatusCases statusCase) noexcept
{
    // Unknown is reported as an error and is kept out of the subtraction below.
    if (statusCase == ItemSyncStatusCases::unknown) {
        return KvItemSyncStatus::error;
    }
    return static_cast<KvItemSyncStatus>(static_cast<int>(statusCase) - 1);
}

std::string_view toString(ItemSyncStatusCases statusCase) noexcept
{
    switch (statusCase) {
    case ItemSyncStatusCases::unknown: return "unknown";
    case ItemSyncStatusCases::error: return "error";
    case ItemSyncStatusCases::readOnly: return "readOnly";
    case ItemSyncStatusCases::syncing: return "syncing";
    case ItemSyncStatusCases::synced: return "synced";
    case ItemSyncStatusCases::selectivelyNotSynced: return "selectivelyNotSynced";
    case ItemSyncStatusCases::ignored: return "ignored";
    }
    return "unknown";
}

} // namespace korvana::sync
