#pragma once

#include <KorvanaSync/hashes/MultiLevelHash.h>

#include <KorvanaPlatform/sqlite/Database.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvana::sync {

/// A content-tree node in the form the sync database keeps: one row of
/// `multi_level_hash` with `item_id` = `itemIdentifier()`, `lr` and `type` =
/// the stored texts of `location()` and `type()`, `level` = `hashLevel()`,
/// `block` = `blockNumber()` and `hash` = `string()` in lower case. The key is
/// (lr, item_id, level, block): the type is not part of it, so one location,
/// item, level and block hold one node whatever its type. `FileContentHash`
/// is the one such record (`FileContentHash::fromRow` reads a row back).
class PersistableMultiLevelHash : public MultiLevelHash {
public:
    static constexpr std::string_view databaseTableName = "multi_level_hash";

    /// item_id, lr, level, type, block, hash.
    platform::DatabaseColumns encode() const;
    static std::vector<std::string> primaryKeyColumns() { return {"lr", "item_id", "level", "block"}; }
    /// "lr", "item_id", "level", "block" with their stored values.
    static platform::DatabaseColumns dictionaryPrimaryKey(HashLocation hashLocation, const ItemIdentifier& itemID,
                                                          std::int64_t level, std::int64_t blockNumber);
};

} // namespace korvana::sync
