/*
 * Prepares the statement that looks up cached hashes and identifiers by parent, and builds one
 * object from a result row, whose columns are read by name and so must be called exactly what the
 * lookups here say.
 */
#include <KorvanaSync/persistence/CachedLocalHashesAndIdentifiersContainer.h>

#include "persistence/TableDefinitions.h"

namespace korvana::sync {

platform::Statement CachedLocalHashesAndIdentifiersContainer::fetchFilesRequest(const ItemIdentifier& parentLocalIdentifier,
                                                                               platform::Database& db)
{
    // The text is built on the first call and kept for later ones; the statement itself is
    // prepared on the database passed in each time.
    static const std::string text = persistence_detail::cachedLocalHashesAndIdentifiersText();
    return db.prepare(text).arguments(parentLocalIdentifier.string());
}

CachedLocalHashesAndIdentifiersContainer CachedLocalHashesAndIdentifiersContainer::fromRow(const platform::Row& row)
{
    CachedLocalHashesAndIdentifiersContainer result;
    result.localIdentifier = ItemIdentifier(row.get<std::string>("localIdentifier"));
    // A NULL column leaves the field as default construction made it, as with the sync status
    // below.
    if (auto remote = row.get<std::optional<std::string>>("remoteIdentifier")) {
        result.remoteIdentifier = ItemIdentifier(std::move(*remote));
    }
    result.parentLocalIdentifier = ItemIdentifier(row.get<std::string>("parentLocalIdentifier"));
    if (const auto status = row.get<std::optional<std::int64_t>>("itemSyncStatus")) {
        result.itemSyncStatusCase = itemSyncStatusCaseFromStoredValue(*status);
    }
    result.metaHashString = row.get<std::optional<std::string>>("metaHash");
    result.contentHashString = row.get<std::optional<std::string>>("contentHash");
    return result;
}

} // namespace korvana::sync
