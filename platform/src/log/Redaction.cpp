#include "KorvanaPlatform/Redaction.h"

#include "AsciiText.h"
#include "RedactionScan.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace korvana::platform {
namespace {

constexpr std::string_view placeholder = "<redacted>";

constexpr bool isAsciiUpper(char c) noexcept { return c >= 'A' && c <= 'Z'; }
constexpr bool isAsciiLower(char c) noexcept { return c >= 'a' && c <= 'z'; }
constexpr bool isAsciiDigit(char c) noexcept { return c >= '0' && c <= '9'; }

/// `triggerClass`: the characters where a rule of the scan may start to
/// match, once the name before them is known.
enum CharacterClass : std::uint8_t { alnumClass = 1, nameClass = 2, spaceClass = 4, triggerClass = 8 };

/// The classes of every byte, so that each test is one look-up: letters and
/// digits of ASCII only, and the white space of the "C" locale.
constexpr std::array<std::uint8_t, 256> characterClasses = [] {
    std::array<std::uint8_t, 256> classes{};
    for (int c = 0; c < 256; ++c) {
        const char character = static_cast<char>(c);
        if (isAsciiUpper(character) || isAsciiLower(character) || isAsciiDigit(character)) {
            classes[static_cast<std::size_t>(c)] = alnumClass | nameClass;
        }
    }
    classes['_'] = nameClass;
    classes['-'] = nameClass;
    for (const char c : {' ', '\t', '\n', '\v', '\f', '\r'}) {
        classes[static_cast<unsigned char>(c)] = spaceClass;
    }
    for (const char c : {'=', ':', '%', '/', ' ', '\t'}) {
        classes[static_cast<unsigned char>(c)] |= triggerClass;
    }
    return classes;
}();

bool hasClass(char c, CharacterClass characterClass) noexcept
{
    return (characterClasses[static_cast<unsigned char>(c)] & characterClass) != 0;
}

bool isAsciiAlnum(char c) noexcept { return hasClass(c, alnumClass); }
bool isAsciiSpace(char c) noexcept { return hasClass(c, spaceClass); }

/// Characters of a key name ("x-api-key", "access_token").
bool isNameChar(char c) noexcept { return hasClass(c, nameClass); }

bool isSpaceOrTab(char c) noexcept { return c == ' ' || c == '\t'; }

/// The character a percent-encoded "%XX" at `at` stands for, if one is there.
std::optional<char> percentEncodedAt(std::string_view text, std::size_t at) noexcept
{
    if (at + 2 >= text.size() || text[at] != '%') {
        return std::nullopt;
    }
    const int high = detail::hexDigitValue(text[at + 1]);
    const int low = detail::hexDigitValue(text[at + 2]);
    if (high < 0 || low < 0) {
        return std::nullopt;
    }
    return static_cast<char>(high * 16 + low);
}

/// How many characters of `text` at `at` make one character of a name: 1
/// for a name character, 3 for one percent-encoded ("access%5Ftoken",
/// "%61ccess_token"), 0 for anything else.
std::size_t nameCharLength(std::string_view text, std::size_t at) noexcept
{
    if (at >= text.size()) {
        return 0;
    }
    if (isNameChar(text[at])) {
        return 1;
    }
    const auto encoded = percentEncodedAt(text, at);
    return encoded && isNameChar(*encoded) ? 3 : 0;
}

/// A name with its percent-encoded characters decoded.
std::string decodedName(std::string_view raw)
{
    std::string name;
    name.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size();) {
        if (const auto encoded = percentEncodedAt(raw, i)) {
            name.push_back(*encoded);
            i += 3;
        } else {
            name.push_back(raw[i]);
            ++i;
        }
    }
    return name;
}

