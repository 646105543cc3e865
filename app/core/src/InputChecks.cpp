/*
 * Checks text typed by a user: lists of mail addresses, share passwords and UTF-8 validity. The
 * address and password checks work byte by byte on ASCII classes, so any byte of a non-ASCII
 * character is refused. An address list is cut at its commas and each piece is checked alone.
 */
#include <KorvanaAppCore/InputChecks.h>

#include <KorvanaCommon/UTF8.h>

#include <cstdint>

namespace korvana::app {

namespace {

// Plain range tests do not depend on the locale and accept a negative char, which std::isalpha
// does not.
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
    // After a trailing comma start equals the size, which is still a valid position for substr and
    // yields an empty last piece.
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
    // Blanks, both kinds of straight quotes, the backslash and the backtick are not in the set and
    // make a password invalid.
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
    return common::isWellFormedUTF8(text);
}

} // namespace korvana::app
