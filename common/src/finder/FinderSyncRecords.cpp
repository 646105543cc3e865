/*
 * Writes two small records as compact JSON and reads them back from bytes. Decoding goes through
 * recordObject(), which parses within a depth limit and accepts just an object, and textMember(),
 * which fetches the required strings; bad input gives nullopt at whichever step finds it. Encoding
 * builds an ordered object and hands it to compactJSON().
 */
#include <KorvanaCommon/RootDirectory.h>
#include <KorvanaCommon/URLSyncStatus.h>

#include <KorvanaPlatform/BoundedJSON.h>

#include <nlohmann/json.hpp>

#include <string_view>

namespace korvana::common {

namespace {

/// The records are flat objects: nothing deeper is read.
constexpr std::size_t finderRecordDepth = 4;

std::optional<std::string> compactJSON(const nlohmann::ordered_json& value)
{
    try {
        // The strict handler throws on text that is not valid UTF-8, so such a record yields
        // nullopt instead of altered text.
        return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

std::optional<nlohmann::json> recordObject(std::span<const std::uint8_t> data)
{
    auto parsed = platform::parseBoundedJSON(data, finderRecordDepth);
    if (!parsed || !parsed->is_object()) {
        return std::nullopt;
    }
    return std::move(*parsed);
}

// A missing key and a value of another type, such as null or a number, give the same nullopt.
std::optional<std::string> textMember(const nlohmann::json& object, const char* key)
{
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) {
        return std::nullopt;
    }
    return found->get<std::string>();
}

/// An absolute URL: a scheme (a letter, then letters, digits, "+", "-" or
/// "."), ":", and no spaces or control characters.
bool isAbsoluteURL(std::string_view text)
{
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) {
        return false;
    }
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!letter(text[0])) {
        return false;
    }
    for (const char c : text.substr(1, colon - 1)) {
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') {
            return false;
        }
    }
    for (const char c : text) {
        // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 text, would be
        // negative and count as control characters.
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
            return false;
        }
    }
    return true;
}

} // namespace

std::optional<std::string> URLSyncStatus::encoded() const
{
    nlohmann::ordered_json value;
    value["url"] = url;
    value["itemStatusDescription"] = itemStatusDescription;
    return compactJSON(value);
}

std::optional<URLSyncStatus> URLSyncStatus::decode(std::span<const std::uint8_t> data)
{
    const auto object = recordObject(data);
    if (!object) {
        return std::nullopt;
    }
    auto url = textMember(*object, "url");
    auto description = textMember(*object, "itemStatusDescription");
    if (!url || !description || !isAbsoluteURL(*url)) {
        return std::nullopt;
    }
    return URLSyncStatus{std::move(*url), std::move(*description)};
}

std::optional<std::string> RootDirectory::encoded() const
{
    nlohmann::ordered_json value;
    value["path"] = path;
    return compactJSON(value);
}

std::optional<RootDirectory> RootDirectory::decode(std::span<const std::uint8_t> data)
{
    const auto object = recordObject(data);
    if (!object) {
        return std::nullopt;
    }
    // Unlike the URL, the path may be any string, even an empty one.
    auto path = textMember(*object, "path");
    if (!path) {
        return std::nullopt;
    }
    return RootDirectory{std::move(*path)};
}

} // namespace korvana::common
