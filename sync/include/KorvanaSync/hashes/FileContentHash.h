#pragma once

#include <KorvanaSync/hashes/PersistableMultiLevelHash.h>

#include <KorvanaCommon/Result.h>
#include <KorvanaPlatform/sqlite/Row.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvana::sync {

/// A node of a file content hash tree at any level: built from its children
/// (level 1 and above), read from the database, or converted from a level-0
/// node. It is the form in which nodes are stored (`multi_level_hash`).
/// Immutable.
class FileContentHash final : public PersistableMultiLevelHash {
public:
    using LowerLevelBlocks = std::vector<std::shared_ptr<const MultiLevelHash>>;

    /// A node with a known text (a stored row, a converted level-0 node);
    /// it has no `lowerLevelHashes`.
    FileContentHash(ItemIdentifier itemIdentifier, HashLocation location, ContentHashType contentHashType,
                    std::string hashString, std::uint64_t blockNumber, std::uint64_t hashLevel);

    /// Node `blockNumber` of level `hashLevel` (>= 1) from its children, in
    /// ascending block order: for level 1 all 256 level-0 blocks of its range
    /// (also those past the end of the file), above that the nodes of the
    /// level below that exist. The child at position i contributes
    /// SHA-1(its 20 bytes || i) unless it is the zero hash; the node is the
    /// sum of the contributions modulo 2^160. Identifier and location come
    /// from the first child. Fails with the first broken requirement of
    /// `checkRequirements`, or `invalidHashFormat` for a child whose text is
    /// not 40 hexadecimal digits.
    static common::Result<FileContentHash, HashError> make(LowerLevelBlocks lowerLevelBlocks,
                                                           ContentHashType contentHashType,
                                                           std::uint64_t blockNumber, std::uint64_t hashLevel);

    /// The checks `make` runs first, in this order: the level is at least 1;
    /// there is a child; every child is one level lower; no two children share
    /// a block number; all children have the same item identifier and
    /// location. The block number takes no part.
    static common::Result<void, HashError> checkRequirements(const LowerLevelBlocks& lowerLevelBlocks,
                                                             std::uint64_t blockNumber, std::uint64_t hashLevel);

    /// Reads a multi_level_hash row: item_id, lr, level, block, hash and type.
    /// A type other than the two file content codes reads as `unknown`; the
    /// text is kept as stored and the node has no `lowerLevelHashes`. Throws
    /// `platform::DatabaseError` for a missing or NULL column.
    static std::shared_ptr<FileContentHash> fromRow(const platform::Row& row);

    /// The node's text as it was given or computed.
    const std::string& currentLevelHashString() const noexcept { return currentLevelHashString_; }

    // Hash: `bytes()` fails with `invalidHashFormat` ("Cannot transform <text>
    // to bytes") when the text is not 40 hexadecimal digits.
    common::Result<HashBytes, HashError> bytes() const override;
    std::string string() const override { return currentLevelHashString_; }

    // MultiLevelHash
    const ItemIdentifier& itemIdentifier() const override { return itemIdentifier_; }
    HashLocation location() const override { return location_; }
    HashType type() const override { return type_; }
    std::uint64_t hashLevel() const override { return hashLevel_; }
    std::uint64_t blockNumber() const override { return blockNumber_; }
    std::optional<LowerLevelBlocks> lowerLevelHashes() const override { return lowerLevelHashes_; }
    std::shared_ptr<PersistableMultiLevelHash> toPersistable() const override;

    /// "<FileContentHash: ...>" with the stored fields, for log texts.
    std::string debugDescription() const;

private:
    std::string currentLevelHashString_;
    std::uint64_t hashLevel_;
    std::optional<LowerLevelBlocks> lowerLevelHashes_;
    std::uint64_t blockNumber_;
    ItemIdentifier itemIdentifier_;
    HashLocation location_;
    HashType type_;
};

} // namespace korvana::sync