/// The length of the "=" or ":" between a name and its value at `at`: 1, or 3
/// when percent-encoded ("%3D", "%3A", inside an encoded address); 0 when
/// there is none.
std::size_t separatorLength(std::string_view text, std::size_t at) noexcept
{
    if (at >= text.size()) {
        return 0;
    }
    if (text[at] == '=' || text[at] == ':') {
        return 1;
    }
    const auto encoded = percentEncodedAt(text, at);
    return encoded && (*encoded == '=' || *encoded == ':') ? 3 : 0;
}

/// An "=" at `at`, plain or percent-encoded.
bool isEqualsSignAt(std::string_view text, std::size_t at) noexcept
{
    return (at < text.size() && text[at] == '=') || percentEncodedAt(text, at) == '=';
}

/// A percent-encoded "&" at `at`: where a value inside an encoded address ends.
bool isEncodedAmpersandAt(std::string_view text, std::size_t at) noexcept
{
    const auto encoded = percentEncodedAt(text, at);
    return encoded && *encoded == '&';
}

/// Where an unquoted value ends.
bool endsValue(char c) noexcept
{
    return c == '&' || isAsciiSpace(c) || c == '"' || c == '\'' || c == ','
        || c == '}';
}

bool endsWithIgnoringCase(std::string_view text, std::string_view suffix) noexcept
{
    return text.size() >= suffix.size() && detail::equalsIgnoringAsciiCase(text.substr(text.size() - suffix.size()), suffix);
}

constexpr std::array wholeKeys{
    std::string_view("access_token"), std::string_view("refresh_token"), std::string_view("id_token"),
    std::string_view("token"),        std::string_view("password"),      std::string_view("passwd"),
    std::string_view("secret"),       std::string_view("client_secret"), std::string_view("code"),
    // The OAuth2 client identifier is a deployment setting, kept out of logs like its secret.
    std::string_view("client_id"),
    std::string_view("key"),          std::string_view("private_key"),   std::string_view("pin"),
    // Share links: the key in a link's address, and the code that downloads through one.
    std::string_view("sharekey"),     std::string_view("download_code"),
    // A one-time password of a second sign-in factor.
    std::string_view("otp"),
};

/// Name endings that make any name a secret's ("session_token", "x-api-key",
/// the PKCE "code_verifier").
constexpr std::array suffixKeys{
    std::string_view("token"),  std::string_view("secret"), std::string_view("password"),
    std::string_view("passwd"), std::string_view("key"),    std::string_view("verifier"),
};

/// `plain`: a secret's value. `authorization`, `cookie`: a header whose whole
/// value is secret (the scheme word of an authorization stays). `url`: an
/// address whose path and query are secret (a public download link).
enum class KeyKind { none, plain, authorization, cookie, url };

