/*
 * Holds a settings value as one of eight kinds and converts it to and from JSON. JSON has no dates
 * or bytes, so these become one-key objects whose key is a "$" tag, and a dictionary that would
 * look like such an object is wrapped in a tag of its own. toJSON and decode must agree on these
 * tags. Reading is all or nothing: one element that cannot be decoded makes the whole value none.
 */
#include <KorvanaPlatform/PropertyValue.h>

#include <KorvanaPlatform/BoundedJSON.h>

#include "settings/Base64.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <limits>

namespace korvana::platform {
namespace {

using Nanoseconds = std::chrono::nanoseconds;

constexpr std::string_view dateTag = "$date";
constexpr std::string_view dataTag = "$data";
constexpr std::string_view dictTag = "$dict";

/// "YYYY-MM-DDTHH:MM:SS.nnnnnnnnnZ", always nine fraction digits so that a
/// date read back compares equal to the one written.
std::string formatDate(PropertyValue::Date date)
{
    const auto sinceEpoch = std::chrono::duration_cast<Nanoseconds>(date.time_since_epoch());
    // Rounds down, not toward zero, so that times before 1970 keep a positive time of day. One
    // nanosecond before the epoch is day -1 plus 23:59:59.999999999; truncation would give day 0
    // and a negative time.
    const auto days = std::chrono::floor<std::chrono::days>(sinceEpoch);
    const std::chrono::year_month_day ymd{std::chrono::sys_days{days}};
    const auto ofDay = sinceEpoch - days;
    const auto hours = std::chrono::duration_cast<std::chrono::hours>(ofDay);
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(ofDay - hours);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(ofDay - hours - minutes);
    const auto fraction = ofDay - hours - minutes - seconds;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}Z", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hours.count(),
                       minutes.count(), seconds.count(), fraction.count());
}

// Reads exactly `count` digits and moves `at` only on success. On failure `value` may hold a
// partial number, so callers must not use it.
bool readDigits(std::string_view text, std::size_t& at, std::size_t count, int& value)
{
    if (at + count > text.size()) {
        return false;
    }
    value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[at + i];
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    at += count;
    return true;
}

// Leaves `at` alone on a mismatch, which lets a caller try several characters in turn.
bool expect(std::string_view text, std::size_t& at, char c)
{
    if (at < text.size() && text[at] == c) {
        ++at;
        return true;
    }
    return false;
}

/// Reads RFC 3339: a date, "T" (or "t" or a space), a time with an optional
/// fraction of up to nine digits, and "Z" or a numeric offset.
std::optional<PropertyValue::Date> parseDate(std::string_view text)
{
    std::size_t at = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!readDigits(text, at, 4, year) || !expect(text, at, '-') || !readDigits(text, at, 2, month)
        || !expect(text, at, '-') || !readDigits(text, at, 2, day)) {
        return std::nullopt;
    }
    if (!(expect(text, at, 'T') || expect(text, at, 't') || expect(text, at, ' '))) {
        return std::nullopt;
    }
    if (!readDigits(text, at, 2, hour) || !expect(text, at, ':') || !readDigits(text, at, 2, minute)
        || !expect(text, at, ':') || !readDigits(text, at, 2, second)) {
        return std::nullopt;
    }
    std::int64_t nanos = 0;
    if (expect(text, at, '.')) {
        std::size_t digits = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            // A tenth digit is refused, not cut off, since it could not be kept.
            if (digits == 9) {
                return std::nullopt;
            }
            nanos = nanos * 10 + (text[at] - '0');
            ++digits;
            ++at;
        }
        if (digits == 0) {
            return std::nullopt;
        }
        // Scales the fraction to nanoseconds: ".25" gives 25 after two digits, and seven more
        // factors of ten make it 250000000.
        for (std::size_t i = digits; i < 9; ++i) {
            nanos *= 10;
        }
    }
    std::chrono::minutes offset{0};
    // "Z" means UTC, so the offset stays zero and there is nothing else to do.
    if (expect(text, at, 'Z') || expect(text, at, 'z')) {
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        const bool negative = text[at] == '-';
        ++at;
        int offsetHours = 0, offsetMinutes = 0;
        if (!readDigits(text, at, 2, offsetHours) || !expect(text, at, ':') || !readDigits(text, at, 2, offsetMinutes)
            || offsetHours > 23 || offsetMinutes > 59) {
            return std::nullopt;
        }
        offset = std::chrono::hours{offsetHours} + std::chrono::minutes{offsetMinutes};
        if (negative) {
            offset = -offset;
        }
    } else {
        return std::nullopt;
    }
    // The whole text must be used up; anything after the zone makes it invalid.
    if (at != text.size()) {
        return std::nullopt;
    }
    const std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                          std::chrono::day{static_cast<unsigned>(day)}};
    // A leap second (":60") is accepted as the following second.
    if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) {
        return std::nullopt;
    }
    // system_clock counts nanoseconds in 64 bits: about the years 1678 to 2261.
    if (year < 1678 || year > 2261) {
        return std::nullopt;
    }
    // The offset is subtracted to get UTC: 12:00:00+02:00 becomes 10:00:00Z.
    const auto sinceEpoch = std::chrono::sys_days{ymd}.time_since_epoch() + std::chrono::hours{hour}
        + std::chrono::minutes{minute} + std::chrono::seconds{second} - offset;
    return PropertyValue::Date{std::chrono::duration_cast<PropertyValue::Date::duration>(
        std::chrono::duration_cast<Nanoseconds>(sinceEpoch) + Nanoseconds{nanos})};
}

} // namespace

