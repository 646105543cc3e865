/*
 * Pins down the text form in which dates are stored, in both directions. parseStoredDate answers a
 * malformed text with an empty optional, while decodeDate, which takes a database value, throws a
 * DatabaseError for it and also reads numbers. encodeDate is checked by reading its texts back and
 * by comparing them with an independent formatting of the same fields. Random dates come from
 * fixed seeds, so a failure can be repeated.
 */
#include "persistence/DatabaseDate.h"

#include <KorvanaPlatform/sqlite/DatabaseError.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace korvana::sync::persistence_detail {
namespace {

using namespace std::chrono;

common::Date at(sys_days day, nanoseconds inDay = {})
{
    // Adding nanoseconds to a count of days gives a sum in nanoseconds, so no part of the time of
    // day is lost before the cast to the date's own unit.
    return common::Date(duration_cast<common::Date::duration>(day.time_since_epoch() + inDay));
}

TEST(DatabaseDateTest, StoredTextsReadAsTheInstantTheyName)
{
    struct Case {
        const char* text;
        common::Date expected;
    };
    // The fraction is read by place value: ".5" is 500 ms, not 5 ms. Before 1970 it still counts
    // forward from the full second, so 23:59:59.250 on the last day of 1969 lies 750 ms before the
    // epoch.
    const Case cases[] = {
        {"2020-01-01 00:00:00.000", at(2020y / 1 / 1)},
        {"2020-01-01 00:00:00", at(2020y / 1 / 1)},
        {"1970-01-01 00:00:00.000", common::Date{}},
        {"2023-11-14 22:13:20.123", at(2023y / 11 / 14, 22h + 13min + 20s + 123ms)},
        {"2024-02-29 23:59:59.999", at(2024y / 2 / 29, 23h + 59min + 59s + 999ms)},
        // Fewer or more digits of the second than written today.
        {"2023-11-14 22:13:20.5", at(2023y / 11 / 14, 22h + 13min + 20s + 500ms)},
        {"2023-11-14 22:13:20.123456789", at(2023y / 11 / 14, 22h + 13min + 20s + 123456789ns)},
        // Before 1970.
        {"1969-12-31 23:59:59.250", common::Date{} - 750ms},
        {"1900-01-01 00:00:00.000", at(1900y / 1 / 1)},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        const auto parsed = parseStoredDate(text);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(*parsed, expected);
        EXPECT_EQ(decodeDate(platform::DatabaseValue(std::string(text))), expected);
    }
}

TEST(DatabaseDateTest, TextsNotInTheStoredFormAreRefused)
{
    // Field widths, separators and the end of the text are all strict, and a fraction needs one to
    // nine digits. Values must exist as well: February 29 is refused in 2021 though accepted in
    // 2024 above, and so are hour 24 and second 60.
    const char* const texts[] = {
        "",
        " 2020-01-01 00:00:00.000",
        "2020-01-01 00:00:00.000 ",
        "2020-01-01T00:00:00.000",
        "2020-01-01",
        "2020-01-01 00:00",
        "2020-1-01 00:00:00",
        "2020-01-1 00:00:00",
        "20-01-01 00:00:00",
        "+2020-01-01 00:00:00",
        "-2020-01-01 00:00:00",
        "2020-01-01 0:00:00",
        "2020-01-01 00:00:00.",
        "2020-01-01 00:00:00.1234567890",
        "2020-01-01 00:00:00.12a",
        "2020-01-01 00:00:00,000",
        "2020-01-01 00:00:00.000Z",
        "2020-01-01 00:00:00+01:00",
        "2020-13-01 00:00:00",
        "2020-00-10 00:00:00",
        "2021-02-29 00:00:00",
        "2020-04-31 00:00:00",
        "2020-01-00 00:00:00",
        "2020-01-01 24:00:00",
        "2020-01-01 23:60:00",
        "2020-01-01 23:59:60",
        "2020-01-01 00:00:0x",
        "abcd-ef-gh ij:kl:mn",
        "2020-01-01 00:00:00.000\n",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parseStoredDate(text).has_value());
        EXPECT_THROW((void)decodeDate(platform::DatabaseValue(std::string(text))), platform::DatabaseError);
    }
    // A text with a NUL inside is not cut at it.
    const std::string withNul("2020-01-01 00:00:00\0.000", 24);
    EXPECT_FALSE(parseStoredDate(withNul).has_value());
}

