#pragma once

#include <KorvanaSync/hashes/SingleLevelHash.h>

#include <KorvanaPlatform/sqlite/Database.h>
#include <KorvanaPlatform/sqlite/Row.h>

#include <memory>
#include <string>
#include <string_view>

namespace korvana::sync {

/// The stored form of the single-level hashes (a row of "single_level_hash",
/// key lr, item_id, type). One implementation serves the four record classes;
/// each fixes its type and its name in descriptions.
class PersistableSingleLevelHash : public SingleLevelHash {
public:
    static constexpr std::string_view databaseTableName = "single_level_hash";

    const ItemIdentifier& itemIdentifier() const override { return itemIdentifier_; }
    HashLocation location() const override { return location_; }
    HashType type() const override { return type_; }
    /// The text as given or as read from the row.
    const std::string& hashString() const noexcept { return hashString_; }
    /// The text in lower case (forty "0" for an empty directory content or
    /// meta-only hash).
    std::string string() const override;
    common::Result<HashBytes, HashError> bytes() const override;
    /// "<Class>(hashString: ..., itemIdentifier: ..., location: ..., type: ...)".
    std::string debugDescription() const override;

    /// lr, type, item_id, hash.
    platform::DatabaseColumns encode() const;
    static std::vector<std::string> primaryKeyColumns() { return {"lr", "item_id", "type"}; }
    /// "lr", "item_id", "type" with their stored values.
    static platform::DatabaseColumns dictionaryPrimaryKey(HashLocation hashLocation, const ItemIdentifier& itemID,
                                                          HashType hashType);

protected:
    PersistableSingleLevelHash(std::string_view className, HashType type, bool emptyIsZero, ItemIdentifier itemIdentifier,
                               HashLocation location, std::string hashString);

private:
    std::string_view className_;
    HashType type_;
    bool emptyIsZero_;
    ItemIdentifier itemIdentifier_;
    HashLocation location_;
    std::string hashString_;
};

namespace persistence_detail {
/// item_id, lr and hash of a single_level_hash row (the type column is not read).
struct SingleLevelHashRowValues {
    ItemIdentifier itemIdentifier;
    HashLocation location;
    std::string hash;
};
SingleLevelHashRowValues readSingleLevelHashRow(const platform::Row& row);
} // namespace persistence_detail

} // namespace korvana::sync
