/*
 * Converts bytes to padded base64 and back. Both directions work on groups of three bytes and four
 * characters, packed into the low 24 bits of an integer. Decoding is strict, so each accepted text
 * is exactly what encode gives for the decoded bytes.
 */
#include "settings/Base64.h"

#include <array>

namespace korvana::platform::base64 {
namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts the alphabet: 'A' maps to 0, '/' to 63, and characters outside it keep -1. The index
// goes through unsigned char because a plain char may be negative.
constexpr std::array<std::int8_t, 256> makeReverse()
{
    std::array<std::int8_t, 256> table{};
    table.fill(-1);
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    }
    return table;
}

constexpr std::array<std::int8_t, 256> reverse = makeReverse();

} // namespace

std::string encode(std::span<const std::uint8_t> bytes)
{
    std::string out;
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    const std::size_t rest = bytes.size() - i;
    // The missing bytes count as zero bits. The single byte 0x4D gives the values 19 and 16, so
    // "TQ==".
    if (rest == 1) {
        const std::uint32_t n = std::uint32_t{bytes[i]} << 16;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view text)
{
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') {
        // With "T=Q=" this counts one "=", and the loop then refuses the other one at j = 1. Empty
        // text skips the loop and decodes to an empty vector, not to none.
        padding = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
    }
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        std::uint32_t n = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            const char c = text[i + j];
            std::int8_t value = 0;
            if (c == '=') {
                // Padding only at the very end.
                if (!last || j < 4 - padding) {
                    return std::nullopt;
                }
            } else {
                value = reverse[static_cast<unsigned char>(c)];
                if (value < 0) {
                    return std::nullopt;
                }
            }
            n = (n << 6) | static_cast<std::uint32_t>(value);
        }
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        if (!last || padding < 2) {
            // Bits that belong to no output byte must be zero. "TQ==" decodes to 0x4D, while
            // "TR==" leaves 0x10 here and is refused.
            out.push_back(static_cast<std::uint8_t>((n >> 8) & 0xff));
        } else if (((n >> 8) & 0xff) != 0) {
            return std::nullopt;
        }
        if (!last || padding < 1) {
            out.push_back(static_cast<std::uint8_t>(n & 0xff));
        } else if ((n & 0xff) != 0) {
            return std::nullopt;
        }
    }
    return out;
}

} // namespace korvana::platform::base64
