#pragma once

#include <KorvanaAPI/TokenType.h>

#include <optional>
#include <string>
#include <string_view>

namespace korvana::settings {
class SettingsManagerProtocol;
}

namespace korvana::business {

/// The keychain item each kind of token is kept in ("KorvanaRefreshToken", ...).
std::string_view keychainItemName(api::TokenType type) noexcept;

/// The stored token of that kind for the account, or none (also when the
/// store cannot read it).
std::optional<std::string> storedToken(api::TokenType type, const std::string& accountId,
                                       const settings::SettingsManagerProtocol& settingsManager);

/// Stores the token of that kind for the account; none removes the item. False
/// when the store refused, after an error line that names the kind and the
/// store's error (never the token).
bool writeToken(api::TokenType type, std::optional<std::string> token, const std::string& accountId,
                settings::SettingsManagerProtocol& settingsManager);

} // namespace korvana::business
