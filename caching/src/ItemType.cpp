/*
 * Converts ItemType to and from JSON as its bare integer; nlohmann::json finds these functions by
 * argument-dependent lookup, so they must stay in the enum's namespace.
 */
#include <KorvanaCaching/ItemType.h>

#include <nlohmann/json.hpp>

#include <string>

namespace korvana::caching {

void to_json(nlohmann::json& json, ItemType type)
{
    json = rawValue(type);
}

void from_json(const nlohmann::json& json, ItemType& type)
{
    // Only an integer is a raw value: 1.0, true or "1" are refused rather
    // than converted.
    if (!json.is_number_integer()) {
        throw nlohmann::json::type_error::create(
            302, std::string("ItemType must be an integer, not ") + json.type_name(), &json);
    }
    std::optional<ItemType> decoded;
    if (json.is_number_unsigned()) {
        const auto raw = json.get<std::uint64_t>();
        // The bound is tested before the cast to signed: 18446744073709551615 would otherwise
        // become -1.
        if (raw <= 1) {
            decoded = itemTypeFromRawValue(static_cast<std::int64_t>(raw));
        }
    } else {
        decoded = itemTypeFromRawValue(json.get<std::int64_t>());
    }
    if (!decoded) {
        throw nlohmann::json::out_of_range::create(
            406, "ItemType raw value must be 0 or 1, not " + json.dump(), &json);
    }
    // Written only after both checks pass, so a throw leaves the caller's value untouched.
    type = *decoded;
}

} // namespace korvana::caching
