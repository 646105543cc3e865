#include "persistence/DatabaseDate.h"

#include <KorvanaPlatform/sqlite/DatabaseError.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>

namespace korvana::sync::persistence_detail {

namespace {

using namespace std::chrono;

[[noreturn]] void badDate(const std::string& text)
{
    throw platform::DatabaseError(platform::DatabaseError::mismatch, "Cannot read a date from \"" + text + "\"");
}

} // namespace

std::string encodeDate(common::Date date)
{
    const auto milliseconds = floor<std::chrono::milliseconds>(date.time_since_epoch());
    const sys_days day = floor<days>(sys_time<std::chrono::milliseconds>(milliseconds));
    const year_month_day ymd{day};
    const auto inDay = milliseconds - day.time_since_epoch();
    const hh_mm_ss<std::chrono::milliseconds> time{inDay};
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), time.hours().count(),
                       time.minutes().count(), time.seconds().count(), time.subseconds().count());
}

common::Date decodeDate(const platform::DatabaseValue& value)
{
    using Kind = platform::DatabaseValue::Kind;
    if (value.kind() == Kind::integer) {
        return common::Date(seconds(value.as<std::int64_t>()));
    }
    if (value.kind() == Kind::real) {
        return common::Date(duration_cast<common::Date::duration>(duration<double>(value.as<double>())));
    }
    if (value.kind() != Kind::text) {
        throw platform::DatabaseError(platform::DatabaseError::mismatch,
                                      "Cannot read a date from " + value.debugDescription());
    }
    const std::string text = value.as<std::string>();
    int yearValue = 0;
    unsigned monthValue = 0;
    unsigned dayValue = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int consumed = 0;
    if (std::sscanf(text.c_str(), "%d-%u-%u %d:%d:%d%n", &yearValue, &monthValue, &dayValue, &hour, &minute, &second,
                    &consumed) != 6) {
        badDate(text);
    }
    std::int64_t fractionNanoseconds = 0;
    std::size_t position = static_cast<std::size_t>(consumed);
    if (position < text.size()) {
        if (text[position] != '.') {
            badDate(text);
        }
        std::int64_t scale = 100'000'000;
        for (++position; position < text.size(); ++position) {
            const char digit = text[position];
            if (digit < '0' || digit > '9') {
                badDate(text);
            }
            fractionNanoseconds += (digit - '0') * scale;
            scale /= 10;
        }
    }
    const year_month_day ymd{year{yearValue}, month{monthValue}, day{dayValue}};
    if (!ymd.ok()) {
        badDate(text);
    }
    const auto sinceEpoch = sys_days(ymd).time_since_epoch() + hours(hour) + minutes(minute) + seconds(second);
    return common::Date(duration_cast<common::Date::duration>(sinceEpoch) + nanoseconds(fractionNanoseconds));
}

common::Date truncatedToSeconds(common::Date date)
{
    return common::Date(seconds(common::secondsSince1970(date)));
}

} // namespace korvana::sync::persistence_detail
