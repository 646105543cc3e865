#pragma once

#include <cstdint>
#include <vector>

namespace korvana::sync {

/// A half-open range of byte offsets [lowerBound, upperBound).
struct ByteRange {
    std::int64_t lowerBound = 0;
    std::int64_t upperBound = 0;

    friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

/// The block grid of a file: level-0 blocks are 4096 bytes and each level up
/// is 256 times larger. Levels 0 to 6 are supported (files up to 2^60 bytes);
/// a higher level gives empty results rather than a wrong range.
struct FileBlock {
    FileBlock() = delete;

    static constexpr std::uint64_t maximumLevel = 6;

    /// The byte size of one block of `level` (0 above the maximum level).
    static std::int64_t blockSize(std::uint64_t level) noexcept;

    /// The level of the top block of a file of `size` bytes: 0 up to 4096
    /// bytes, else the smallest level whose block holds the whole file.
    static std::uint64_t topBlockLevelNumber(std::int64_t size) noexcept;

    /// How many blocks of `level` a file of `size` bytes has: none for a
    /// negative size or a level above the file's tree, at least 1 otherwise.
    static std::uint64_t numberOfBlocks(std::uint64_t level, std::int64_t size) noexcept;

    /// The bytes [n × size(level), (n + 1) × size(level)), not cut at the end
    /// of any file; an empty range when it would overflow.
    static ByteRange range(std::uint64_t level, std::uint64_t blockNumber) noexcept;

    /// The distinct block numbers, ascending, joined into runs of consecutive
    /// blocks of at most `rangeMaximumBlockCount` blocks, each as a byte range.
    static std::vector<ByteRange> ranges(std::uint64_t level, std::vector<std::uint64_t> blockNumbers,
                                         std::int64_t rangeMaximumBlockCount);
};

} // namespace korvana::sync
