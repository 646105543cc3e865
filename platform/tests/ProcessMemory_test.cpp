// Handing the heap's free pages back only after the process's memory grew.

#include <KorvanaPlatform/ProcessMemory.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace korvana::platform {
namespace {

constexpr std::size_t mebibyte = 1024 * 1024;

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

} // namespace
} // namespace korvana::platform
