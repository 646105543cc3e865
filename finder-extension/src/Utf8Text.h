/*
 * Walks the text one sequence at a time: the lead byte gives the length and the smallest value
 * that length may encode, each following byte adds six bits, and the finished value is checked.
 */
#pragma once

#include <cstddef>
#include <string_view>

namespace korvana::finder {

/// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or
/// values above U+10FFFF).
inline bool isUtf8Text(std::string_view text) noexcept
{
    std::size_t index = 0;
    while (index < text.size()) {
        const auto lead = static_cast<unsigned char>(text[index]);
        std::size_t length = 0;
        unsigned min = 0;
        unsigned value = 0;
        if (lead < 0x80) {
            ++index;
            continue;
        }
        if ((lead & 0xE0U) == 0xC0) {
            length = 2, min = 0x80, value = lead & 0x1FU;
        } else if ((lead & 0xF0U) == 0xE0) {
            length = 3, min = 0x800, value = lead & 0x0FU;
        } else if ((lead & 0xF8U) == 0xF0) {
            length = 4, min = 0x10000, value = lead & 0x07U;
        } else {
            // A continuation byte (0x80 to 0xBF) or a byte from 0xF8 up cannot begin a sequence.
            return false;
        }
        if (index + length > text.size()) {
            return false;
        }
        for (std::size_t next = 1; next < length; ++next) {
            const auto byte = static_cast<unsigned char>(text[index + next]);
            if ((byte & 0xC0U) != 0x80) {
                return false;
            }
            value = (value << 6U) | (byte & 0x3FU);
        }
        // The bytes 0xC0 0xAF give 0x2F, below the two-byte minimum of 0x80, so this longer
        // spelling of "/" is refused.
        if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
            return false;
        }
        index += length;
    }
    return true;
}

} // namespace korvana::finder
