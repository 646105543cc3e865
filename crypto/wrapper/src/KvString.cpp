/*
 * Checks that text can pass to the library unchanged and wraps it as a zero-terminated string.
 */
#include "KvString.h"

#include <cstdint>

namespace korvana::crypto {

bool isUtf8(std::string_view text) noexcept
{
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<std::uint8_t>(text[i]);
        std::size_t length = 0;
        std::uint32_t value = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        }
        // 0xC0 and 0xC1 are left out because they could only begin overlong forms. The mask keeps
        // the lead byte's payload bits.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            value = lead & 0x1Fu;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            value = lead & 0x0Fu;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            value = lead & 0x07u;
        } else {
            return false;
        }
        // Catches a sequence cut off by the end of the text before its bytes are read.
        if (text.size() - i < length) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<std::uint8_t>(text[i + k]);
            if ((next & 0xC0u) != 0x80u) {
                return false;
            }
            // Each following byte adds six bits: E2 82 AC starts with 2, becomes 0x82 and ends as
            // 0x20AC.
            value = (value << 6) | (next & 0x3Fu);
        }
        // Overlong forms, surrogates and values past the last code point.
        if ((length == 3 && value < 0x800) || (length == 4 && (value < 0x10000 || value > 0x10FFFF))
            || (value >= 0xD800 && value <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

std::optional<KvString> KvString::make(std::string_view text)
{
    // Empty text passes both checks.
    if (text.find('\0') != std::string_view::npos || !isUtf8(text)) {
        return std::nullopt;
    }
    return KvString(std::string(text));
}

} // namespace korvana::crypto
