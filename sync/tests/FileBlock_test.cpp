/*
 * Checks the block arithmetic behind file transfers: which level covers a size, how many blocks a
 * level has, and which byte ranges a list of block numbers becomes. A second suite checks that
 * pending transfers survive being stored as text.
 */
#include <KorvanaSync/transfers/FileBlock.h>
#include <KorvanaSync/transfers/PendingTransfer.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace korvana::sync {
namespace {

constexpr std::int64_t MiB = 1024 * 1024;

TEST(FileBlockTest, TopBlockLevel)
{
    // Each limit is 256 times the one before: 4096 bytes, 1 MiB, 256 MiB, 2^36. One byte more
    // moves up a level, and the result stops at 6 even for INT64_MAX.
    const std::vector<std::pair<std::int64_t, std::uint64_t>> cases{
        {-5, 0}, {0, 0}, {4096, 0}, {4097, 1}, {1'048'576, 1}, {1'048'577, 2}, {268'435'456, 2}, {268'435'457, 3},
        {std::int64_t{1} << 36, 3}, {(std::int64_t{1} << 36) + 1, 4}, {INT64_MAX, 6},
    };
    for (const auto& [size, level] : cases) {
        EXPECT_EQ(FileBlock::topBlockLevelNumber(size), level) << size;
    }
}

TEST(FileBlockTest, NumberOfBlocks)
{
    struct Case {
        std::uint64_t level;
        std::int64_t size;
        std::uint64_t blocks;
    };
    // A partial last block counts, so 4097 bytes make two level 0 blocks. A higher level has none
    // until the size reaches one full block of the level below.
    const std::vector<Case> cases{
        {0, 0, 1}, {0, 4096, 1}, {0, 4097, 2}, {1, 4095, 0}, {1, 4096, 1}, {1, 1'048'577, 2},
        {2, 1'048'575, 0}, {2, 1'048'576, 1}, {2, 268'435'456, 1}, {2, 268'435'457, 2}, {0, -1, 0}, {7, 4096, 0},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(FileBlock::numberOfBlocks(testCase.level, testCase.size), testCase.blocks)
            << testCase.level << "/" << testCase.size;
    }
}

TEST(FileBlockTest, RangesJoinRunsUpToTheMaximum)
{
    EXPECT_EQ(FileBlock::range(1, 3), (ByteRange{3'145'728, 4'194'304}));
    EXPECT_EQ(FileBlock::range(0, 0), (ByteRange{0, 4096}));
    EXPECT_EQ(FileBlock::range(6, UINT64_MAX), ByteRange{}) << "an overflowing offset gives no range";

    // Unsorted with a duplicate 4: blocks 3 to 5 join into one range, while the six blocks 9 to 14
    // exceed the maximum of five and split.
    const std::vector<std::uint64_t> numbers{5, 3, 4, 4, 9, 10, 11, 12, 13, 14};
    EXPECT_EQ(FileBlock::ranges(1, numbers, 5),
              (std::vector<ByteRange>{{3 * MiB, 6 * MiB}, {9 * MiB, 14 * MiB}, {14 * MiB, 15 * MiB}}));
    // With a maximum of one nothing joins, leaving one range for each of the nine distinct
    // numbers.
    EXPECT_EQ(FileBlock::ranges(1, numbers, 1).size(), 9U);
    EXPECT_TRUE(FileBlock::ranges(1, numbers, 0).empty());
    EXPECT_TRUE(FileBlock::ranges(1, {}, 5).empty());
}

TEST(PendingTransferTest, StoredTexts)
{
    for (const auto transfer : {PendingTransfer::none, PendingTransfer::upload, PendingTransfer::download}) {
        EXPECT_EQ(pendingTransferFromStoredString(toStoredString(transfer)), transfer);
    }
    EXPECT_EQ(toStoredString(PendingTransfer::download), "download");
    EXPECT_EQ(pendingTransferFromStoredString(""), PendingTransfer::none);
    EXPECT_EQ(pendingTransferFromStoredString("Upload"), PendingTransfer::none);
}

} // namespace
} // namespace korvana::sync
