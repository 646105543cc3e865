/*
 * Converts an ItemExistBehavior to and from its integer form, in JSON as well, and to the text of
 * a request parameter. JSON input goes through the same integer table as direct conversion, so
 * both accept exactly 0, 1 and 2.
 */
#include <KorvanaBusiness/ItemExistBehavior.h>

#include <nlohmann/json.hpp>

namespace korvana::business {

std::optional<ItemExistBehavior> itemExistBehaviorFromRawValue(long long rawValue)
{
    switch (rawValue) {
    case 0:
        return ItemExistBehavior::error;
    case 1:
        return ItemExistBehavior::rename;
    case 2:
        return ItemExistBehavior::override;
    default:
        return std::nullopt;
    }
}

std::optional<std::string> onExistParameterValue(ItemExistBehavior behavior)
{
    switch (behavior) {
    // No value here means that there is no parameter text for this case, not that the conversion
    // failed.
    case ItemExistBehavior::error:
        return std::nullopt;
    case ItemExistBehavior::rename:
        return "autoname";
    case ItemExistBehavior::override:
        return "override";
    }
    return std::nullopt;
}

void to_json(nlohmann::json& json, ItemExistBehavior behavior)
{
    // Writes the enumerator's own number, which must agree with the table in
    // itemExistBehaviorFromRawValue() for the value to be read back.
    json = static_cast<int>(behavior);
}

void from_json(const nlohmann::json& json, ItemExistBehavior& behavior)
{
    const auto decoded = json.is_number_integer() ? itemExistBehaviorFromRawValue(json.get<long long>()) : std::nullopt;
    // Both 3 and the string "1" end here; behavior is left unchanged.
    if (!decoded) {
        throw nlohmann::json::type_error::create(302, "not an ItemExistBehavior: " + json.dump(), &json);
    }
    behavior = *decoded;
}

} // namespace korvana::business
