// Handing the heap's free pages back only after the memory, or the heap's free memory, grew.

#include <KorvanaPlatform/ProcessMemory.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <memory>
#include <vector>

namespace korvana::platform {
namespace {

constexpr std::size_t mebibyte = 1024 * 1024;

std::size_t residentBytes()
{
    std::FILE* file = std::fopen("/proc/self/statm", "re");
    unsigned long size = 0;
    unsigned long resident = 0;
    const bool read = file != nullptr && std::fscanf(file, "%lu %lu", &size, &resident) == 2;
    if (file != nullptr) {
        std::fclose(file);
    }
    return read ? resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

TEST(ProcessMemory, FreePagesGoBackOnlyAfterTheMemoryGrewByTheGivenAmount)
{
    // Without a growth to wait for, the pages go back at once; that sets the
    // level the next calls compare with.
    EXPECT_TRUE(returnFreeMemory(0));
    EXPECT_FALSE(returnFreeMemory(512 * mebibyte)) << "nothing grew by that much";
    {
        // 64 MiB touched and kept while asked: the memory grew.
        std::vector<char> held(64 * mebibyte);
        for (std::size_t at = 0; at < held.size(); at += 4096) {
            held[at] = static_cast<char>(at);
        }
        EXPECT_TRUE(returnFreeMemory(32 * mebibyte));
        EXPECT_FALSE(returnFreeMemory(32 * mebibyte)) << "measured again from the last hand-back";
    }
}

TEST(ProcessMemory, FreePagesGoBackOnlyAfterTheFreeMemoryGrewByTheGivenAmount)
{
#if defined(__SANITIZE_THREAD__)
    // Its shadow of every touched page is private resident memory the heap
    // does not hold, which grows and shrinks with the blocks themselves.
    GTEST_SKIP() << "the thread sanitizer's shadow memory counts as memory the heap holds free";
#endif
    constexpr auto heapFree = FreedMemoryMeasure::heapFreeGrowth;
    EXPECT_TRUE(returnFreeMemory(0, heapFree));
    EXPECT_FALSE(returnFreeMemory(512 * mebibyte, heapFree)) << "nothing grew by that much";

    // 64 MiB in blocks the heap hands out from its own pages, touched.
    std::vector<std::unique_ptr<char[]>> blocks;
    for (std::size_t made = 0; made < 64 * mebibyte; made += 16 * 1024) {
        blocks.push_back(std::make_unique_for_overwrite<char[]>(16 * 1024));
        for (std::size_t at = 0; at < 16 * 1024; at += 4096) {
            blocks.back()[at] = static_cast<char>(at);
        }
    }
    // A block made after them keeps the heap's top in use: what is freed
    // below it stays resident until handed back.
    const auto above = std::make_unique_for_overwrite<char[]>(16 * 1024);
    above[0] = 1;
    EXPECT_FALSE(returnFreeMemory(32 * mebibyte, heapFree)) << "the memory grew, but all of it is in use";

    blocks.clear();
    const std::size_t before = residentBytes();
    EXPECT_TRUE(returnFreeMemory(32 * mebibyte, heapFree)) << "64 MiB freed";
    EXPECT_LE(residentBytes() + 32 * mebibyte, before) << "and handed back";
    EXPECT_FALSE(returnFreeMemory(32 * mebibyte, heapFree)) << "measured again from the last hand-back";
}

TEST(ProcessMemory, AnIdleHandBackLeavesTheStartingPointOfTheGrowthCheck)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer holds freed blocks back for a while instead of using them
    // again, so mapping the same amount again is growth there.
    GTEST_SKIP() << "a sanitizer's heap does not use freed blocks again at once";
#endif
    const auto touchedBlocks = [] {
        std::vector<std::unique_ptr<char[]>> blocks;
        for (std::size_t made = 0; made < 64 * mebibyte; made += 16 * 1024) {
            blocks.push_back(std::make_unique_for_overwrite<char[]>(16 * 1024));
            for (std::size_t at = 0; at < 16 * 1024; at += 4096) {
                blocks.back()[at] = static_cast<char>(at);
            }
        }
        return blocks;
    };
    // A pass at its peak: the starting point of the growth check is set there.
    auto blocks = touchedBlocks();
    const auto above = std::make_unique_for_overwrite<char[]>(16 * 1024);
    above[0] = 1;
    EXPECT_TRUE(returnFreeMemory(0));

    // Idle: what the pass freed goes back.
    blocks.clear();
    const std::size_t before = residentBytes();
    returnFreeMemoryWhileIdle();
    EXPECT_LE(residentBytes() + 32 * mebibyte, before) << "handed back";

    // The next pass maps the same again: no growth past the starting point,
    // so its end hands nothing back.
    blocks = touchedBlocks();
    EXPECT_FALSE(returnFreeMemory(32 * mebibyte));
}

} // namespace
} // namespace korvana::platform