PropertyValue::PropertyValue(std::string value) : storage_(std::move(value)) {}
// Without this overload a string literal would pick the bool constructor, because a pointer
// converts to bool ahead of any conversion to std::string.
PropertyValue::PropertyValue(const char* value) : storage_(std::string(value)) {}
PropertyValue::PropertyValue(std::int64_t value) : storage_(value) {}
// Without this overload a plain int would be ambiguous between the std::int64_t, double and bool
// constructors.
PropertyValue::PropertyValue(int value) : storage_(std::int64_t{value}) {}
PropertyValue::PropertyValue(double value) : storage_(value) {}
PropertyValue::PropertyValue(bool value) : storage_(value) {}
PropertyValue::PropertyValue(Date value) : storage_(value) {}
PropertyValue::PropertyValue(Data value) : storage_(std::move(value)) {}
PropertyValue::PropertyValue(Array value) : storage_(std::move(value)) {}
PropertyValue::PropertyValue(Dictionary value) : storage_(std::move(value)) {}

// Casts the variant's index, so the enumerators of Kind must stay in the same order as the
// alternatives of storage_.
PropertyValue::Kind PropertyValue::kind() const noexcept
{
    return static_cast<Kind>(storage_.index());
}

const std::string* PropertyValue::asString() const noexcept
{
    return std::get_if<std::string>(&storage_);
}

// Also takes a real that is a whole number: 3.0 gives 3, while 3.5 gives none. A bool is not
// converted.
std::optional<std::int64_t> PropertyValue::asInteger() const noexcept
{
    if (const auto* integer = std::get_if<std::int64_t>(&storage_)) {
        return *integer;
    }
    if (const auto* real = std::get_if<double>(&storage_)) {
        // Only a whole number that fits: 2^63 itself is out of range.
        constexpr double limit = 9223372036854775808.0;
        // The range is checked before the cast, as casting a double that does not fit is
        // undefined. The lower bound is inclusive because -2^63 is a valid std::int64_t.
        if (std::isfinite(*real) && std::trunc(*real) == *real && *real >= -limit && *real < limit) {
            return static_cast<std::int64_t>(*real);
        }
    }
    return std::nullopt;
}

std::optional<double> PropertyValue::asDouble() const noexcept
{
    if (const auto* real = std::get_if<double>(&storage_)) {
        return *real;
    }
    if (const auto* integer = std::get_if<std::int64_t>(&storage_)) {
        // Integers beyond 2^53 may be rounded: 9007199254740993 comes back as 9007199254740992.
        return static_cast<double>(*integer);
    }
    return std::nullopt;
}

std::optional<bool> PropertyValue::asBool() const noexcept
{
    if (const auto* flag = std::get_if<bool>(&storage_)) {
        return *flag;
    }
    return std::nullopt;
}

std::optional<PropertyValue::Date> PropertyValue::asDate() const noexcept
{
    if (const auto* date = std::get_if<Date>(&storage_)) {
        return *date;
    }
    return std::nullopt;
}

const PropertyValue::Data* PropertyValue::asData() const noexcept
{
    return std::get_if<Data>(&storage_);
}

const PropertyValue::Array* PropertyValue::asArray() const noexcept
{
    return std::get_if<Array>(&storage_);
}

const PropertyValue::Dictionary* PropertyValue::asDictionary() const noexcept
{
    return std::get_if<Dictionary>(&storage_);
}

bool PropertyValue::isNumber() const noexcept
{
    return kind() == Kind::integer || kind() == Kind::real;
}

// Compares the kind first and then the value, so the integer 3 and the real 3.0 are not equal even
// though asDouble gives the same for both.
bool operator==(const PropertyValue& lhs, const PropertyValue& rhs)
{
    return lhs.storage_ == rhs.storage_;
}

