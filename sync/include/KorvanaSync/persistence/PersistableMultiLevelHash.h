#pragma once

#include <KorvanaSync/hashes/MultiLevelHash.h>

#include <KorvanaPlatform/sqlite/Database.h>

#include <cstdint>
#include <string_view>

namespace korvana::sync {

/// The stored form of a node of a file content hash tree (a row of
/// "multi_level_hash", key lr, item_id, level, block; the type is not part of
/// the key).
class PersistableMultiLevelHash : public MultiLevelHash {
public:
    static constexpr std::string_view databaseTableName = "multi_level_hash";

    /// item_id, lr, level, type, block, hash.
    virtual platform::DatabaseColumns encode() const = 0;
    static std::vector<std::string> primaryKeyColumns() { return {"lr", "item_id", "level", "block"}; }
    /// "lr", "item_id", "level", "block" with their stored values.
    static platform::DatabaseColumns dictionaryPrimaryKey(HashLocation hashLocation, const ItemIdentifier& itemID,
                                                          std::int64_t level, std::int64_t blockNumber);
};

} // namespace korvana::sync
