/*
 * Checks that a value holding either bytes or a file path answers through the matching accessor
 * only, with null or nullopt from the other, and that even empty content keeps its case.
 */
#include <KorvanaCommon/DataOrURL.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

using korvana::common::DataOrURL;

TEST(DataOrURL, EachCaseAnswersOnlyItsOwnAccessor)
{
    const DataOrURL data = DataOrURL::fromData({1, 2, 3});
    // Stops the test before the pointer is dereferenced on the next line.
    ASSERT_NE(data.data(), nullptr);
    EXPECT_EQ(*data.data(), (DataOrURL::Bytes{1, 2, 3}));
    EXPECT_EQ(data.url(), std::nullopt);

    const DataOrURL file = DataOrURL::fromURL("/tmp/upload.bin");
    EXPECT_EQ(file.data(), nullptr);
    EXPECT_EQ(file.url(), std::filesystem::path("/tmp/upload.bin"));

    // Empty bytes are still bytes, and an empty path is still a file.
    EXPECT_NE(DataOrURL::fromData({}).data(), nullptr);
    EXPECT_EQ(DataOrURL::fromData({}).url(), std::nullopt);
    EXPECT_EQ(DataOrURL::fromURL({}).data(), nullptr);

    EXPECT_EQ(data, DataOrURL::fromData({1, 2, 3}));
    EXPECT_NE(data, DataOrURL::fromData({1, 2}));
}