nlohmann::json PropertyValue::toJSON() const
{
    switch (kind()) {
    case Kind::string: return *asString();
    case Kind::integer: return std::get<std::int64_t>(storage_);
    case Kind::real: return std::get<double>(storage_);
    case Kind::boolean: return std::get<bool>(storage_);
    case Kind::date: return nlohmann::json::object({{dateTag, formatDate(std::get<Date>(storage_))}});
    case Kind::data: return nlohmann::json::object({{dataTag, base64::encode(std::get<Data>(storage_))}});
    case Kind::array: {
        auto array = nlohmann::json::array();
        for (const auto& element : std::get<Array>(storage_)) {
            array.push_back(element.toJSON());
        }
        return array;
    }
    case Kind::dictionary: {
        const auto& dictionary = std::get<Dictionary>(storage_);
        auto object = nlohmann::json::object();
        for (const auto& [key, value] : dictionary) {
            object[key] = value.toJSON();
        }
        // A one-key object whose key starts with "$" reads as a tag; wrap it.
        if (dictionary.size() == 1 && dictionary.begin()->first.starts_with('$')) {
            return nlohmann::json::object({{dictTag, std::move(object)}});
        }
        return object;
    }
    }
    return nullptr;
}

namespace {

std::optional<PropertyValue> decode(const nlohmann::json& json, std::size_t depth);

/// `depth` counts the arrays and objects around the dictionary's values,
/// `object` itself included.
std::optional<PropertyValue> decodeDictionary(const nlohmann::json& object, std::size_t depth)
{
    // Needed besides the check in decode: a "$dict" object adds two levels at once, so an object
    // at one level below the limit gets here with a depth one past it.
    if (depth > maximumJSONDepth) {
        return std::nullopt;
    }
    PropertyValue::Dictionary dictionary;
    for (const auto& [key, value] : object.items()) {
        auto decoded = decode(value, depth);
        if (!decoded) {
            return std::nullopt;
        }
        dictionary.emplace(key, std::move(*decoded));
    }
    return PropertyValue{std::move(dictionary)};
}

/// `depth` counts the arrays and objects around `json`. Decoding recurses
/// once per level, so nesting deeper than any suite file may hold (the limit
/// the files are parsed with) is refused rather than allowed to exhaust the
/// stack.
std::optional<PropertyValue> decode(const nlohmann::json& json, std::size_t depth)
{
    // Only arrays and objects are limited, as scalars do not recurse. The innermost permitted
    // array may still hold numbers and strings, but not another array.
    if (json.is_structured() && depth >= maximumJSONDepth) {
        return std::nullopt;
    }
    switch (json.type()) {
    case nlohmann::json::value_t::string: return PropertyValue{json.get<std::string>()};
    case nlohmann::json::value_t::boolean: return PropertyValue{json.get<bool>()};
    case nlohmann::json::value_t::number_integer: return PropertyValue{json.get<std::int64_t>()};
    case nlohmann::json::value_t::number_unsigned: {
        const auto value = json.get<std::uint64_t>();
        // Values above 2^63 - 1 do not fit the integer kind and become reals, possibly rounded;
        // 9223372036854775808 is the first of them.
        if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return PropertyValue{static_cast<std::int64_t>(value)};
        }
        return PropertyValue{static_cast<double>(value)};
    }
    case nlohmann::json::value_t::number_float: return PropertyValue{json.get<double>()};
    case nlohmann::json::value_t::array: {
        PropertyValue::Array array;
        array.reserve(json.size());
        for (const auto& element : json) {
            auto decoded = decode(element, depth + 1);
            if (!decoded) {
                return std::nullopt;
            }
            array.push_back(std::move(*decoded));
        }
        return PropertyValue{std::move(array)};
    }
    case nlohmann::json::value_t::object: {
        // An empty object fails the size test first, so begin() is not read, and it decodes to an
        // empty dictionary.
        if (json.size() != 1 || !json.begin().key().starts_with('$')) {
            return decodeDictionary(json, depth + 1);
        }
        const auto& tag = json.begin().key();
        const auto& payload = json.begin().value();
        if (tag == dateTag) {
            if (!payload.is_string()) {
                return std::nullopt;
            }
            auto date = parseDate(payload.get_ref<const std::string&>());
            return date ? std::optional<PropertyValue>{*date} : std::nullopt;
        }
        if (tag == dataTag) {
            if (!payload.is_string()) {
                return std::nullopt;
            }
            auto bytes = base64::decode(payload.get_ref<const std::string&>());
            return bytes ? std::optional<PropertyValue>{std::move(*bytes)} : std::nullopt;
        }
        if (tag == dictTag && payload.is_object()) {
            // Two levels, because both the tag object and its payload surround the values. The
            // payload is read as a plain dictionary without looking for a tag, which undoes the
            // wrapping done by toJSON.
            return decodeDictionary(payload, depth + 2);
        }
        // An unknown "$" tag is refused rather than read as a dictionary, and so is "$dict" with a
        // payload that is not an object.
        return std::nullopt;
    }
    // JSON null ends up here, as no kind stands for it. A null anywhere inside an array or object
    // therefore makes the whole result none.
    default: return std::nullopt;
    }
}

} // namespace

// Starts at depth 0, since nothing surrounds the outermost value.
std::optional<PropertyValue> PropertyValue::fromJSON(const nlohmann::json& json)
{
    return decode(json, 0);
}

} // namespace korvana::platform
