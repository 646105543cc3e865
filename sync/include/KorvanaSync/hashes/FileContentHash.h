#pragma once

#include <KorvanaSync/persistence/PersistableMultiLevelHash.h>

#include <KorvanaPlatform/sqlite/Row.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvana::sync {

/// One node of a file's content hash tree, as stored and as read back.
/// Its type follows the `ContentHashType` it is built with: `partial` gives
/// "f_partial_chash", `topLevel` "f_top_level_chash", anything else "unknown".
class FileContentHash final : public PersistableMultiLevelHash {
public:
    FileContentHash(ItemIdentifier itemIdentifier, HashLocation location, ContentHashType contentHashType,
                    std::string hashString, std::uint64_t blockNumber, std::uint64_t hashLevel);

    /// Reads a multi_level_hash row; a type other than the two file content
    /// codes gives `unknown`. Throws `DatabaseError` for a missing column.
    static std::shared_ptr<FileContentHash> fromRow(const platform::Row& row);

    const ItemIdentifier& itemIdentifier() const override { return itemIdentifier_; }
    HashLocation location() const override { return location_; }
    HashType type() const override { return type_; }
    std::uint64_t hashLevel() const override { return hashLevel_; }
    std::uint64_t blockNumber() const override { return blockNumber_; }
    std::optional<std::vector<std::shared_ptr<const MultiLevelHash>>> lowerLevelHashes() const override
    {
        return lowerLevelHashes_;
    }
    void setLowerLevelHashes(std::optional<std::vector<std::shared_ptr<const MultiLevelHash>>> hashes)
    {
        lowerLevelHashes_ = std::move(hashes);
    }
    /// The text as given or read.
    const std::string& currentLevelHashString() const noexcept { return currentLevelHashString_; }
    /// The text in lower case.
    std::string string() const override;
    common::Result<HashBytes, HashError> bytes() const override;
    /// A copy of this record (records are immutable once built).
    std::shared_ptr<PersistableMultiLevelHash> toPersistable() const override;
    platform::DatabaseColumns encode() const override;
    std::string debugDescription() const;

private:
    std::string currentLevelHashString_;
    std::uint64_t hashLevel_;
    std::optional<std::vector<std::shared_ptr<const MultiLevelHash>>> lowerLevelHashes_;
    std::uint64_t blockNumber_;
    ItemIdentifier itemIdentifier_;
    HashLocation location_;
    HashType type_;
};

} // namespace korvana::sync
