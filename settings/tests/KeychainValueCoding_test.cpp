// Payload encodings of keychain items and the number type.

#include "KeychainValueCoding.h"

#include <KorvanaSettings/Number.h>

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace korvana::settings {
namespace {

using namespace std::chrono;

// Pins the exact text behind keychain payloads: dates as UTC timestamps with nine fraction digits,
// text dictionaries as JSON objects, numbers as decimal text. Valid samples are checked in both
// directions, so a changed format shows up even if writer and reader change together. Input that
// breaks a format has to come back as nullopt as a whole, not as a partly read value.
TEST(KeychainValueCoding, DatesAreRfc3339InUtcWithNanoseconds)
{
    struct Case {
        Date date;
        const char* text;
    };
    // The fourth case is -1 s plus 1 ns. Seconds must be rounded down, not toward zero, to give
    // 23:59:59 with a fraction of 000000001.
    for (const auto& test : {
             Case{Date{}, "1970-01-01T00:00:00.000000000Z"},
             Case{Date{seconds{61200}}, "1970-01-01T17:00:00.000000000Z"},
             Case{Date{seconds{1700000000} + nanoseconds{123456789}}, "2023-11-14T22:13:20.123456789Z"},
             Case{Date{seconds{-1} + nanoseconds{1}}, "1969-12-31T23:59:59.000000001Z"},
             Case{Date{sys_days{2024y / February / 29}.time_since_epoch()}, "2024-02-29T00:00:00.000000000Z"},
         }) {
        SCOPED_TRACE(test.text);
        EXPECT_EQ(coding::formatDate(test.date), test.text);
        EXPECT_EQ(coding::parseDate(test.text), test.date);
    }
    // Fewer fraction digits, or none, read as well.
    EXPECT_EQ(coding::parseDate("2023-11-14T22:13:20.5Z"), Date{seconds{1700000000} + milliseconds{500}});
    EXPECT_EQ(coding::parseDate("2023-11-14T22:13:20Z"), Date{seconds{1700000000}});
    // Nearly every entry breaks a single rule: no time, no zone, an offset in place of Z, month
    // 13, 29 February in a common year, hour 24, a dot without digits, ten fraction digits,
    // trailing text.
    for (const char* bad : {"", "2023-11-14", "2023-11-14T22:13:20", "2023-11-14T22:13:20+01:00",
                            "2023-13-01T00:00:00Z", "2023-02-29T00:00:00Z", "2023-11-14T24:00:00Z",
                            "2023-11-14T22:13:20.Z", "2023-11-14T22:13:20.1234567890Z", "2023-11-14T22:13:20Zx"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(coding::parseDate(bad), std::nullopt);
    }
}

TEST(KeychainValueCoding, TextDictionariesAreJsonObjectsOfText)
{
    const TextDictionary dictionary = {{"b", "zwei"}, {"a", "eins \"quoted\""}};
    const auto encoded = coding::encodeTextDictionary(dictionary);
    ASSERT_TRUE(encoded.has_value());
    // The entries went in as b, a and come out as a, b, so the payload does not depend on
    // insertion order.
    EXPECT_EQ(std::string(encoded->begin(), encoded->end()), R"({"a":"eins \"quoted\"","b":"zwei"})");
    EXPECT_EQ(coding::decodeTextDictionary(*encoded), dictionary);

    // Invalid UTF-8 cannot be archived.
    EXPECT_EQ(coding::encodeTextDictionary({{"k", std::string("\xff\xfe")}}), std::nullopt);

    // Stored bytes are read as outside input: damaged, of another shape or
    // nested past the depth limit, they decode to nothing.
    const std::string deep = R"({"a":"x","b":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}";
    for (const std::string& bad : {std::string(R"({"a":)"), std::string(R"(["a"])"), std::string(R"({"a":1})"), deep}) {
        EXPECT_EQ(coding::decodeTextDictionary(Data(bad.begin(), bad.end())), std::nullopt) << bad.substr(0, 20);
    }
}

TEST(Number, DecimalTextRoundTripsAndRejectsWhatIsNotANumber)
{
    struct Case {
        Number number;
        const char* text;
    };
    // The largest int64 has no exact double, so integers need their own parse path. 1e20 exceeds
    // int64 and must stay a non-integer after the round trip.
    for (const auto& test : {Case{Number(0), "0"}, Case{Number(-42), "-42"},
                             Case{Number(std::numeric_limits<std::int64_t>::max()), "9223372036854775807"},
                             Case{Number(1.5), "1.5"}, Case{Number(1e20), "1e+20"}, Case{Number(-0.001), "-0.001"}}) {
        SCOPED_TRACE(test.text);
        EXPECT_EQ(test.number.stringValue(), test.text);
        const auto parsed = Number::fromString(test.text);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(*parsed, test.number);
        EXPECT_EQ(parsed->isInteger(), test.number.isInteger());
    }
    for (const char* bad : {"", " 1", "1 ", "+1", "0x10", "1,5", "inf", "nan", "1e999", "abc", "1..2"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(Number::fromString(bad), std::nullopt);
    }
    EXPECT_EQ(Number(2), Number(2.0));
    EXPECT_NE(Number(2), Number(2.5));
    EXPECT_EQ(Number(2.9).integerValue(), 2);
    // 1e300 lies far outside int64, so the conversion clamps to the maximum.
    EXPECT_EQ(Number(1e300).integerValue(), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(Number::fromPropertyValue(platform::PropertyValue(true)), std::nullopt);
}

} // namespace
} // namespace korvana::settings
