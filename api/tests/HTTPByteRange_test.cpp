/*
 * Checks that a half-open byte range becomes a Range header naming its last byte, and that an
 * empty, reversed or negative range gives no header.
 */
#include <KorvanaAPI/HTTPByteRange.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

using namespace korvana::api;

TEST(HTTPByteRange, HalfOpenRangesNameTheirLastByte)
{
    struct Case {
        std::int64_t lower;
        std::int64_t upper;
        std::optional<std::string> header;
    };
    // The last byte is upper - 1, so 0..4096 gives 0-4095, and INT64_MAX is still a valid
    // exclusive end.
    const Case cases[] = {
        {1'048'576, 2'097'152, "bytes=1048576-2097151"},
        {0, 1, "bytes=0-0"},
        {0, 4096, "bytes=0-4095"},
        {INT64_MAX - 1, INT64_MAX, "bytes=9223372036854775806-9223372036854775806"},
        {5, 5, std::nullopt},
        {6, 5, std::nullopt},
        {-1, 5, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(byteRangeHeaderValue(c.lower, c.upper), c.header) << c.lower << ".." << c.upper;
    }
    EXPECT_EQ(byteRangeHeaderFields(10, 20), (HeaderFields{{"Range", "bytes=10-19"}}));
    EXPECT_EQ(byteRangeHeaderFields(20, 20), std::nullopt);
}
