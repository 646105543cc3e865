/*
 * Holds a number as either a 64-bit integer or a double and converts it to other types, text and
 * property values. The alternative picked at construction decides how each later conversion runs.
 * Parsing tries the integer form first and falls back to a double, so whole numbers in range stay
 * exact.
 */
#include <KorvanaSettings/Number.h>

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace korvana::settings {

Number::Number(std::int64_t value) noexcept
    : value_(value)
{
}

Number::Number(int value) noexcept
    : value_(static_cast<std::int64_t>(value))
{
}

Number::Number(double value) noexcept
    : value_(value)
{
}

std::int64_t Number::integerValue() const noexcept
{
    if (const auto* integer = std::get_if<std::int64_t>(&value_)) {
        return *integer;
    }
    const double real = std::get<double>(value_);
    // NaN fails both range comparisons below and would reach the cast, which is undefined for it.
    if (std::isnan(real)) {
        return 0;
    }
    // 2^63 is exactly representable; anything at or beyond it is clamped.
    constexpr double limit = 9223372036854775808.0;
    if (real >= limit) {
        return std::numeric_limits<std::int64_t>::max();
    }
    // Strictly less, unlike the upper check, because -2^63 itself fits in an int64.
    if (real < -limit) {
        return std::numeric_limits<std::int64_t>::min();
    }
    // Truncates toward zero: -2.9 gives -2.
    return static_cast<std::int64_t>(real);
}

double Number::doubleValue() const noexcept
{
    if (const auto* integer = std::get_if<std::int64_t>(&value_)) {
        return static_cast<double>(*integer);
    }
    return std::get<double>(value_);
}

bool Number::boolValue() const noexcept
{
    if (const auto* integer = std::get_if<std::int64_t>(&value_)) {
        return *integer != 0;
    }
    // NaN compares unequal to zero, so it reads as true although integerValue() gives 0.
    return std::get<double>(value_) != 0.0;
}

std::string Number::stringValue() const
{
    if (const auto* integer = std::get_if<std::int64_t>(&value_)) {
        return fmt::format("{}", *integer);
    }
    return fmt::format("{}", std::get<double>(value_));
}

std::optional<Number> Number::fromString(std::string_view text)
{
    if (text.empty()) {
        return std::nullopt;
    }
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // from_chars accepts no leading "+" and no white space, which is what we want.
    std::int64_t integer = 0;
    // The whole text must be consumed: "1.5" stops at the point and goes on to the real parse. So
    // does "9223372036854775808", which overflows int64.
    if (auto [end, error] = std::from_chars(first, last, integer); error == std::errc() && end == last) {
        return Number(integer);
    }
    // Only plain decimal forms: from_chars would also take "inf", "nan" and hex.
    for (const char c : text) {
        // The plus sign is let through for exponents such as "1e+3"; a leading one still fails in
        // from_chars.
        const bool allowed = (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
        if (!allowed) {
            return std::nullopt;
        }
    }
    double real = 0.0;
    if (auto [end, error] = std::from_chars(first, last, real, std::chars_format::general);
        error == std::errc() && end == last && std::isfinite(real)) {
        return Number(real);
    }
    return std::nullopt;
}

platform::PropertyValue Number::propertyValue() const
{
    if (const auto* integer = std::get_if<std::int64_t>(&value_)) {
        return platform::PropertyValue(*integer);
    }
    return platform::PropertyValue(std::get<double>(value_));
}

std::optional<Number> Number::fromPropertyValue(const platform::PropertyValue& value)
{
    switch (value.kind()) {
    case platform::PropertyValue::Kind::integer:
        return Number(*value.asInteger());
    case platform::PropertyValue::Kind::real:
        return Number(*value.asDouble());
    // Other kinds, strings included, are not converted.
    default:
        return std::nullopt;
    }
}

bool operator==(const Number& lhs, const Number& rhs) noexcept
{
    if (lhs.isInteger() && rhs.isInteger()) {
        return lhs.integerValue() == rhs.integerValue();
    }
    if (lhs.isInteger() != rhs.isInteger()) {
        // An integer equals a real only when the real is that exact integer.
        const Number& real = lhs.isInteger() ? rhs : lhs;
        const Number& integer = lhs.isInteger() ? lhs : rhs;
        const double value = real.doubleValue();
        // Comparing as doubles would round the integer: 9007199254740993 would equal
        // 9007199254740992.0. The magnitude test must come before the cast, which is undefined out
        // of range, and it also stops infinity, which passes the trunc test.
        return std::trunc(value) == value && std::abs(value) < 9223372036854775808.0
               && static_cast<std::int64_t>(value) == integer.integerValue();
    }
    return lhs.doubleValue() == rhs.doubleValue();
}

} // namespace korvana::settings
