#pragma once

#include <KorvanaAPI/AccessTokenScope.h>

#include <nlohmann/json_fwd.hpp>

namespace korvana::business {

/// A token scope in the JSON form the persisted download queue keeps:
/// {"base": 0} for the backup token, {"base": 1} for the user's, and
/// {"base": 2, "custom": "<token>"} for a share link's. The share-link token
/// stands in the clear in that form: whoever writes it keeps the file private
/// (see `writePrivateFileAtomically`) and never logs it.
struct AccessTokenScopeContainer {
    enum class Base { backup = 0, userSpace = 1, custom = 2 };

    api::AccessTokenScope accessTokenScope = api::AccessTokenScope::userSpace();
};

void to_json(nlohmann::json& json, const AccessTokenScopeContainer& container);
/// Fails (with the JSON library's exception) on a missing or unknown "base"
/// and on a custom scope without a "custom" text.
void from_json(const nlohmann::json& json, AccessTokenScopeContainer& container);

} // namespace korvana::business
