#include <KorvanaPlatform/FreeSpace.h>

#include <gtest/gtest.h>

#include <filesystem>

using korvana::platform::FreeSpace;

TEST(FreeSpace, SystemReadsTheVolumeOfThePathAndReportsAMissingPath)
{
    const auto folder = std::filesystem::temp_directory_path();
    const auto read = FreeSpace::system()->availableCapacity(folder);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    // The library's own reading of the same volume; other processes may
    // write in between, so allow some slack.
    const auto expected = static_cast<std::int64_t>(std::filesystem::space(folder).available);
    constexpr std::int64_t slack = std::int64_t{256} << 20;
    EXPECT_GT(*read, 0);
    EXPECT_LE(*read > expected ? *read - expected : expected - *read, slack);

    const auto missing = FreeSpace::system()->availableCapacity(folder / "no-such-folder-for-free-space" / "x");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}
