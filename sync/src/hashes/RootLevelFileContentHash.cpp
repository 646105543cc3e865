/*
 * Hashes one block of a file as a level-0 node of the content hash tree. make() reads the block
 * from disk and hands the bytes to fromBlockBytes(), which also serves callers that already hold
 * them. The node keeps just the digest and derives its string, byte and persistable forms from it
 * on request.
 */
#include <KorvanaSync/hashes/RootLevelFileContentHash.h>

#include <KorvanaSync/hashes/ContentTreeArithmetic.h>
#include <KorvanaSync/hashes/FileContentHash.h>
#include <KorvanaSync/hashes/HashArithmetic.h>

#include <KorvanaCommon/ThrowingFileHandle.h>

#include <limits>

namespace korvana::sync {

common::Result<RootLevelFileContentHash, FileContentHashError>
RootLevelFileContentHash::make(ItemIdentifier itemIdentifier, const std::filesystem::path& fileURL,
                               ContentHashType contentHashType, std::uint64_t blockNumber)
{
    // Both ends of the block's byte range must fit a signed 64-bit offset.
    constexpr auto maximumOffset = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // With 4096-byte blocks the quotient is 2^51 - 1, so the last accepted block is 2^51 - 2. Its
    // range ends at (2^51 - 1) * 4096 = 2^63 - 4096, which still fits. The check also keeps the
    // multiplication in seek() from overflowing.
    if (blockNumber >= maximumOffset / contentBlockSize) {
        return std::unexpected(HashError::invalidBlocksComposition(
            "The byte range of block " + std::to_string(blockNumber) + " does not fit a file offset"));
    }
    std::vector<std::uint8_t> block;
    try {
        auto handle = common::ThrowingFileHandle::forReadingFrom(fileURL);
        handle.seek(blockNumber * contentBlockSize);
        block = handle.read(contentBlockSize);
        handle.close();
    } catch (const common::FileHandleError& error) {
        return std::unexpected(FileSystemError::fromErrno(error.errorNumber(), fileURL));
    }
    auto node = fromBlockBytes(std::move(itemIdentifier), block, contentHashType, blockNumber);
    if (!node) {
        return std::unexpected(node.error());
    }
    return std::move(*node);
}

common::Result<RootLevelFileContentHash, HashError>
RootLevelFileContentHash::fromBlockBytes(ItemIdentifier itemIdentifier, std::span<const std::uint8_t> blockBytes,
                                         ContentHashType contentHashType, std::uint64_t blockNumber)
{
    // Fewer bytes are accepted, as the last block of a file is usually short; more would no longer
    // be a single block.
    if (blockBytes.size() > contentBlockSize) {
        return std::unexpected(HashError::invalidBlocksComposition(
            "A level-0 block holds at most 4096 bytes, got " + std::to_string(blockBytes.size())));
    }
    return RootLevelFileContentHash(std::move(itemIdentifier), toHashType(contentHashType), blockNumber,
                                    levelZeroDigest(blockBytes));
}

std::string RootLevelFileContentHash::sha1String() const
{
    return common::hexString(sha1Bytes_);
}

common::Result<HashBytes, HashError> RootLevelFileContentHash::bytes() const
{
    return levelZeroNodeBytes(sha1Bytes_);
}

std::string RootLevelFileContentHash::string() const
{
    // A block whose digest is that of a zero block is spelled as zeroHash instead of its hex
    // digest. toPersistable() stores this spelling, while sha1String() gives the plain hex digest.
    return isZeroBlockDigest(sha1Bytes_) ? std::string(zeroHash) : sha1String();
}

std::optional<std::vector<std::shared_ptr<const MultiLevelHash>>> RootLevelFileContentHash::lowerLevelHashes() const
{
    // An empty list rather than no value: a level-0 node is known to have no children.
    return std::vector<std::shared_ptr<const MultiLevelHash>>{};
}

std::shared_ptr<PersistableMultiLevelHash> RootLevelFileContentHash::toPersistable() const
{
    return std::make_shared<FileContentHash>(itemIdentifier_, location(), toContentHashType(type_), string(),
                                             blockNumber_, 0);
}

} // namespace korvana::sync
