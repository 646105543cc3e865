#pragma once

#include <KorvanaSync/hashes/FileContentHashError.h>
#include <KorvanaSync/hashes/MultiLevelHash.h>

#include <KorvanaCommon/Result.h>
#include <KorvanaCommon/Sha1.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace korvana::sync {

/// A level-0 node of a file content hash tree: the SHA-1 of one 4096-byte
/// block of a local file, padded with zero bytes at the end of the file. Its
/// text is the zero hash for a block of only zero bytes. Immutable.
class RootLevelFileContentHash final : public MultiLevelHash {
public:
    /// Opens the file, reads block `blockNumber` and closes it again. Suited
    /// to a single block; a whole tree is computed by `FileContentHashTree`,
    /// which reads the file once. Fails with the file's error, or with
    /// `invalidBlocksComposition` when the block's offset does not fit a
    /// signed 64-bit number.
    static common::Result<RootLevelFileContentHash, FileContentHashError> make(ItemIdentifier itemIdentifier,
                                                                               const std::filesystem::path& fileURL,
                                                                               ContentHashType contentHashType,
                                                                               std::uint64_t blockNumber);

    /// The node of a block whose bytes were read already: at most 4096 bytes
    /// (fewer at the end of the file, none past it). More than 4096 bytes
    /// fail with `invalidBlocksComposition`.
    static common::Result<RootLevelFileContentHash, HashError> fromBlockBytes(ItemIdentifier itemIdentifier,
                                                                              std::span<const std::uint8_t> blockBytes,
                                                                              ContentHashType contentHashType,
                                                                              std::uint64_t blockNumber);

    /// The SHA-1 of the padded block, also for a block of zeros.
    const common::Sha1Digest& sha1Bytes() const noexcept { return sha1Bytes_; }
    /// `sha1Bytes()` as 40 lower-case hexadecimal digits.
    std::string sha1String() const;

    // Hash: 20 zero bytes and the zero hash for a block of zeros, the digest
    // otherwise. Never fails.
    common::Result<HashBytes, HashError> bytes() const override;
    std::string string() const override;

    // MultiLevelHash
    const ItemIdentifier& itemIdentifier() const override { return itemIdentifier_; }
    HashLocation location() const override { return HashLocation::local; }
    HashType type() const override { return type_; }
    std::uint64_t hashLevel() const override { return 0; }
    std::uint64_t blockNumber() const override { return blockNumber_; }
    /// Always an empty list: a level-0 node has no children.
    std::optional<std::vector<std::shared_ptr<const MultiLevelHash>>> lowerLevelHashes() const override;
    /// A `FileContentHash` of level 0 with this node's identifier, location,
    /// block, type and text (so a stored zero block holds the zero hash).
    std::shared_ptr<PersistableMultiLevelHash> toPersistable() const override;

private:
    RootLevelFileContentHash(ItemIdentifier itemIdentifier, HashType type, std::uint64_t blockNumber,
                             const common::Sha1Digest& digest)
        : itemIdentifier_(std::move(itemIdentifier))
        , type_(type)
        , blockNumber_(blockNumber)
        , sha1Bytes_(digest)
    {
    }

    ItemIdentifier itemIdentifier_;
    HashType type_;
    std::uint64_t blockNumber_;
    common::Sha1Digest sha1Bytes_;
};

} // namespace korvana::sync
