/*
 * Converts setting values between their C++ types and the two stored forms: bytes for a keychain
 * item and `PropertyValue` for the suite. Text is stored as its own bytes, numbers and dates as
 * text, data unchanged, and a text dictionary as one JSON object. The settings manager picks the
 * conversion by type, through overloads when writing and template specialisations when reading. A
 * value that does not fit the wanted type is read as none, which leaves the fallback to the
 * caller.
 */
#include "KeychainValueCoding.h"

#include <KorvanaPlatform/BoundedJSON.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <chrono>

namespace korvana::settings::coding {

namespace {

// Reads exactly `count` digits and moves `position` past them. On failure `position` stays where
// it was, but `value` may hold a partial number, so callers must check the result before using it.
bool readDigits(std::string_view text, std::size_t& position, std::size_t count, int& value)
{
    if (position + count > text.size()) {
        return false;
    }
    value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[position + i];
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    position += count;
    return true;
}

bool expect(std::string_view text, std::size_t& position, char c)
{
    if (position < text.size() && text[position] == c) {
        ++position;
        return true;
    }
    return false;
}

} // namespace

std::string formatDate(Date date)
{
    using namespace std::chrono;
    // `floor` rounds towards the past, so the time of day is not negative before 1970 either: one
    // second before the epoch becomes 1969-12-31 and 23:59:59.
    const auto day = floor<days>(date);
    const year_month_day ymd{day};
    const hh_mm_ss<nanoseconds> time{duration_cast<nanoseconds>(date - day)};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}Z", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), time.hours().count(),
                       time.minutes().count(), time.seconds().count(), time.subseconds().count());
}

std::optional<Date> parseDate(std::string_view text)
{
    using namespace std::chrono;
    std::size_t position = 0;
    int year = 0;
    int month = 0;
    int dayOfMonth = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    if (!readDigits(text, position, 4, year) || !expect(text, position, '-') || !readDigits(text, position, 2, month)
        || !expect(text, position, '-') || !readDigits(text, position, 2, dayOfMonth)
        || !expect(text, position, 'T') || !readDigits(text, position, 2, hour) || !expect(text, position, ':')
        || !readDigits(text, position, 2, minute) || !expect(text, position, ':')
        || !readDigits(text, position, 2, second)) {
        return std::nullopt;
    }
    std::int64_t fraction = 0;
    if (expect(text, position, '.')) {
        int digits = 0;
        while (position < text.size() && text[position] >= '0' && text[position] <= '9') {
            // A tenth digit fails the whole parse instead of being cut off.
            if (++digits > 9) {
                return std::nullopt;
            }
            fraction = fraction * 10 + (text[position] - '0');
            ++position;
        }
        if (digits == 0) {
            return std::nullopt;
        }
        // Scales to nanoseconds: ".5" gives fraction 5 after one digit, and eight more factors of
        // ten make it 500000000.
        for (; digits < 9; ++digits) {
            fraction *= 10;
        }
    }
    // Text after the "Z" makes the whole date invalid.
    if (!expect(text, position, 'Z') || position != text.size()) {
        return std::nullopt;
    }
    const year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                             std::chrono::day{static_cast<unsigned>(dayOfMonth)}};
    // `ok` rejects days the month does not have, such as 30 February; a leap second written as 60
    // is refused too.
    if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) {
        return std::nullopt;
    }
    return Date{sys_days{ymd}.time_since_epoch() + hours{hour} + minutes{minute} + seconds{second}
                + nanoseconds{fraction}};
}

std::optional<Data> encodeTextDictionary(const TextDictionary& dictionary)
{
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [key, value] : dictionary) {
        object[key] = value;
    }
    // Strict mode makes `dump` throw on text that is not UTF-8 instead of replacing it, and the
    // throw becomes none here. An empty dictionary gives "{}", not an empty payload.
    try {
        const std::string text = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
        return Data(text.begin(), text.end());
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

std::optional<TextDictionary> decodeTextDictionary(const Data& bytes)
{
    const auto json = platform::parseBoundedJSON(bytes);
    if (!json || !json->is_object()) {
        return std::nullopt;
    }
    TextDictionary dictionary;
    for (const auto& [key, value] : json->items()) {
        // One value of another type rejects the whole dictionary rather than dropping that entry.
        if (!value.is_string()) {
            return std::nullopt;
        }
        dictionary.emplace(key, value.get<std::string>());
    }
    return dictionary;
}

Data encode(const String& value)
{
    return Data(value.begin(), value.end());
}

Data encode(const Number& value)
{
    return encode(value.stringValue());
}

Data encode(const Data& value)
{
    return value;
}

Data encode(const Date& value)
{
    return encode(formatDate(value));
}

// Any payload is accepted, even an empty one, so the result always holds a value; `extractValue`
// dereferences it without a check.
template <>
std::optional<String> decode<String>(const Data& payload)
{
    return String(payload.begin(), payload.end());
}

template <>
std::optional<Number> decode<Number>(const Data& payload)
{
    return Number::fromString(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
}

template <>
std::optional<Data> decode<Data>(const Data& payload)
{
    return payload;
}

template <>
std::optional<Date> decode<Date>(const Data& payload)
{
    return parseDate(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
}

template <>
std::optional<String> fromPropertyValue<String>(const platform::PropertyValue& value)
{
    if (const auto* text = value.asString()) {
        return *text;
    }
    return std::nullopt;
}

template <>
std::optional<Number> fromPropertyValue<Number>(const platform::PropertyValue& value)
{
    return Number::fromPropertyValue(value);
}

template <>
std::optional<Data> fromPropertyValue<Data>(const platform::PropertyValue& value)
{
    if (const auto* data = value.asData()) {
        return *data;
    }
    return std::nullopt;
}

template <>
std::optional<Date> fromPropertyValue<Date>(const platform::PropertyValue& value)
{
    return value.asDate();
}

template <>
std::optional<Dictionary> fromPropertyValue<Dictionary>(const platform::PropertyValue& value)
{
    if (const auto* dictionary = value.asDictionary()) {
        return *dictionary;
    }
    return std::nullopt;
}

platform::PropertyValue toPropertyValue(const String& value)
{
    return platform::PropertyValue(value);
}

platform::PropertyValue toPropertyValue(const Number& value)
{
    return value.propertyValue();
}

platform::PropertyValue toPropertyValue(const Data& value)
{
    return platform::PropertyValue(value);
}

platform::PropertyValue toPropertyValue(const Date& value)
{
    return platform::PropertyValue(value);
}

// Dictionary has a suite form but no `encode` or `decode`, so it cannot be the type of a keychain
// setting.
platform::PropertyValue toPropertyValue(const Dictionary& value)
{
    return platform::PropertyValue(value);
}

// These words complete the log message "is not a ..." in `reportUnreadable`.
template <>
std::string_view kindName<String>()
{
    return "text";
}
template <>
std::string_view kindName<Number>()
{
    return "number";
}
template <>
std::string_view kindName<Data>()
{
    return "data";
}
template <>
std::string_view kindName<Date>()
{
    return "date";
}
template <>
std::string_view kindName<Dictionary>()
{
    return "dictionary";
}

} // namespace korvana::settings::coding
