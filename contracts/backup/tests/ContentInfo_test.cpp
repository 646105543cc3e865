/*
 * Checks how `ContentInfo` is converted to and from JSON and how its four counts are added up.
 * Encoding is compared as exact text, decoding is tried with valid and refused input, and the sum
 * is tested on both sides of the 64-bit limit. The conversions run with both the sorted and the
 * ordered JSON type, because each is a separate template instantiation.
 */
#include <KorvanaBackup/ContentInfo.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

using korvana::backup::ContentInfo;

namespace {

constexpr std::uint64_t max64 = std::numeric_limits<std::uint64_t>::max();

} // namespace

TEST(ContentInfo, EncodesTheFourKeysInOrderAsIntegers)
{
    const ContentInfo info{.contacts = 1, .videos = 2, .images = 3, .calendars = 4};
    // The ordered JSON type keeps insertion order, so this text also pins the order in which the
    // conversion writes the keys.
    EXPECT_EQ(nlohmann::ordered_json(info).dump(), R"({"contacts":1,"videos":2,"images":3,"calendars":4})");
    // The sorted JSON type holds the same keys and values.
    EXPECT_EQ(nlohmann::json(info).dump(), R"({"calendars":4,"contacts":1,"images":3,"videos":2})");

    // The largest 64-bit value fits neither a signed integer nor a double exactly, so a detour
    // through either type would change the digits below.
    const ContentInfo largest{.contacts = max64, .videos = 0, .images = max64, .calendars = 0};
    const std::string text = nlohmann::ordered_json(largest).dump();
    EXPECT_EQ(text, R"({"contacts":18446744073709551615,"videos":0,"images":18446744073709551615,"calendars":0})");
    EXPECT_EQ(nlohmann::json::parse(text).get<ContentInfo>(), largest);
    EXPECT_EQ(nlohmann::ordered_json::parse(text).get<ContentInfo>(), largest);
}

TEST(ContentInfo, DecodesRegardlessOfKeyOrderAndIgnoresOtherKeys)
{
    const auto decoded =
        nlohmann::json::parse(R"({"images":3,"extra":"x","calendars":4,"videos":2,"contacts":1})").get<ContentInfo>();
    EXPECT_EQ(decoded, (ContentInfo{.contacts = 1, .videos = 2, .images = 3, .calendars = 4}));

    // A non-negative signed integer made in code is an unsigned number as well.
    nlohmann::json built = {{"contacts", 5}, {"videos", 0}, {"images", 0}, {"calendars", 0}};
    // The literal 5 is an int and is stored as a signed number, whereas the parser stores 5 as
    // unsigned. Decoding has to accept both forms.
    EXPECT_EQ(built.get<ContentInfo>().contacts, 5U);
}

TEST(ContentInfo, DecodingRefusesMissingKeysAndValuesThatAreNotUnsignedIntegers)
{
    struct Case {
        const char* json;
        bool missing; // out_of_range rather than type_error
    };
    // The parser turns 18446744073709551616, one more than the maximum, into a floating-point
    // number, so it is refused by type just like 3.5 and 3.0. An array or null at the top level is
    // also a type error, not a missing key.
    const Case cases[] = {
        {R"({"contacts":1,"videos":2,"calendars":4})", true},
        {R"({})", true},
        {R"({"contacts":1,"videos":2,"images":null,"calendars":4})", false},
        {R"({"contacts":1,"videos":2,"images":true,"calendars":4})", false},
        {R"({"contacts":1,"videos":2,"images":"3","calendars":4})", false},
        {R"({"contacts":1,"videos":2,"images":-1,"calendars":4})", false},
        {R"({"contacts":1,"videos":2,"images":3.5,"calendars":4})", false},
        {R"({"contacts":1,"videos":2,"images":3.0,"calendars":4})", false},
        {R"({"contacts":1,"videos":2,"images":18446744073709551616,"calendars":4})", false},
        {R"({"contacts":1,"videos":2,"images":[3],"calendars":4})", false},
        {R"([1,2,3,4])", false},
        {R"(null)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        const auto json = nlohmann::json::parse(c.json);
        if (c.missing) {
            EXPECT_THROW((void)json.get<ContentInfo>(), nlohmann::json::out_of_range);
        } else {
            EXPECT_THROW((void)json.get<ContentInfo>(), nlohmann::json::type_error);
        }
        // Only the common exception base is checked here; the exact type is settled above with the
        // sorted JSON type.
        EXPECT_THROW((void)nlohmann::ordered_json::parse(c.json).get<ContentInfo>(), nlohmann::json::exception);
    }
}

TEST(ContentInfo, OverallIsTheSumAndRefusesOverflow)
{
    EXPECT_EQ((ContentInfo{.contacts = 1, .videos = 2, .images = 3, .calendars = 4}.overall()), 10U);
    EXPECT_EQ(ContentInfo{}.overall(), 0U);
    // Three single steps up from max64 - 3 land exactly on max64, which is still a valid sum. The
    // next case adds one more and must throw.
    EXPECT_EQ((ContentInfo{.contacts = max64 - 3, .videos = 1, .images = 1, .calendars = 1}.overall()), max64);
    EXPECT_THROW((void)(ContentInfo{.contacts = max64 - 3, .videos = 1, .images = 1, .calendars = 2}.overall()),
                 std::overflow_error);
    // Plain unsigned addition would wrap this to max64 - 1, which looks like a real total.
    EXPECT_THROW((void)(ContentInfo{.contacts = 0, .videos = 0, .images = max64, .calendars = max64}.overall()),
                 std::overflow_error);
}
