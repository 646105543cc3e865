#pragma once

#include <KorvanaPlatform/PropertyValue.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace korvana::settings {

/// A number setting's value: an integer or a floating-point number, as the
/// suite and the keychain keep it.
///
/// In the suite a number is a JSON number (integer or floating point). In the
/// keychain it is its decimal text (`stringValue`), parsed back with
/// `fromString`.
class Number {
public:
    Number(std::int64_t value) noexcept; // NOLINT(google-explicit-constructor)
    Number(int value) noexcept;          // NOLINT(google-explicit-constructor)
    Number(double value) noexcept;       // NOLINT(google-explicit-constructor)

    bool isInteger() const noexcept { return std::holds_alternative<std::int64_t>(value_); }

    /// The value as an integer (a floating-point value truncated toward zero
    /// and clamped to the integer range).
    std::int64_t integerValue() const noexcept;
    double doubleValue() const noexcept;
    /// True when the value is not zero.
    bool boolValue() const noexcept;

    /// The decimal text: "42", "-7", "1.5", "1e+20" (the shortest text that
    /// reads back as the same value).
    std::string stringValue() const;

    /// Reads decimal text: an optional "-", digits, optionally a fraction and
    /// an exponent. Text that is anything else (empty, white space, trailing
    /// characters, "inf", "nan", out of range) gives none.
    static std::optional<Number> fromString(std::string_view text);

    platform::PropertyValue propertyValue() const;

    /// The number of a suite value of integer or real kind; none otherwise.
    static std::optional<Number> fromPropertyValue(const platform::PropertyValue& value);

    /// Equal when the numbers are equal: 1 equals 1.0.
    friend bool operator==(const Number& lhs, const Number& rhs) noexcept;

private:
    std::variant<std::int64_t, double> value_;
};

} // namespace korvana::settings
