#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include <nlohmann/json_fwd.hpp>

namespace korvana::caching {

/// The item cache's own kind of item. The raw values run the other way from
/// the declaration order: a directory is 0, a file is 1.
enum class ItemType : std::int64_t {
    file = 1,
    directory = 0,
};

/// Every case, in declaration order: file, directory.
inline constexpr std::array<ItemType, 2> allItemTypes{ItemType::file, ItemType::directory};

/// The raw value: 1 for a file, 0 for a directory.
constexpr std::int64_t rawValue(ItemType type) noexcept
{
    return static_cast<std::int64_t>(type);
}

/// The case with that raw value: 0 gives directory, 1 gives file, every other
/// integer gives nothing.
constexpr std::optional<ItemType> itemTypeFromRawValue(std::int64_t raw) noexcept
{
    switch (raw) {
    case 0:
        return ItemType::directory;
    case 1:
        return ItemType::file;
    default:
        return std::nullopt;
    }
}

/// Encodes the raw value as a single integer.
void to_json(nlohmann::json& json, ItemType type);

/// Decodes a single integer; throws nlohmann::json::type_error for anything
/// but an integer (a floating-point 1.0 and a Boolean included) and
/// nlohmann::json::out_of_range for an integer other than 0 or 1.
void from_json(const nlohmann::json& json, ItemType& type);

} // namespace korvana::caching
