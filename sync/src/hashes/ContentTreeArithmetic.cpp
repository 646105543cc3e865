/*
 * Builds the node values of a content hash tree. A block of file bytes is padded with zeros and
 * hashed with SHA-1; a parent is the sum of its children's contributions, where a contribution is
 * the SHA-1 of the child's bytes and its position. A block of zero bytes becomes an all-zero node,
 * which a parent skips, so it adds nothing further up. The overloads without a digest argument
 * create one and pass it on.
 */
#include <KorvanaSync/hashes/ContentTreeArithmetic.h>

#include <KorvanaSync/hashes/HashArithmetic.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <vector>

namespace korvana::sync {

namespace {

constexpr std::array<std::uint8_t, contentBlockSize> zeroBlock{};

// The SHA-1 of 4096 zero bytes (zeroBlockDigestString), as bytes.
constexpr common::Sha1Digest zeroBlockDigest{0x1c, 0xea, 0xf7, 0x3d, 0xf4, 0x0e, 0x53, 0x1d, 0xf3, 0xbf,
                                             0xb2, 0x6b, 0x4f, 0xb7, 0xcd, 0x95, 0xfb, 0x7b, 0xff, 0x1d};

bool isAllZero(const HashBytes& value) noexcept
{
    return std::all_of(value.begin(), value.end(), [](std::uint8_t byte) { return byte == 0; });
}

} // namespace

common::Sha1Digest levelZeroDigest(std::span<const std::uint8_t> blockBytes, common::Sha1& digest)
{
    assert(blockBytes.size() <= contentBlockSize);
    // The block must not be longer than contentBlockSize: the padding length below is an unsigned
    // difference and would wrap around.
    digest.update(blockBytes);
    // The last block of a file is padded with zero bytes to a full block.
    digest.update(std::span<const std::uint8_t>(zeroBlock).first(contentBlockSize - blockBytes.size()));
    return digest.finalize();
}

common::Sha1Digest levelZeroDigest(std::span<const std::uint8_t> blockBytes)
{
    common::Sha1 digest;
    return levelZeroDigest(blockBytes, digest);
}

bool isZeroBlockDigest(const common::Sha1Digest& digest) noexcept
{
    return digest == zeroBlockDigest;
}

HashBytes levelZeroNodeBytes(const common::Sha1Digest& digest)
{
    // An empty block ends here too, since its padding makes it a full block of zeros.
    if (isZeroBlockDigest(digest)) {
        return HashBytes(digest.size(), 0);
    }
    return HashBytes(digest.begin(), digest.end());
}

HashBytes parentNodeBytes(std::span<const HashBytes> children, common::Sha1& digest)
{
    assert(children.size() <= contentTreeFanOut);
    std::vector<HashBytes> contributions;
    contributions.reserve(children.size());
    for (std::size_t position = 0; position < children.size(); ++position) {
        const HashBytes& child = children[position];
        // A child of no content (the zero hash) adds nothing, but the
        // positions of the children after it stay as they are.
        if (isAllZero(child)) {
            continue;
        }
        // Hashing the position keeps equal children at different places apart. It is one byte, 0
        // to 255, so a fan-out above 256 would repeat positions.
        const std::array<std::uint8_t, 1> index{static_cast<std::uint8_t>(position)};
        digest.update(child);
        digest.update(index);
        // The same digest serves the next child, so finalize() has to leave it ready for new
        // input.
        const common::Sha1Digest contribution = digest.finalize();
        contributions.emplace_back(contribution.begin(), contribution.end());
    }
    if (contributions.empty()) {
        return HashBytes(common::Sha1Digest{}.size(), 0);
    }
    return summed(contributions);
}

HashBytes parentNodeBytes(std::span<const HashBytes> children)
{
    common::Sha1 digest;
    return parentNodeBytes(children, digest);
}

std::string nodeHashString(const HashBytes& value)
{
    return common::hexString(value);
}

} // namespace korvana::sync
