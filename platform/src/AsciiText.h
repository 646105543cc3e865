#pragma once

#include <string_view>

namespace korvana::platform::detail {

/// Whether `a` and `b` are equal when ASCII letters are compared without
/// their case (protocol names: header fields, schemes, host names).
constexpr bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) noexcept
{
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

} // namespace korvana::platform::detail