KeyKind classifyKey(std::string_view name) noexcept
{
    if (detail::equalsIgnoringAsciiCase(name, "authorization") || endsWithIgnoringCase(name, "-authorization")) {
        return KeyKind::authorization;
    }
    if (detail::equalsIgnoringAsciiCase(name, "cookie") || detail::equalsIgnoringAsciiCase(name, "set-cookie")) {
        return KeyKind::cookie;
    }
    for (const auto key : wholeKeys) {
        if (detail::equalsIgnoringAsciiCase(name, key)) {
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
    while (at < text.size() && isSpaceOrTab(text[at])) {
        ++at;
    }
    return at;
}

bool isQuote(char c) noexcept { return c == '"' || c == '\''; }

/// A quote escaped with a backslash (`\"`), as in JSON carried inside a JSON string.
bool isEscapedQuoteAt(std::string_view text, std::size_t at) noexcept
{
    return at + 1 < text.size() && text[at] == '\\' && isQuote(text[at + 1]);
}

/// Where one word ends (a bearer token, the credentials after "Basic").
std::size_t wordEnd(std::string_view text, std::size_t at) noexcept
{
    while (at < text.size() && !endsValue(text[at]) && !isEscapedQuoteAt(text, at)) {
        ++at;
    }
    return at;
}

/// Whether the next "<name>=" or "<name>:" pair starts at `at`; otherwise
/// where the run of name characters there ends (`at` when there is none).
std::pair<bool, std::size_t> pairStartsAt(std::string_view text, std::size_t at) noexcept
{
    std::size_t nameEnd = at;
    while (nameEnd < text.size() && isNameChar(text[nameEnd])) {
        ++nameEnd;
    }
    if (nameEnd == at) {
        return {false, at};
    }
    const std::size_t separator = skipBlanks(text, nameEnd);
    return {separator < text.size() && (text[separator] == '=' || text[separator] == ':'), nameEnd};
}

/// Where an unquoted value that starts at `at` ends: at "&", ",", "}", a quote
/// (escaped or not) or a line break, or at white space that is followed by the
/// next "<name>=" pair or by nothing more. So a value of several words
/// ("password=a b c") is masked whole, while "a=1 b=2" stays two pairs.
/// Trailing blanks are not part of the value. A value inside an encoded
/// address (`encoded`) ends at an encoded "&" ("%26") too.
std::size_t unquotedValueEnd(std::string_view text, std::size_t at, bool encoded) noexcept
{
    std::size_t end = at;
    std::size_t i = at;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '&' || c == ',' || c == '}' || isQuote(c) || c == '\n' || c == '\r' || isEscapedQuoteAt(text, i)
            || (encoded && isEncodedAmpersandAt(text, i))) {
            break;
        }
        if (isAsciiSpace(c)) {
            std::size_t next = i;
            while (next < text.size() && text[next] != '\n' && text[next] != '\r'
                   && isAsciiSpace(text[next])) {
                ++next;
            }
            const auto [pair, nameEnd] = pairStartsAt(text, next);
            if (pair) {
                break;
            }
            // The blanks belong to the value only when more of it follows;
            // a word that is no pair's name is part of it.
            i = nameEnd;
            if (nameEnd > next) {
                end = nameEnd;
            }
            continue;
        }
        ++i;
        end = i;
    }
    return end;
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

/// The same for JSON carried inside a JSON string, where the quotes are
/// escaped (`{\"password\":\"a b\"}`): the value ends at the escaped quote
/// that closes it. An escaped backslash (`\\`) escapes, one level down, the
/// character after it, so `\\\"` is a quote inside the value.
std::size_t escapedQuotedValueEnd(std::string_view text, std::size_t at, char quote) noexcept
{
    while (at < text.size()) {
        if (text[at] != '\\' || at + 1 >= text.size()) {
            ++at;
            continue;
        }
        const char next = text[at + 1];
        if (next == quote) {
            return at;
        }
        at += 2;
        if (next == '\\' && at < text.size()) {
            at += text[at] == '\\' ? 2 : 1;
        }
    }
    return std::min(at, text.size());
}

/// In an authorization value, the length of a leading scheme word and its
/// blanks ("Bearer "), kept readable when credentials follow it.
std::size_t schemePrefixLength(std::string_view value) noexcept
{
    std::size_t i = 0;
    while (i < value.size() && (isAsciiUpper(value[i]) || isAsciiLower(value[i]))) {
        ++i;
    }
    if (i == 0 || i >= value.size() || !isSpaceOrTab(value[i])) {
        return 0;
    }
    const std::size_t afterBlanks = skipBlanks(value, i);
    return afterBlanks < value.size() ? afterBlanks : 0;
}

/// In a web address, the length of its scheme and host ("https://host/"),
/// kept readable; 0 when `value` is no http(s) address with a path. JSON may
/// escape the slashes ("https:\/\/host\/…").
std::size_t originPrefixLength(std::string_view value) noexcept
{
    std::size_t i = 0;
    if (value.size() >= 5 && detail::equalsIgnoringAsciiCase(value.substr(0, 5), "https")) {
        i = 5;
    } else if (value.size() >= 4 && detail::equalsIgnoringAsciiCase(value.substr(0, 4), "http")) {
        i = 4;
    } else {
        return 0;
    }
    if (i >= value.size() || value[i] != ':') {
        return 0;
    }
    ++i;
    while (i < value.size() && (value[i] == '/' || value[i] == '\\')) {
        ++i;
    }
    const std::size_t authority = i;
    bool hasUserInfo = false;
    while (i < value.size() && value[i] != '/' && value[i] != '\\') {
        hasUserInfo = hasUserInfo || value[i] == '@';
        ++i;
    }
    if (hasUserInfo) {
        // "https://ann:pw@host/…": only the scheme stays readable.
        return authority < value.size() ? authority : 0;
    }
    while (i < value.size() && (value[i] == '/' || value[i] == '\\')) {
        ++i;
    }
    return i < value.size() ? i : 0;
}

/// The user information of a web address ("ann:pw" in "https://ann:pw@host"),
/// when "://" (or JSON's ":\/\/") at `at` starts an address that has one. It
/// runs to the last "@" before the address's host ends.
std::optional<std::pair<std::size_t, std::size_t>> userInfoAt(std::string_view text, std::size_t at) noexcept
{
    std::size_t i = at + 1;
    for (int slashes = 0; slashes < 2; ++slashes) {
        if (i < text.size() && text[i] == '/') {
            ++i;
        } else if (i + 1 < text.size() && text[i] == '\\' && text[i + 1] == '/') {
            i += 2;
        } else {
            return std::nullopt;
        }
    }
    const std::size_t start = i;
    std::size_t userEnd = start;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '/' || c == '\\' || c == '?' || c == '#' || c == '<' || c == '>' || isQuote(c)
            || isAsciiSpace(c)) {
            break;
        }
        if (c == '@') {
            userEnd = i;
        }
    }
    if (userEnd == start) {
        return std::nullopt;
    }
    return std::pair{start, userEnd};
}

