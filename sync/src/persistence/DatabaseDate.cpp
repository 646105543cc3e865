/*
 * Converts dates to and from the form the database holds. Writing gives UTC text with exactly
 * three digits of the second; reading is wider and takes that text, text with no fraction or up to
 * nine digits, and plain numbers of seconds since 1970. Text goes through a strict parser that
 * answers with none on a mismatch, which the decoder turns into a thrown mismatch error. Digits
 * finer than a millisecond do not survive being written and read back.
 */
#include "persistence/DatabaseDate.h"

#include <KorvanaPlatform/sqlite/DatabaseError.h>

#include <chrono>
#include <cstdint>
#include <variant>

namespace korvana::sync::persistence_detail {

namespace {

using namespace std::chrono;

[[noreturn]] void badDate(const std::string& text)
{
    throw platform::DatabaseError(platform::DatabaseError::mismatch, "Cannot read a date from \"" + text + "\"");
}

/// Reads `count` decimal digits at `position`, moving past them; none when a
/// character there is not a digit.
std::optional<int> digits(std::string_view text, std::size_t& position, std::size_t count)
{
    // The subtraction is unsigned, so `position` must not lie past the end; it holds because the
    // helpers only step over characters they have seen.
    if (text.size() - position < count) {
        return std::nullopt;
    }
    int number = 0;
    for (const std::size_t end = position + count; position < end; ++position) {
        const char digit = text[position];
        // `position` may already have moved when this fails, so a caller has to give up and not
        // retry from there.
        if (digit < '0' || digit > '9') {
            return std::nullopt;
        }
        number = number * 10 + (digit - '0');
    }
    return number;
}

/// Moves past `separator` at `position`; false when another character (or
/// none) is there.
bool skip(std::string_view text, std::size_t& position, char separator)
{
    // The bounds check comes first, so text that ends early is a mismatch and not a read past the
    // end.
    if (position >= text.size() || text[position] != separator) {
        return false;
    }
    ++position;
    return true;
}

} // namespace

// One cursor, `position`, runs through the text and each step starts where the last one stopped,
// so the order of the steps is the format itself.
std::optional<common::Date> parseStoredDate(std::string_view text)
{
    // "YYYY-MM-DD HH:MM:SS", then optionally "." and one to nine digits of
    // the second; nothing before, between or after.
    std::size_t position = 0;
    const auto yearValue = digits(text, position, 4);
    if (!yearValue || !skip(text, position, '-')) {
        return std::nullopt;
    }
    const auto monthValue = digits(text, position, 2);
    if (!monthValue || !skip(text, position, '-')) {
        return std::nullopt;
    }
    const auto dayValue = digits(text, position, 2);
    if (!dayValue || !skip(text, position, ' ')) {
        return std::nullopt;
    }
    const auto hour = digits(text, position, 2);
    if (!hour || *hour > 23 || !skip(text, position, ':')) {
        return std::nullopt;
    }
    const auto minute = digits(text, position, 2);
    if (!minute || *minute > 59 || !skip(text, position, ':')) {
        return std::nullopt;
    }
    const auto second = digits(text, position, 2);
    // A leap second written as 60 is refused too.
    if (!second || *second > 59) {
        return std::nullopt;
    }
    std::int64_t fractionNanoseconds = 0;
    if (position < text.size()) {
        if (!skip(text, position, '.')) {
            return std::nullopt;
        }
        const std::size_t fractionDigits = text.size() - position;
        if (fractionDigits < 1 || fractionDigits > 9) {
            return std::nullopt;
        }
        // The first digit counts 100,000,000 nanoseconds and each next one a tenth of that: ".25"
        // gives 200,000,000 + 50,000,000 = 250,000,000.
        std::int64_t scale = 100'000'000;
        for (; position < text.size(); ++position) {
            const char digit = text[position];
            if (digit < '0' || digit > '9') {
                return std::nullopt;
            }
            fractionNanoseconds += (digit - '0') * scale;
            scale /= 10;
        }
    }
    const year_month_day ymd{year{*yearValue}, month{static_cast<unsigned>(*monthValue)},
                             day{static_cast<unsigned>(*dayValue)}};
    // Month and day were only read as digits so far; this refuses month 13, day 00 or 30 February.
    if (!ymd.ok()) {
        return std::nullopt;
    }
    const auto sinceEpoch = sys_days(ymd).time_since_epoch() + hours(*hour) + minutes(*minute) + seconds(*second);
    return common::Date(duration_cast<common::Date::duration>(sinceEpoch) + nanoseconds(fractionNanoseconds));
}

std::string encodeDate(common::Date date)
{
    // Rounding down, not toward zero, keeps dates before 1970 right: one nanosecond before the
    // epoch becomes -1 ms, its day 1969-12-31 and the time within it 23:59:59.999, never negative.
    const auto milliseconds = floor<std::chrono::milliseconds>(date.time_since_epoch());
    const sys_days day = floor<days>(sys_time<std::chrono::milliseconds>(milliseconds));
    const year_month_day ymd{day};
    const auto inDay = milliseconds - day.time_since_epoch();
    const hh_mm_ss<std::chrono::milliseconds> time{inDay};
    // Every record holds a date: its digits are put in place instead of
    // being formatted. A date (nanoseconds in 64 bits) lies between the years
    // 1677 and 2262, four digits each.
    std::string text = "0000-00-00 00:00:00.000";
    // `end` is the index of the field's last digit; digits are filled in from there leftward, so 7
    // milliseconds put at 22 with count 3 become "007".
    const auto put = [&](std::size_t end, std::int64_t number, std::size_t count) {
        for (std::size_t index = 0; index < count; ++index) {
            text[end - index] = static_cast<char>('0' + number % 10);
            number /= 10;
        }
    };
    put(3, static_cast<int>(ymd.year()), 4);
    put(6, static_cast<unsigned>(ymd.month()), 2);
    put(9, static_cast<unsigned>(ymd.day()), 2);
    put(12, time.hours().count(), 2);
    put(15, time.minutes().count(), 2);
    put(18, time.seconds().count(), 2);
    put(22, time.subseconds().count(), 3);
    return text;
}

common::Date decodeDate(const platform::DatabaseValue& value)
{
    using Kind = platform::DatabaseValue::Kind;
    if (value.kind() == Kind::integer) {
        return common::Date(seconds(value.as<std::int64_t>()));
    }
    if (value.kind() == Kind::real) {
        // Seconds with a fraction: 1.5 becomes 1,500,000,000 nanoseconds.
        return common::Date(duration_cast<common::Date::duration>(duration<double>(value.as<double>())));
    }
    if (value.kind() != Kind::text) {
        throw platform::DatabaseError(platform::DatabaseError::mismatch,
                                      "Cannot read a date from " + value.debugDescription());
    }
    const std::string& text = std::get<std::string>(value.storage());
    const auto parsed = parseStoredDate(text);
    if (!parsed) {
        // Does not return, so the dereference below always has a value.
        badDate(text);
    }
    return *parsed;
}

common::Date truncatedToSeconds(common::Date date)
{
    // Passing through a whole number of seconds drops the fraction, so `encodeDate` writes the
    // result with ".000".
    return common::Date(seconds(common::secondsSince1970(date)));
}

} // namespace korvana::sync::persistence_detail
