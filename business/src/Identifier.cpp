/*
 * Creates random UUIDs, converts them to and from text, and stores identifiers in JSON as an
 * object with one "value" member. UUID identifiers are written in upper case through
 * uppercaseText() and read back through fromText(), which takes either case, so a stored value
 * survives the round trip.
 */
#include <KorvanaBusiness/Identifier.h>

#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include <cctype>
#include <charconv>

#include <cstdio>
#include <cstdlib>

namespace korvana::business {

UUID UUID::random()
{
    UUID result;
    // Without random bytes the identifier could repeat an earlier one, so the process stops
    // instead of returning it.
    if (RAND_bytes(result.bytes.data(), static_cast<int>(result.bytes.size())) != 1) {
        std::fputs("UUID: the random generator failed\n", stderr);
        std::abort();
    }
    // Marks the value as a version 4 UUID: 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8 becomes
    // 0xBF.
    result.bytes[6] = static_cast<std::uint8_t>((result.bytes[6] & 0x0F) | 0x40);
    result.bytes[8] = static_cast<std::uint8_t>((result.bytes[8] & 0x3F) | 0x80);
    return result;
}

std::string UUID::text() const
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Hyphens go before these bytes, which gives groups of 8, 4, 4, 4 and 12 digits: 32 digits
        // and 4 hyphens make the 36 reserved.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            out.push_back('-');
        }
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0F]);
    }
    return out;
}

std::string UUID::uppercaseText() const
{
    std::string out = text();
    for (char& c : out) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return out;
}

std::optional<UUID> UUID::fromText(std::string_view text)
{
    // The exact length keeps every read below inside the text.
    if (text.size() != 36) {
        return std::nullopt;
    }
    UUID result;
    std::size_t pos = 0;
    for (std::size_t i = 0; i < result.bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            if (text[pos++] != '-') {
                return std::nullopt;
            }
        }
        // Two hex digits of either case; no sign or prefix is accepted for
        // an unsigned value.
        unsigned value = 0;
        const auto [end, error] = std::from_chars(text.data() + pos, text.data() + pos + 2, value, 16);
        // "4g" parses as 4 but stops after one character, so the end position has to be tested
        // too.
        if (error != std::errc{} || end != text.data() + pos + 2) {
            return std::nullopt;
        }
        result.bytes[i] = static_cast<std::uint8_t>(value);
        pos += 2;
    }
    return result;
}

std::vector<std::string> values(const std::vector<ItemIdentifier>& identifiers)
{
    std::vector<std::string> out;
    out.reserve(identifiers.size());
    for (const auto& identifier : identifiers) {
        out.push_back(identifier.value);
    }
    return out;
}

void to_json(nlohmann::json& json, const Identifier<std::string>& identifier)
{
    json = nlohmann::json{{"value", identifier.value}};
}

void from_json(const nlohmann::json& json, Identifier<std::string>& identifier)
{
    identifier.value = json.at("value").get<std::string>();
}

void to_json(nlohmann::json& json, const Identifier<UUID>& identifier)
{
    json = nlohmann::json{{"value", identifier.value.uppercaseText()}};
}

void from_json(const nlohmann::json& json, Identifier<UUID>& identifier)
{
    const auto text = json.at("value").get<std::string>();
    const auto uuid = UUID::fromText(text);
    if (!uuid) {
        // Thrown before the assignment, so identifier keeps its old value.
        throw nlohmann::json::other_error::create(501, "not a UUID: " + text, &json);
    }
    identifier.value = *uuid;
}

} // namespace korvana::business