struct Masked {
    std::size_t valueStart;
    std::size_t valueEnd;
};

struct Separator {
    std::size_t at;
    std::size_t length; // 0 when there is none
};

/// The "=" or ":" after a name that ends at `nameEnd` (past the closing quote
/// of a quoted name and blanks), where a value would follow.
Separator separatorAfterName(std::string_view text, std::size_t nameEnd) noexcept
{
    std::size_t at = nameEnd;
    if (at < text.size() && isQuote(text[at])) {
        ++at; // the closing quote of a quoted key
    } else if (isEscapedQuoteAt(text, at)) {
        at += 2;
    }
    at = skipBlanks(text, at);
    return {at, separatorLength(text, at)};
}

/// Recognises "<key><sep><value>" with `text[nameEnd]` just after a secret's name.
std::optional<Masked> maskKeyValue(std::string_view text, std::size_t nameEnd, KeyKind kind) noexcept
{
    const auto [separatorAt, separator] = separatorAfterName(text, nameEnd);
    if (separator == 0) {
        return std::nullopt;
    }
    std::size_t at = skipBlanks(text, separatorAt + separator);
    if (at >= text.size()) {
        return std::nullopt;
    }
    std::size_t start = at;
    std::size_t end = 0;
    if (isQuote(text[at])) {
        start = at + 1;
        end = quotedValueEnd(text, start, text[at]);
    } else if (isEscapedQuoteAt(text, at)) {
        start = at + 2;
        end = escapedQuotedValueEnd(text, start, text[at + 1]);
    } else if (kind == KeyKind::authorization || kind == KeyKind::cookie) {
        // A header value runs to the end of the line. An authorization value
        // also ends at a comma or brace when it sits inside a list or an
        // object; a cookie's may hold commas (an expiry date).
        end = start;
        while (end < text.size() && text[end] != '\n' && text[end] != '\r'
               && (kind == KeyKind::cookie
                   || (text[end] != ',' && text[end] != '}' && text[end] != '&'))) {
            ++end;
        }
        while (end > start && isSpaceOrTab(text[end - 1])) {
            --end;
        }
    } else {
        if (text[at] == '{' || text[at] == '[') {
            return std::nullopt;
        }
        end = unquotedValueEnd(text, start, separator > 1);
    }
    std::string_view value = text.substr(start, end - start);
    if (value.empty() || value == "null") {
        return std::nullopt;
    }
    if (kind == KeyKind::authorization) {
        start += schemePrefixLength(value);
    } else if (kind == KeyKind::url) {
        const std::size_t origin = originPrefixLength(value);
        if (origin == 0) {
            return std::nullopt;
        }
        start += origin;
    }
    return Masked{start, end};
}

