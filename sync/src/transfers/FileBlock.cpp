/*
 * Does the arithmetic of a file's blocks, whose size grows 256-fold per level: 4 KiB, 1 MiB, 256
 * MiB and so on. Levels above `maximumLevel` yield size 0, no blocks or an empty range instead of
 * an error.
 */
#include <KorvanaSync/transfers/FileBlock.h>

#include <algorithm>

namespace korvana::sync {

std::int64_t FileBlock::blockSize(std::uint64_t level) noexcept
{
    if (level > maximumLevel) {
        return 0;
    }
    return std::int64_t{4096} << (8 * level);
}

std::uint64_t FileBlock::topBlockLevelNumber(std::int64_t size) noexcept
{
    std::uint64_t level = 0;
    // A file that exactly fills one block stays on that level: 4096 bytes give level 0, 4097 give
    // level 1.
    while (level < maximumLevel && size > blockSize(level)) {
        ++level;
    }
    return level;
}

std::uint64_t FileBlock::numberOfBlocks(std::uint64_t level, std::int64_t size) noexcept
{
    if (size < 0 || level > maximumLevel) {
        return 0;
    }
    // A file smaller than one block of the level below has no block here.
    if (level >= 1 && size < blockSize(level - 1)) {
        return 0;
    }
    const std::int64_t block = blockSize(level);
    const std::int64_t count = size / block + (size % block != 0 ? 1 : 0);
    // An empty file still has one block at level 0.
    return static_cast<std::uint64_t>(std::max<std::int64_t>(count, 1));
}

ByteRange FileBlock::range(std::uint64_t level, std::uint64_t blockNumber) noexcept
{
    const std::int64_t block = blockSize(level);
    if (block == 0) {
        return {};
    }
    // Keeps the upper bound, `lower + block`, within a signed 64-bit value.
    const auto limit = static_cast<std::uint64_t>(INT64_MAX / block);
    if (blockNumber >= limit) {
        return {};
    }
    const auto lower = static_cast<std::int64_t>(blockNumber) * block;
    return {lower, lower + block};
}

std::vector<ByteRange> FileBlock::ranges(std::uint64_t level, std::vector<std::uint64_t> blockNumbers,
                                         std::int64_t rangeMaximumBlockCount)
{
    std::vector<ByteRange> result;
    if (rangeMaximumBlockCount < 1 || blockNumbers.empty()) {
        return result;
    }
    // Sorted and without duplicates, neighbours differ by exactly one. Blocks 5, 3, 4, 4 at level
    // 0 with a maximum of 2 give the ranges 12288 to 20480 and 20480 to 24576.
    std::sort(blockNumbers.begin(), blockNumbers.end());
    blockNumbers.erase(std::unique(blockNumbers.begin(), blockNumbers.end()), blockNumbers.end());
    const auto maximum = static_cast<std::uint64_t>(rangeMaximumBlockCount);
    const auto closeRun = [&](std::uint64_t start, std::uint64_t end) {
        const ByteRange first = range(level, start);
        const ByteRange last = range(level, end);
        if (last.upperBound > 0) {
            result.push_back({first.lowerBound, last.upperBound});
        }
    };
    std::uint64_t start = blockNumbers.front();
    std::uint64_t previous = start;
    for (std::size_t index = 1; index < blockNumbers.size(); ++index) {
        const std::uint64_t current = blockNumbers[index];
        if (current == previous + 1 && current - start < maximum) {
            previous = current;
            continue;
        }
        closeRun(start, previous);
        start = current;
        previous = current;
    }
    // The loop closes a run only when the next one starts, so the last is closed here.
    closeRun(start, previous);
    return result;
}

} // namespace korvana::sync
