/*
 * Writes bytes as %XX escapes and reads them back. Encoding goes byte by byte, so a UTF-8
 * character of two bytes becomes two escapes. Decoding undoes escapes and nothing else, so a plus
 * sign stays a plus sign, and one malformed escape voids the whole result.
 */
#include <KorvanaPlatform/HttpPercentEncoding.h>

#include "AsciiText.h"

#include <algorithm>

namespace korvana::platform {

namespace {

bool isUnreserved(unsigned char c) noexcept
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

} // namespace

void appendPercentEncoded(std::string& out, std::string_view text, std::string_view alsoAllowed)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    // NUL is escaped even when the caller's set contains it.
    const auto kept = [&](char c) {
        return isUnreserved(static_cast<unsigned char>(c)) ||
               (c != '\0' && alsoAllowed.find(c) != std::string_view::npos);
    };
    out.reserve(out.size() + text.size());
    // Runs of characters that stay go over whole.
    for (std::size_t i = 0; i < text.size();) {
        std::size_t end = i;
        while (end < text.size() && kept(text[end])) {
            ++end;
        }
        out.append(text.substr(i, end - i));
        for (; end < text.size() && !kept(text[end]); ++end) {
            const auto byte = static_cast<unsigned char>(text[end]);
            // The high four bits come first: byte 0x2F gives the digits 2 and F, so %2F.
            const char escape[3] = {'%', digits[byte >> 4], digits[byte & 0x0F]};
            out.append(escape, sizeof escape);
        }
        i = end;
    }
}

std::string percentEncode(std::string_view text, std::string_view alsoAllowed)
{
    std::string out;
    appendPercentEncoded(out, text, alsoAllowed);
    return out;
}

std::optional<std::string> percentDecode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    // The text between escapes goes over whole.
    for (std::size_t i = 0; i < text.size(); i += 3) {
        // Without a further escape find() returns npos, which min() turns into the end of the
        // text, so the rest is copied and the loop stops.
        const std::size_t escape = std::min(text.find('%', i), text.size());
        out.append(text.substr(i, escape - i));
        i = escape;
        if (i == text.size()) {
            break;
        }
        // Both digits must be present: a text ending in %4 fails, one ending in %41 passes.
        if (i + 2 >= text.size()) {
            return std::nullopt;
        }
        const int high = detail::hexDigitValue(text[i + 1]);
        const int low = detail::hexDigitValue(text[i + 2]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        out.push_back(static_cast<char>((high << 4) | low));
    }
    return out;
}

} // namespace korvana::platform