/// Where a share link's key after "/s/" ends.
std::size_t shareKeyEnd(std::string_view text, std::size_t at) noexcept
{
    while (at < text.size() && !endsValue(text[at]) && text[at] != '/' && text[at] != '?' && text[at] != '#'
           && text[at] != '\\' && text[at] != ')' && text[at] != ']' && text[at] != '<' && text[at] != '>') {
        ++at;
    }
    return at;
}

/// Characters that end a word of text, for telling where an address starts.
bool separatesWords(char c) noexcept
{
    return isAsciiSpace(c) || isQuote(c) || c == '<' || c == '>' || c == '('
        || c == ')' || c == '[' || c == ']' || c == '{' || c == '}' || c == ',' || c == '=';
}

/// Follows, while the scrubber walks a line, where the current word started
/// and whether it holds "://", so that a share link's path ("/s/<key>") is
/// recognised in an address or at the start of a word, but not inside a
/// local path ("/home/ann/s/notes"). Looks at every character once.
class WordTracker {
public:
    explicit WordTracker(std::string_view text) noexcept
        : text_(text)
    {
    }

    /// Whether "/s/" at `at` (not before the last position asked) starts a share link's path.
    bool shareLinkPathAt(std::size_t at) noexcept
    {
        for (; scanned_ < at; ++scanned_) {
            if (separatesWords(text_[scanned_])) {
                wordStart_ = scanned_ + 1;
                hasScheme_ = false;
            } else if (text_.substr(scanned_, 3) == "://") {
                hasScheme_ = true;
            }
        }
        return at == wordStart_ || hasScheme_;
    }

private:
    std::string_view text_;
    std::size_t scanned_ = 0;
    std::size_t wordStart_ = 0;
    bool hasScheme_ = false;
};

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

