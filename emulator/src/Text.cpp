/*
 * Converts between raw bytes and the text forms used in requests and answers: Base64, form and
 * percent encoding, query strings and JSON from clients. The functions keep no state between
 * calls. The decoders report bad input through an absent optional, or a discarded value for JSON,
 * and not by throwing. Both query parsers split the text first and then pass each key and value
 * through `decodeFormComponent`, so an escaped "&" or "=" stays part of the data.
 */
#include "Text.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>

namespace korvana::emulator {
namespace {

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// A character's position in the alphabet is its 6-bit value. Anything else gives -1, the "-" and
// "_" of URL-style Base64 and line breaks included.
int base64Value(char c) {
    const auto position = kBase64Alphabet.find(c);
    return position == std::string_view::npos ? -1 : static_cast<int>(position);
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

std::optional<std::string> decodeBase64(std::string_view text) {
    // Empty text counts as malformed, although `encodeBase64` gives empty text for no bytes.
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        std::array<int, 4> v{};
        int padding = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = text[i + k];
            if (c == '=') {
                // Padding only at the end of the last group, at most two.
                if (!last || k < 2) return std::nullopt;
                ++padding;
                // A padded place adds zero bits to the group; `padding` later tells how many bytes
                // to leave out.
                v[k] = 0;
                continue;
            }
            // Once a "=" was seen only another may follow: "TQ=A" is refused.
            if (padding > 0) return std::nullopt;
            v[k] = base64Value(c);
            if (v[k] < 0) return std::nullopt;
        }
        // Four 6-bit values make 24 bits, or three bytes. "TQ==" has the values 19 and 16 and two
        // paddings: the top byte is 19 * 4 + 1 = 77, "M", and the other two are not written.
        const std::uint32_t group = (static_cast<std::uint32_t>(v[0]) << 18) |
                                    (static_cast<std::uint32_t>(v[1]) << 12) |
                                    (static_cast<std::uint32_t>(v[2]) << 6) |
                                    static_cast<std::uint32_t>(v[3]);
        out.push_back(static_cast<char>((group >> 16) & 0xFF));
        if (padding < 2) out.push_back(static_cast<char>((group >> 8) & 0xFF));
        if (padding < 1) out.push_back(static_cast<char>(group & 0xFF));
    }
    return out;
}

std::string encodeBase64(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // Through unsigned char, since a negative char would be sign-extended and spill ones over
        // the whole group.
        std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (i + 1 < bytes.size()) group |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        if (i + 2 < bytes.size()) group |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 2]));
        out.push_back(kBase64Alphabet[(group >> 18) & 0x3F]);
        out.push_back(kBase64Alphabet[(group >> 12) & 0x3F]);
        // A group short of bytes is filled up with "=": one byte left gives two characters and
        // "==", two bytes give three and "=".
        out.push_back(i + 1 < bytes.size() ? kBase64Alphabet[(group >> 6) & 0x3F] : '=');
        out.push_back(i + 2 < bytes.size() ? kBase64Alphabet[group & 0x3F] : '=');
    }
    return out;
}

std::optional<std::string> decodeFormComponent(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%') {
            // Both digits must be there: "%4" at the end of the text is broken.
            if (i + 2 >= text.size()) return std::nullopt;
            const int high = hexValue(text[i + 1]);
            const int low = hexValue(text[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            out.push_back(static_cast<char>(high * 16 + low));
            // Steps over the digits, and the loop steps over the "%". The result is not decoded
            // again: "%2541" gives "%41".
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// "a&b=1=2&&c=" gives ("a", ""), ("b", "1=2") and ("c", ""): only the first "=" divides a pair,
// and empty pairs are skipped. One broken escape makes the whole query absent.
std::optional<std::vector<std::pair<std::string, std::string>>> parseQueryPairs(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> result;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        // The last pair needs its own case: npos + 1 wraps to 0, and substr(0) would give the same
        // text again without end.
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty()) continue;
        const auto eq = pair.find('=');
        auto key = decodeFormComponent(pair.substr(0, eq));
        auto value = decodeFormComponent(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
        if (!key || !value) return std::nullopt;
        result.emplace_back(std::move(*key), std::move(*value));
    }
    return result;
}

std::optional<std::map<std::string, std::string>> parseQuery(std::string_view query) {
    std::map<std::string, std::string> result;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty()) continue;
        const auto eq = pair.find('=');
        auto key = decodeFormComponent(pair.substr(0, eq));
        auto value = decodeFormComponent(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
        if (!key || !value) return std::nullopt;
        // Assigning, where an emplace would keep the first value, lets the last of a repeated key
        // win.
        result[*key] = std::move(*value);
    }
    return result;
}

std::string percentEncode(std::string_view text, bool keepSlash) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Unsigned, so that bytes from 0x80 up do not index kHex with a negative number. The two
        // bytes of "é" become "%C3%A9".
        const auto u = static_cast<unsigned char>(c);
        const bool unreserved = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') ||
                                (u >= '0' && u <= '9') || u == '-' || u == '.' || u == '_' || u == '~';
        if (unreserved || (keepSlash && u == '/')) {
            out.push_back(c);
        } else {
            // A space becomes "%20" and a "+" becomes "%2B", so `decodeFormComponent` gives the
            // original text back.
            out.push_back('%');
            out.push_back(kHex[u >> 4]);
            out.push_back(kHex[u & 0x0F]);
        }
    }
    return out;
}

nlohmann::json parseClientJson(std::string_view text, std::size_t maximumDepth) {
    struct TooDeep {};
    using Event = nlohmann::json::parse_event_t;
    // `depth` counts the containers around the one that starts.
    const auto limitDepth = [maximumDepth](int depth, Event event, const nlohmann::json&) {
        // The outermost container starts at depth 0. With a maximum of 2, "[[1]]" passes with
        // depths 0 and 1, and the third bracket of "[[[1]]]" is refused.
        if ((event == Event::object_start || event == Event::array_start) &&
            static_cast<std::size_t>(depth) >= maximumDepth) {
            // Returning false would only drop this container and parse on through the deeper
            // levels; the exception ends the parse here.
            throw TooDeep{};
        }
        return true;
    };
    try {
        // The last argument makes malformed text a discarded value instead of an exception, so
        // both kinds of refusal look the same to the caller.
        return nlohmann::json::parse(text, limitDepth, false);
    } catch (const TooDeep&) {
        return nlohmann::json(nlohmann::json::value_t::discarded);
    }
}

} // namespace korvana::emulator
