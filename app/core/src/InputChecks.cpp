#include <KorvanaAppCore/InputChecks.h>

#include <cstdint>

namespace korvana::app {

namespace {

bool isAsciiLetter(char c) noexcept
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool isAsciiDigit(char c) noexcept
{
    return c >= '0' && c <= '9';
}

bool isLocalPartCharacter(char c) noexcept
{
    return isAsciiLetter(c) || isAsciiDigit(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
}

bool isDomainCharacter(char c) noexcept
{
    return isAsciiLetter(c) || isAsciiDigit(c) || c == '.' || c == '-';
}

bool isValidAddress(std::string_view piece) noexcept
{
    const std::size_t at = piece.find('@');
    if (at == std::string_view::npos || at == 0) {
        return false;
    }
    for (const char c : piece.substr(0, at)) {
        if (!isLocalPartCharacter(c)) {
            return false;
        }
    }
    const std::string_view domain = piece.substr(at + 1);
    for (const char c : domain) {
        if (!isDomainCharacter(c)) {
            return false;
        }
    }
    // The top-level label has no dot, so it follows the last one, and at
    // least one character must come before that dot.
    const std::size_t lastDot = domain.rfind('.');
    if (lastDot == std::string_view::npos || lastDot == 0) {
        return false;
    }
    const std::string_view topLevel = domain.substr(lastDot + 1);
    if (topLevel.size() < 2 || topLevel.size() > 64) {
        return false;
    }
    for (const char c : topLevel) {
        if (!isAsciiLetter(c)) {
            return false;
        }
    }
    return true;
}

} // namespace

bool isValidEmailAddressList(std::string_view text) noexcept
{
    bool sawPiece = false;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t comma = text.find(',', start);
        const std::size_t end = comma == std::string_view::npos ? text.size() : comma;
        const std::string_view piece = text.substr(start, end - start);
        if (!piece.empty()) {
            if (!isValidAddress(piece)) {
                return false;
            }
            sawPiece = true;
        }
        if (comma == std::string_view::npos) {
            break;
        }
        start = comma + 1;
    }
    return sawPiece;
}

bool isValidSharePassword(std::string_view text) noexcept
{
    if (text.size() < 6 || text.size() > 20) {
        // Every allowed character is one byte, so a text outside these byte
        // counts either has the wrong length or a character not allowed.
        return false;
    }
    constexpr std::string_view punctuation = "!#$%&()*+,-./;:<>=?@[]^_{}|~";
    for (const char c : text) {
        if (!isAsciiLetter(c) && !isAsciiDigit(c) && punctuation.find(c) == std::string_view::npos) {
            return false;
        }
    }
    return true;
}

bool isValidUtf8(std::string_view text) noexcept
{
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<std::uint8_t>(text[i]);
        std::size_t length = 0;
        std::uint32_t codePoint = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        }
        if ((lead & 0xE0U) == 0xC0U) {
            length = 2;
            codePoint = lead & 0x1FU;
        } else if ((lead & 0xF0U) == 0xE0U) {
            length = 3;
            codePoint = lead & 0x0FU;
        } else if ((lead & 0xF8U) == 0xF0U) {
            length = 4;
            codePoint = lead & 0x07U;
        } else {
            return false;
        }
        if (i + length > text.size()) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<std::uint8_t>(text[i + k]);
            if ((next & 0xC0U) != 0x80U) {
                return false;
            }
            codePoint = (codePoint << 6U) | (next & 0x3FU);
        }
        const std::uint32_t smallest = length == 2 ? 0x80U : length == 3 ? 0x800U : 0x10000U;
        if (codePoint < smallest || codePoint > 0x10FFFFU || (codePoint >= 0xD800U && codePoint <= 0xDFFFU)) {
            return false;
        }
        i += length;
    }
    return true;
}

} // namespace korvana::app