/// Characters of the name part of an e-mail address.
bool isMailboxChar(char c) noexcept
{
    return isAsciiAlnum(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
}

/// Whether a mail domain ("example.com") starts at `at`: a letter or digit,
/// then letters, digits, "-" and ".", with a dot inside.
bool isMailDomainAt(std::string_view text, std::size_t at) noexcept
{
    if (at >= text.size() || !isAsciiAlnum(text[at])) {
        return false;
    }
    for (std::size_t i = at + 1; i + 1 < text.size(); ++i) {
        const char c = text[i];
        if (c == '.') {
            if (isAsciiAlnum(text[i + 1])) {
                return true;
            }
        } else if (!isAsciiAlnum(c) && c != '-') {
            return false;
        }
    }
    return false;
}

/// Whether a name that ends at `nameEnd`, with a separator after it, may be
/// a secret's: whether it ends with one of the names or name endings the scan
/// masks (read from the same lists, so that the two cannot drift apart). A
/// "code" whose value is a short integer is a status, and "url" counts only
/// as a quoted name of its own.
bool mayNameSecret(std::string_view text, std::size_t nameEnd) noexcept
{
    // Those names are name characters only: found before `nameEnd`, they lie
    // inside the name's run.
    const std::string_view head = text.substr(0, nameEnd);
    // Most names end with a letter no secret's name ends with.
    static constexpr std::array<bool, 256> lastLetters = [] {
        std::array<bool, 256> letters{};
        const auto note = [&](std::string_view name) {
            const auto last = static_cast<unsigned char>(name.back());
            letters[last] = true;
            letters[static_cast<unsigned char>(isAsciiLower(name.back()) ? name.back() - 'a' + 'A' : name.back())] =
                true;
        };
        for (const std::string_view key : wholeKeys) {
            note(key);
        }
        for (const std::string_view key : suffixKeys) {
            note(key);
        }
        for (const std::string_view name : {std::string_view("authorization"), std::string_view("cookie"),
                                            std::string_view("url")}) {
            note(name);
        }
        return letters;
    }();
    if (!lastLetters[static_cast<unsigned char>(head.back())]) {
        return false;
    }
    // The lists' names are lower case: only those with the name's last letter are compared.
    const char last = static_cast<char>(head.back() | 0x20);
    const auto endsWith = [head, last](std::string_view ending) {
        return ending.back() == last && endsWithIgnoringCase(head, ending);
    };
    bool endsWithCode = false;
    for (const std::string_view key : wholeKeys) {
        if (endsWith(key)) {
            if (key != "code") {
                return true;
            }
            endsWithCode = true;
        }
    }
    if (std::ranges::any_of(suffixKeys, endsWith) || endsWith("authorization") || endsWith("cookie")) {
        return true;
    }
    if (endsWith("url")) {
        return nameEnd >= 4 && isQuote(text[nameEnd - 4]);
    }
    if (!endsWithCode) {
        return false;
    }
    const auto masked = maskKeyValue(text, nameEnd, KeyKind::plain);
    return masked && !isShortInteger(text.substr(masked->valueStart, masked->valueEnd - masked->valueStart));
}

/// Whether the separator at `at` ("=", ":", "%3D", "%3A") may follow a
/// secret's name: where a name would end before it (before blanks, and
/// before the closing quote of a quoted name, plain or escaped), whether
/// one does and may be a secret's.
bool separatorMayFollowSecretName(std::string_view text, std::size_t at) noexcept
{
    while (at > 0 && isSpaceOrTab(text[at - 1])) {
        --at;
    }
    std::size_t nameEnd = at;
    if (at > 0 && isQuote(text[at - 1])) {
        nameEnd = at >= 3 && text[at - 2] == '\\' ? at - 2 : at - 1;
    }
    return nameEnd > 0 && isNameChar(text[nameEnd - 1]) && mayNameSecret(text, nameEnd);
}

/// Calls `found` with the place of every character of the trigger class in
/// `text`, in order, until it returns true; returns whether it did. Sixteen
/// characters at a time where the processor compares so many at once.
template <typename Found>
bool anyTriggerWhere(std::string_view text, Found found)
{
    std::size_t at = 0;
#if defined(__SSE2__)
    for (; at + 16 <= text.size(); at += 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
        __m128i hits = _mm_cmpeq_epi8(block, _mm_set1_epi8('='));
        hits = _mm_or_si128(hits, _mm_cmpeq_epi8(block, _mm_set1_epi8(':')));
        hits = _mm_or_si128(hits, _mm_cmpeq_epi8(block, _mm_set1_epi8('%')));
        hits = _mm_or_si128(hits, _mm_cmpeq_epi8(block, _mm_set1_epi8('/')));
        hits = _mm_or_si128(hits, _mm_cmpeq_epi8(block, _mm_set1_epi8(' ')));
        hits = _mm_or_si128(hits, _mm_cmpeq_epi8(block, _mm_set1_epi8('\t')));
        for (auto mask = static_cast<unsigned>(_mm_movemask_epi8(hits)); mask != 0; mask &= mask - 1) {
            if (found(at + static_cast<std::size_t>(__builtin_ctz(mask)))) {
                return true;
            }
        }
    }
#endif
    for (; at < text.size(); ++at) {
        if (hasClass(text[at], triggerClass) && found(at)) {
            return true;
        }
    }
    return false;
}

} // namespace