TEST(DatabaseDateTest, WrittenDatesReadBackToTheMillisecond)
{
    std::mt19937_64 random(42);
    // 1901 to 2190, the span the engine's dates keep to.
    std::uniform_int_distribution<std::int64_t> milliseconds(-2'177'452'800'000, 6'943'996'800'000);
    // A random part below the millisecond makes the dates finer than the stored text, so the test
    // also covers how encodeDate rounds.
    std::uniform_int_distribution<std::int64_t> belowMillisecond(0, 999'999);
    for (int index = 0; index < 2000; ++index) {
        const common::Date written{duration_cast<common::Date::duration>(std::chrono::milliseconds(milliseconds(random)) +
                                                                          nanoseconds(belowMillisecond(random)))};
        const std::string text = encodeDate(written);
        SCOPED_TRACE(text);
        // Ten characters of date, a space and twelve of time with three decimals.
        ASSERT_EQ(text.size(), 23U);
        const auto parsed = parseStoredDate(text);
        ASSERT_TRUE(parsed.has_value());
        // The text holds the millisecond at or before the date, also ahead of 1970, where cutting
        // towards zero would give the later one.
        EXPECT_EQ(*parsed, floor<std::chrono::milliseconds>(written));
        EXPECT_EQ(encodeDate(*parsed), text);
    }
}

TEST(DatabaseDateTest, WrittenTextsAreThoseOfTheFormattedFields)
{
    // The fields as the stored form was always written, by the formatter.
    const auto formatted = [](common::Date date) {
        const auto milliseconds = floor<std::chrono::milliseconds>(date.time_since_epoch());
        // Flooring to the day keeps the time of day from going negative. For 1 ms before the epoch
        // the day is 1969-12-31 and the rest 86,399,999 ms, which formats as 23:59:59.999.
        const sys_days day = floor<days>(sys_time<std::chrono::milliseconds>(milliseconds));
        const year_month_day ymd{day};
        const hh_mm_ss<std::chrono::milliseconds> time{milliseconds - day.time_since_epoch()};
        return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", static_cast<int>(ymd.year()),
                           static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), time.hours().count(),
                           time.minutes().count(), time.seconds().count(), time.subseconds().count());
    };
    using Limits = std::numeric_limits<common::Date::rep>;
    // The edges: the epoch, the steps just below it, where 1 ns earlier must already read as .999
    // of the day before, a leap day's last nanosecond, and both ends of the representable range.
    std::vector<common::Date> dates = {
        common::Date{},
        common::Date{} - 1ms,
        common::Date{} - 1ns,
        at(2024y / 2 / 29, 23h + 59min + 59s + 999ms + 999999ns),
        common::Date{common::Date::duration(Limits::min())},
        common::Date{common::Date::duration(Limits::max())},
    };
    std::mt19937_64 random(7);
    // Every date there is, years 1677 to 2262.
    std::uniform_int_distribution<common::Date::rep> any(Limits::min(), Limits::max());
    for (int index = 0; index < 5000; ++index) {
        dates.emplace_back(common::Date::duration(any(random)));
    }
    for (const auto date : dates) {
        const std::string expected = formatted(date);
        SCOPED_TRACE(expected);
        EXPECT_EQ(encodeDate(date), expected);
    }
}

TEST(DatabaseDateTest, NumbersReadAsSecondsSince1970)
{
    // Whole numbers and fractions are both seconds, so 1.5 becomes 1500 ms. A blob is refused even
    // though its bytes are digits.
    EXPECT_EQ(decodeDate(platform::DatabaseValue(std::int64_t{1700000000})), common::Date(seconds(1700000000)));
    EXPECT_EQ(decodeDate(platform::DatabaseValue(1.5)), common::Date(milliseconds(1500)));
    EXPECT_THROW((void)decodeDate(platform::DatabaseValue()), platform::DatabaseError);
    EXPECT_THROW((void)decodeDate(platform::DatabaseValue(platform::DatabaseValue::Blob{'2', '0'})),
                 platform::DatabaseError);
}

} // namespace
} // namespace korvana::sync::persistence_detail
