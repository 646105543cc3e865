#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

namespace korvana::business {

/// What to do when an item of the same name is in the way. Stored and
/// exchanged as its raw value (0, 1, 2).
enum class ItemExistBehavior { error = 0, rename = 1, override = 2 };

/// The behaviour of a raw value; none for any other integer.
std::optional<ItemExistBehavior> itemExistBehaviorFromRawValue(long long rawValue);

/// The REST "on_exist" value a request carries: none for `error` (the
/// parameter is left out, so the server refuses the name), "autoname" for
/// `rename`, "override" for `override`.
std::optional<std::string> onExistParameterValue(ItemExistBehavior behavior);

/// The raw value as a JSON integer; decoding anything but 0, 1 or 2 throws
/// nlohmann::json::type_error (a data error).
void to_json(nlohmann::json& json, ItemExistBehavior behavior);
void from_json(const nlohmann::json& json, ItemExistBehavior& behavior);

} // namespace korvana::business