std::string maskEmailAddresses(std::string_view text)
{
    // Without an "@", plain or encoded, there is no address.
    if (text.find('@') == std::string_view::npos && text.find("%40") == std::string_view::npos) {
        return std::string(text);
    }
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    // Where the text after the last "@" starts in `out`: a name part never
    // reaches back beyond it, so every character is looked at a bounded
    // number of times ("a%40-a%40-…").
    std::size_t afterLastAt = 0;
    while (i < text.size()) {
        const std::size_t at = text[i] == '@' ? 1 : percentEncodedAt(text, i) == '@' ? 3 : 0;
        if (at == 0) {
            out.push_back(text[i]);
            ++i;
            continue;
        }
        // The name part is what was just copied: it ends at the first
        // character before it that cannot belong to one ("<redacted>" cannot).
        std::size_t name = out.size();
        while (name > afterLastAt && isMailboxChar(out[name - 1])) {
            --name;
        }
        if (name < out.size() && isMailDomainAt(text, i + at)) {
            out.resize(name);
            out.append(placeholder);
        }
        out.append(text.substr(i, at));
        i += at;
        afterLastAt = out.size();
    }
    return out;
}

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

namespace detail {

bool mayHoldSecret(std::string_view line) noexcept
{
    // Every rule of the scan below starts at a name followed by a separator
    // or (a scheme word) by blanks, at a ":" before "//", at "/s/" or at a
    // name hidden behind percent-encoding. Only the characters that can be
    // part of one of these are looked at closer.
    const std::size_t size = line.size();
    return anyTriggerWhere(line, [line, size](std::size_t i) {
        switch (line[i]) {
        case '=': return separatorMayFollowSecretName(line, i);
        case ':':
            return separatorMayFollowSecretName(line, i)
                || (i > 0 && i + 1 < size && (line[i + 1] == '/' || line[i + 1] == '\\') && isAsciiAlnum(line[i - 1])
                    && userInfoAt(line, i));
        case '%': {
            const auto encoded = percentEncodedAt(line, i);
            return encoded
                && (isNameChar(*encoded)
                    || ((*encoded == '=' || *encoded == ':') && separatorMayFollowSecretName(line, i)));
        }
        case '/': return line.substr(i, 3) == "/s/";
        default: // a blank, after "Bearer" or "Basic"?
            return i > 0 && ((line[i - 1] | 0x20) == 'r' || (line[i - 1] | 0x20) == 'c')
                && (endsWithIgnoringCase(line.substr(0, i), "bearer") || endsWithIgnoringCase(line.substr(0, i), "basic"));
        }
    });
}

std::string scrubEveryPosition(std::string_view line)
{
    std::string out;
    out.reserve(line.size());
    // The line is copied in runs: up to `copied` it is in `out` already.
    std::size_t copied = 0;
    const auto mask = [&](std::size_t secretStart, std::size_t secretEnd) {
        out.append(line.substr(copied, secretStart - copied));
        out.append(placeholder);
        copied = secretEnd;
    };
    WordTracker words(line);
    std::size_t i = 0;
    // Where a name may start although a name character comes before it: right
    // after a percent-encoded character that is none ("%3Faccess_token").
    std::size_t afterEncodedSeparator = 0;
    while (i < line.size()) {
        const char c = line[i];
        const bool startsName =
            isAsciiAlnum(c) || (c == '%' && nameCharLength(line, i) == 3 && isAsciiAlnum(*percentEncodedAt(line, i)));
        const bool atNameStart = startsName && (i == 0 || i == afterEncodedSeparator || !isNameChar(line[i - 1]));
        if (!atNameStart) {
            // "https://ann:pw@host": the user information is masked.
            if (c == ':' && i > 0 && isAsciiAlnum(line[i - 1])) {
                if (const auto user = userInfoAt(line, i)) {
                    mask(user->first, user->second);
                    i = user->second;
                    continue;
                }
            }
            if (c == '%' && percentEncodedAt(line, i) && nameCharLength(line, i) == 0) {
                i += 3;
                afterEncodedSeparator = i;
                continue;
            }
            // A share link's address names its key: "https://host/s/<key>".
            if (c == '/' && line.substr(i, 3) == "/s/" && words.shareLinkPathAt(i)) {
                const std::size_t keyEnd = shareKeyEnd(line, i + 3);
                if (keyEnd > i + 3) {
                    mask(i + 3, keyEnd);
                    i = keyEnd;
                    continue;
                }
            }
            ++i;
            continue;
        }
        std::size_t nameEnd = i;
        bool encodedName = false;
        while (const std::size_t length = nameCharLength(line, nameEnd)) {
            nameEnd += length;
            encodedName = encodedName || length == 3;
        }
        const std::string_view rawName = line.substr(i, nameEnd - i);
        // A name may hide behind percent-encoding ("access%5Ftoken").
        std::string decoded;
        if (encodedName) {
            decoded = decodedName(rawName);
        }
        const std::string_view name = encodedName ? std::string_view(decoded) : rawName;

        if (detail::equalsIgnoringAsciiCase(name, "bearer") || detail::equalsIgnoringAsciiCase(name, "basic")) {
            const std::size_t valueStart = skipBlanks(line, nameEnd);
            const std::size_t valueEnd = wordEnd(line, valueStart);
            const std::string_view value = line.substr(valueStart, valueEnd - valueStart);
            const bool isBearer = name.size() == 6;
            if (valueStart > nameEnd && !value.empty() && (isBearer || looksLikeCredentials(value))) {
                mask(valueStart, valueEnd);
                i = valueEnd;
                continue;
            }
        }

        // Only a name with a separator after it has a value to mask; most
        // words of a line have none and are not looked up.
        if (separatorAfterName(line, nameEnd).length == 0) {
            i = nameEnd;
            continue;
        }

        // A bare "key" is key material as a JSON member ("key": …) or a query
        // or form parameter (key=…), but prose in a log line ("for key:
        // syncRoot" names a setting) stays readable. A JSON member "url" is
        // a download link that anybody holding it may use; "url:" in prose
        // names the address a line is about.
        // A name right after "/" is a segment of a path ("…/oauth2/token:
        // status 400"), not a parameter's.
        const bool quotedName = i > 0 && isQuote(line[i - 1]);
        const bool bareKey = detail::equalsIgnoringAsciiCase(name, "key");
        const bool keyIsMaterial = bareKey && (quotedName || isEqualsSignAt(line, nameEnd));
        KeyKind kind = classifyKey(name);
        if ((i > 0 && line[i - 1] == '/') || (i >= 3 && percentEncodedAt(line, i - 3) == '/')) {
            kind = KeyKind::none;
        } else if (bareKey) {
            kind = keyIsMaterial ? KeyKind::plain : KeyKind::none;
        } else if (detail::equalsIgnoringAsciiCase(name, "url") && quotedName) {
            kind = KeyKind::url;
        }
        if (kind != KeyKind::none) {
            const auto masked = maskKeyValue(line, nameEnd, kind);
            if (masked
                && !(detail::equalsIgnoringAsciiCase(name, "code")
                     && isShortInteger(line.substr(masked->valueStart, masked->valueEnd - masked->valueStart)))) {
                mask(masked->valueStart, masked->valueEnd);
                i = masked->valueEnd;
                continue;
            }
        }
        i = nameEnd;
    }
    out.append(line.substr(copied));
    return out;
}

} // namespace detail

std::string scrubSecrets(std::string_view line)
{
    if (!detail::mayHoldSecret(line)) {
        return std::string(line);
    }
    return detail::scrubEveryPosition(line);
}

} // namespace korvana::platform
