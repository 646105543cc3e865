#include "KorvanaPlatform/Redaction.h"

#include <array>
#include <algorithm>
#include <cctype>
#include <optional>

namespace korvana::platform {
namespace {

constexpr std::string_view placeholder = "<redacted>";

bool isAsciiAlnum(char c) noexcept { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool isAsciiUpper(char c) noexcept { return c >= 'A' && c <= 'Z'; }
bool isAsciiLower(char c) noexcept { return c >= 'a' && c <= 'z'; }
bool isAsciiDigit(char c) noexcept { return c >= '0' && c <= '9'; }

/// Characters of a key name ("x-api-key", "access_token").
bool isNameChar(char c) noexcept { return isAsciiAlnum(c) || c == '_' || c == '-'; }

bool isBlank(char c) noexcept { return c == ' ' || c == '\t'; }

/// Where an unquoted value ends.
bool endsValue(char c) noexcept
{
    return c == '&' || std::isspace(static_cast<unsigned char>(c)) != 0 || c == '"' || c == '\'' || c == ','
        || c == '}';
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) noexcept
{
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

bool endsWithIgnoringCase(std::string_view text, std::string_view suffix) noexcept
{
    return text.size() >= suffix.size() && equalsIgnoringCase(text.substr(text.size() - suffix.size()), suffix);
}

constexpr std::array wholeKeys{
    std::string_view("access_token"), std::string_view("refresh_token"), std::string_view("id_token"),
    std::string_view("token"),        std::string_view("password"),      std::string_view("passwd"),
    std::string_view("secret"),       std::string_view("client_secret"), std::string_view("code"),
    std::string_view("key"),          std::string_view("private_key"),   std::string_view("pin"),
};

/// Name endings that make any name a secret's ("session_token", "x-api-key").
constexpr std::array suffixKeys{
    std::string_view("token"), std::string_view("secret"), std::string_view("password"),
    std::string_view("passwd"), std::string_view("key"),
};

enum class KeyKind { none, plain, authorization };

KeyKind classifyKey(std::string_view name) noexcept
{
    if (equalsIgnoringCase(name, "authorization") || endsWithIgnoringCase(name, "-authorization")) {
        return KeyKind::authorization;
    }
    for (const auto key : wholeKeys) {
        if (equalsIgnoringCase(name, key)) {
            return KeyKind::plain;
        }
    }
    for (const auto suffix : suffixKeys) {
        if (name.size() <= suffix.size()) {
            continue;
        }
        const std::size_t at = name.size() - suffix.size();
        if (!endsWithIgnoringCase(name, suffix)) {
            continue;
        }
        const char before = name[at - 1];
        if (before == '_' || before == '-') {
            return KeyKind::plain;
        }
        // camelCase: "accessToken", "clientSecret", "apiKey".
        if (isAsciiUpper(name[at]) && (isAsciiLower(before) || isAsciiDigit(before))) {
            return KeyKind::plain;
        }
    }
    return KeyKind::none;
}

/// Whether the word after "Basic" is credentials rather than prose.
bool looksLikeCredentials(std::string_view word) noexcept
{
    if (word.size() >= 16) {
        return true;
    }
    for (const char c : word) {
        if (isAsciiDigit(c) || c == '+' || c == '/' || c == '=') {
            return true;
        }
    }
    return false;
}

std::size_t skipBlanks(std::string_view text, std::size_t at) noexcept
{
    while (at < text.size() && isBlank(text[at])) {
        ++at;
    }
    return at;
}

std::size_t unquotedValueEnd(std::string_view text, std::size_t at) noexcept
{
    while (at < text.size() && !endsValue(text[at])) {
        ++at;
    }
    return at;
}

/// The end of a value quoted with `quote` that starts at `at`: its closing
/// quote (a backslash escapes the next character), or the end of the text.
std::size_t quotedValueEnd(std::string_view text, std::size_t at, char quote) noexcept
{
    while (at < text.size() && text[at] != quote) {
        at += text[at] == '\\' ? 2 : 1;
    }
    return std::min(at, text.size());
}

/// In an authorization value, the length of a leading scheme word and its
/// blanks ("Bearer "), kept readable when credentials follow it.
std::size_t schemePrefixLength(std::string_view value) noexcept
{
    std::size_t i = 0;
    while (i < value.size() && std::isalpha(static_cast<unsigned char>(value[i])) != 0) {
        ++i;
    }
    if (i == 0 || i >= value.size() || !isBlank(value[i])) {
        return 0;
    }
    const std::size_t afterBlanks = skipBlanks(value, i);
    return afterBlanks < value.size() ? afterBlanks : 0;
}

struct Masked {
    std::size_t valueStart;
    std::size_t valueEnd;
};

/// Recognises "<key><sep><value>" with `text[nameEnd]` just after a secret's name.
std::optional<Masked> maskKeyValue(std::string_view text, std::size_t nameEnd, KeyKind kind) noexcept
{
    std::size_t at = nameEnd;
    if (at < text.size() && (text[at] == '"' || text[at] == '\'')) {
        ++at; // the closing quote of a quoted key
    }
    at = skipBlanks(text, at);
    if (at >= text.size() || (text[at] != '=' && text[at] != ':')) {
        return std::nullopt;
    }
    at = skipBlanks(text, at + 1);
    if (at >= text.size()) {
        return std::nullopt;
    }
    std::size_t start = at;
    std::size_t end = 0;
    if (text[at] == '"' || text[at] == '\'') {
        start = at + 1;
        end = quotedValueEnd(text, start, text[at]);
    } else if (kind == KeyKind::authorization) {
        // A header value runs to the end of the line, or to a comma or brace
        // when it sits inside a list or an object.
        end = start;
        while (end < text.size() && text[end] != '\n' && text[end] != '\r' && text[end] != ',' && text[end] != '}'
               && text[end] != '&') {
            ++end;
        }
        while (end > start && isBlank(text[end - 1])) {
            --end;
        }
    } else {
        if (text[at] == '{' || text[at] == '[') {
            return std::nullopt;
        }
        end = unquotedValueEnd(text, start);
    }
    std::string_view value = text.substr(start, end - start);
    if (value.empty() || value == "null") {
        return std::nullopt;
    }
    if (kind == KeyKind::authorization) {
        start += schemePrefixLength(value);
    }
    return Masked{start, end};
}

/// A status or result code ("code: -1017", "code=404"): a short signed
/// integer of at most ten digits (any 32-bit result code). Authorisation
/// codes are long random texts, never this.
bool isShortInteger(std::string_view value) noexcept
{
    if (!value.empty() && (value.front() == '-' || value.front() == '+')) {
        value.remove_prefix(1);
    }
    return !value.empty() && value.size() <= 10 && std::all_of(value.begin(), value.end(), isAsciiDigit);
}

} // namespace

std::string redacted(std::string_view secret)
{
    if (secret.empty()) {
        return "<empty>";
    }
    // A secret short enough to be part of a placeholder ("act") gets another one;
    // no text is part of all three.
    for (const std::string_view candidate : {placeholder, std::string_view("[hidden]"), std::string_view("***")}) {
        if (candidate.find(secret) == std::string_view::npos) {
            return std::string(candidate);
        }
    }
    return "***";
}

std::string scrubSecrets(std::string_view line)
{
    std::string out;
    out.reserve(line.size());
    std::size_t i = 0;
    while (i < line.size()) {
        const bool atNameStart = isAsciiAlnum(line[i]) && (i == 0 || !isNameChar(line[i - 1]));
        if (!atNameStart) {
            out.push_back(line[i]);
            ++i;
            continue;
        }
        std::size_t nameEnd = i;
        while (nameEnd < line.size() && isNameChar(line[nameEnd])) {
            ++nameEnd;
        }
        const std::string_view name = line.substr(i, nameEnd - i);

        if (equalsIgnoringCase(name, "bearer") || equalsIgnoringCase(name, "basic")) {
            const std::size_t valueStart = skipBlanks(line, nameEnd);
            const std::size_t valueEnd = unquotedValueEnd(line, valueStart);
            const std::string_view value = line.substr(valueStart, valueEnd - valueStart);
            const bool isBearer = name.size() == 6;
            if (valueStart > nameEnd && !value.empty() && (isBearer || looksLikeCredentials(value))) {
                out.append(line.substr(i, valueStart - i));
                out.append(placeholder);
                i = valueEnd;
                continue;
            }
        }

        // A bare "key" is key material as a JSON member ("key": …) or a query
        // or form parameter (key=…), but prose in a log line ("for key:
        // syncRoot" names a setting) stays readable.
        const bool bareKey = equalsIgnoringCase(name, "key");
        const bool keyIsMaterial = bareKey
            && ((i > 0 && (line[i - 1] == '"' || line[i - 1] == '\''))
                || (nameEnd < line.size() && line[nameEnd] == '='));
        if (const KeyKind kind = bareKey ? (keyIsMaterial ? KeyKind::plain : KeyKind::none) : classifyKey(name);
            kind != KeyKind::none) {
            const auto masked = maskKeyValue(line, nameEnd, kind);
            if (masked
                && !(equalsIgnoringCase(name, "code")
                     && isShortInteger(line.substr(masked->valueStart, masked->valueEnd - masked->valueStart)))) {
                out.append(line.substr(i, masked->valueStart - i));
                out.append(placeholder);
                i = masked->valueEnd;
                continue;
            }
        }

        out.append(name);
        i = nameEnd;
    }
    return out;
}

} // namespace korvana::platform
