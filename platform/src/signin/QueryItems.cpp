/*
 * Decodes URL queries into a map of unique names. `parseUniqueQueryItems` cuts the text at "&" and
 * "=" first and passes each piece to `percentDecode`; the first bad escape or repeated name fails
 * the whole query.
 */
#include "signin/QueryItems.h"

#include "AsciiText.h"

#include <fmt/format.h>

namespace korvana::platform::signin {

std::expected<std::string, std::string> percentDecode(std::string_view text, bool plusAsSpace)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // An escape cut off by the end of the text counts as a bad digit. "%2F" gives 2 * 16 +
            // 15 = 47, which is "/".
            const int high = i + 1 < text.size() ? detail::hexDigitValue(text[i + 1]) : -1;
            const int low = i + 2 < text.size() ? detail::hexDigitValue(text[i + 2]) : -1;
            if (high < 0 || low < 0) {
                return std::unexpected(fmt::format("bad percent escape at offset {}", i));
            }
            out.push_back(static_cast<char>(high * 16 + low));
            i += 2;
        } else if (c == '+' && plusAsSpace) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::expected<std::map<std::string, std::string>, std::string> parseUniqueQueryItems(std::string_view query)
{
    std::map<std::string, std::string> items;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view item = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (item.empty()) {
            continue;
        }
        const std::size_t eq = item.find('=');
        // Decoding comes after the splitting, so an escaped separator stays part of its value:
        // "a=x%26y" is one item with the value "x&y".
        auto name = percentDecode(item.substr(0, eq), true);
        if (!name) {
            return std::unexpected(name.error());
        }
        auto value = percentDecode(eq == std::string_view::npos ? std::string_view{} : item.substr(eq + 1), true);
        if (!value) {
            return std::unexpected(value.error());
        }
        // Names are compared decoded, so "a=1&%61=2" is a repetition too.
        if (!items.emplace(std::move(*name), std::move(*value)).second) {
            return std::unexpected("a query item is repeated");
        }
    }
    return items;
}

} // namespace korvana::platform::signin
