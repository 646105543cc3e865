#pragma once

#include <string_view>

namespace korvana::platform::detail {

/// Whether `a` and `b` are equal when ASCII letters are compared without
/// their case (protocol names: header fields, schemes, host names; column
/// names of rows). Most texts compared are spelled alike: a character is
/// lowered only where the two differ.
constexpr bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) noexcept
{
    if (a.size() != b.size()) {
        return false;
    }
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i] && lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

/// The value of a hexadecimal digit of either case; -1 for any other character.
constexpr int hexDigitValue(char c) noexcept
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

/// Whether `text` holds a carriage return, a line feed or a NUL: bytes that
/// would end a line of a request's head. One pass over the bytes (a search
/// for any of a set of characters looks the set up once per byte).
constexpr bool containsLineBreakOrNul(std::string_view text) noexcept
{
    for (const char c : text) {
        if (c == '\r' || c == '\n' || c == '\0') {
            return true;
        }
    }
    return false;
}

} // namespace korvana::platform::detail
