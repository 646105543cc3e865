/*
 * Stores a token scope as a small JSON object and reads it back: "base" holds the number of the
 * scope's kind, and a custom scope adds its token under "custom". The numbers of the Base
 * enumerators are the stored format, so changing one changes what existing data means.
 */
#include <KorvanaBusiness/AccessTokenScopeContainer.h>

#include <nlohmann/json.hpp>

namespace korvana::business {

void to_json(nlohmann::json& json, const AccessTokenScopeContainer& container)
{
    using Kind = api::AccessTokenScope::Kind;
    const auto& scope = container.accessTokenScope;
    switch (scope.kind()) {
    case Kind::userSpace:
        json = {{"base", static_cast<int>(AccessTokenScopeContainer::Base::userSpace)}};
        return;
    case Kind::backup:
        json = {{"base", static_cast<int>(AccessTokenScopeContainer::Base::backup)}};
        return;
    case Kind::custom:
        // A custom scope without a token is written with an empty text, because the reader insists
        // on the "custom" key.
        json = {{"base", static_cast<int>(AccessTokenScopeContainer::Base::custom)},
                {"custom", scope.accessToken().value_or(std::string())}};
        return;
    }
}

// Throws a JSON exception on a missing key, a wrong type or an unknown number. The container is
// assigned only after these checks, so it keeps its old scope when reading fails.
void from_json(const nlohmann::json& json, AccessTokenScopeContainer& container)
{
    const auto& base = json.at("base");
    // Without this test get<int>() would quietly convert other numbers, such as 1.5 to 1.
    if (!base.is_number_integer()) {
        throw nlohmann::json::type_error::create(302, "\"base\" is not an integer", &json);
    }
    switch (base.get<int>()) {
    case static_cast<int>(AccessTokenScopeContainer::Base::backup):
        container.accessTokenScope = api::AccessTokenScope::backup();
        return;
    case static_cast<int>(AccessTokenScopeContainer::Base::userSpace):
        container.accessTokenScope = api::AccessTokenScope::userSpace();
        return;
    case static_cast<int>(AccessTokenScopeContainer::Base::custom): {
        const auto& custom = json.at("custom");
        if (!custom.is_string()) {
            throw nlohmann::json::type_error::create(302, "\"custom\" is not a text", &json);
        }
        container.accessTokenScope = api::AccessTokenScope::custom(custom.get<std::string>());
        return;
    }
    default:
        throw nlohmann::json::other_error::create(501, "unknown token scope base", &json);
    }
}

} // namespace korvana::business
