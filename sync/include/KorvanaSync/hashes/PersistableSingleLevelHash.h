#pragma once

#include <KorvanaSync/hashes/SingleLevelHash.h>

#include <KorvanaPlatform/sqlite/Database.h>
#include <KorvanaPlatform/sqlite/Row.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korvana::sync {

/// A single-level hash in the form the sync database keeps: one row of
/// `single_level_hash` with `item_id` = `itemIdentifier()`, `lr` and `type` =
/// the stored texts of `location()` and `type()`, and `hash` = `string()` in
/// lower case (the directory content and meta-only hashes give the zero hash
/// for an empty text). A row with the same location, item and type replaces
/// the old one.
///
/// Reading a row back goes through `fromRow<Record>`, one implementation for
/// the four records: it reads item_id, lr and hash and hands them to the
/// record's own `fromStored(itemIdentifier, location, hashString)`, which
/// keeps the stored text as it is. The type column is not read: the record
/// class fixes the type (`FileMetaHash`, `DirectoryContentHash`,
/// `DirectoryMetaHash`, `DirectoryMetaOnlyHash`).
class PersistableSingleLevelHash : public SingleLevelHash {
public:
    static constexpr std::string_view databaseTableName = "single_level_hash";

    /// lr, type, item_id, hash.
    platform::DatabaseColumns encode() const;
    static std::vector<std::string> primaryKeyColumns() { return {"lr", "item_id", "type"}; }
    /// "lr", "item_id", "type" with their stored values.
    static platform::DatabaseColumns dictionaryPrimaryKey(HashLocation hashLocation, const ItemIdentifier& itemID,
                                                          HashType hashType);

    /// The record of class `Record` for a single_level_hash row. Throws
    /// `platform::DatabaseError` for a missing or NULL column.
    template <class Record>
    static std::shared_ptr<Record> fromRow(const platform::Row& row)
    {
        auto values = readRow(row);
        return std::make_shared<Record>(
            Record::fromStored(std::move(values.itemIdentifier), values.location, std::move(values.hash)));
    }

private:
    struct RowValues {
        ItemIdentifier itemIdentifier;
        HashLocation location;
        std::string hash;
    };
    static RowValues readRow(const platform::Row& row);
};

} // namespace korvana::sync
