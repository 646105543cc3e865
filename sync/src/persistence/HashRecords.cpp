// The stored forms of the hash records: single_level_hash and multi_level_hash rows.

#include <KorvanaSync/hashes/FileContentHash.h>
#include <KorvanaSync/hashes/PersistableMultiLevelHash.h>
#include <KorvanaSync/hashes/PersistableSingleLevelHash.h>

#include "hashes/HashRecordSupport.h"

#include <algorithm>
#include <cctype>

namespace korvana::sync {

namespace {

} // namespace

// Translates hash records to and from database columns: encode builds a full row,
// dictionaryPrimaryKey builds just the columns that identify one, and readRow and fromRow turn a
// row back into values. Hashes are lowercased when written but taken as stored when read. The
// column names are repeated as literals in each function, so renaming one means changing writer,
// key and reader together.
platform::DatabaseColumns PersistableSingleLevelHash::encode() const
{
    return {{"lr", toStoredString(location())},
            {"type", toStoredString(type())},
            {"item_id", itemIdentifier().string()},
            {"hash", detail::lowercased(string())}};
}

platform::DatabaseColumns PersistableSingleLevelHash::dictionaryPrimaryKey(HashLocation hashLocation,
                                                                          const ItemIdentifier& itemID,
                                                                          HashType hashType)
{
    return {{"lr", toStoredString(hashLocation)}, {"item_id", itemID.string()}, {"type", toStoredString(hashType)}};
}

// The type column is left unread, so two rows that differ only in type give equal values here; a
// caller that needs the type must get it elsewhere.
PersistableSingleLevelHash::RowValues PersistableSingleLevelHash::readRow(const platform::Row& row)
{
    return {ItemIdentifier(row.get<std::string>("item_id")),
            hashLocationFromStoredString(row.get<std::string>("lr")), row.get<std::string>("hash")};
}

platform::DatabaseColumns PersistableMultiLevelHash::encode() const
{
    return {{"item_id", itemIdentifier().string()},
            {"lr", toStoredString(location())},
            {"level", hashLevel()},
            {"type", toStoredString(type())},
            {"block", blockNumber()},
            {"hash", detail::lowercased(string())}};
}

// Unlike the single-level key, this one leaves out the type: hashes of two types for the same
// location, item, level 0 and block 3 share one key.
platform::DatabaseColumns PersistableMultiLevelHash::dictionaryPrimaryKey(HashLocation hashLocation,
                                                                         const ItemIdentifier& itemID,
                                                                         std::int64_t level, std::int64_t blockNumber)
{
    return {{"lr", toStoredString(hashLocation)},
            {"item_id", itemID.string()},
            {"level", level},
            {"block", blockNumber}};
}

std::shared_ptr<FileContentHash> FileContentHash::fromRow(const platform::Row& row)
{
    ItemIdentifier item(row.get<std::string>("item_id"));
    const HashLocation location = hashLocationFromStoredString(row.get<std::string>("lr"));
    const auto level = row.get<std::uint64_t>("level");
    const auto block = row.get<std::uint64_t>("block");
    std::string hash = row.get<std::string>("hash");
    const ContentHashType kind = toContentHashType(hashTypeFromStoredString(row.get<std::string>("type")));
    // Block goes before level here, the reverse of the key order; both are unsigned 64-bit values,
    // so swapping them would still compile.
    return std::make_shared<FileContentHash>(std::move(item), location, kind, std::move(hash), block, level);
}

} // namespace korvana::sync
