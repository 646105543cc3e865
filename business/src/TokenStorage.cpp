/*
 * Routes a token type to the matching accessor of the settings manager, so callers can read or
 * write a token by type and account id alone. Reading hands back whatever the settings manager
 * returns, while writing reduces its result to a bool and logs a failure under a fixed item name.
 * Nothing is cached here, so each call goes to the settings manager.
 */
#include <KorvanaBusiness/BusinessLog.h>
#include <KorvanaBusiness/TokenStorage.h>

#include <KorvanaSettings/SettingsManagerProtocol.h>

namespace korvana::business {

using api::TokenType;

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// missing case; a value outside the listed ones ends at "UnknownToken". The views refer to string
// literals and stay valid for the whole run.
std::string_view keychainItemName(TokenType type) noexcept
{
    switch (type) {
    case TokenType::korvanaRefresh: return "KorvanaRefreshToken";
    case TokenType::korvanaAccess: return "KorvanaAccessToken";
    case TokenType::backupAccess: return "KorvanaBackupAccessToken";
    case TokenType::externalIdmRefresh: return "ExternalIDMRefreshToken";
    case TokenType::externalIdmTokenId: return "ExternalIDMIDToken";
    case TokenType::externalIdmAccess: return "ExternalIDMAccessToken";
    }
    return "UnknownToken";
}

std::optional<std::string> storedToken(TokenType type, const std::string& accountId,
                                       const settings::SettingsManagerProtocol& settingsManager)
{
    switch (type) {
    case TokenType::korvanaRefresh: return settingsManager.korvanaRefresh(accountId);
    case TokenType::korvanaAccess: return settingsManager.korvanaAccess(accountId);
    case TokenType::backupAccess: return settingsManager.backupAccess(accountId);
    case TokenType::externalIdmRefresh: return settingsManager.externalIdmRefresh(accountId);
    case TokenType::externalIdmTokenId: return settingsManager.externalIdmTokenId(accountId);
    case TokenType::externalIdmAccess: return settingsManager.externalIdmAccess(accountId);
    }
    return std::nullopt;
}

// `token` is moved into exactly one setter, since each case breaks before the next. A false return
// means the error has already been logged, so a caller that logs it again would record it twice.
bool writeToken(TokenType type, std::optional<std::string> token, const std::string& accountId,
                settings::SettingsManagerProtocol& settingsManager)
{
    settings::SettingsManagerProtocol::KeychainResult result;
    switch (type) {
    case TokenType::korvanaRefresh: result = settingsManager.setKorvanaRefresh(std::move(token), accountId); break;
    case TokenType::korvanaAccess: result = settingsManager.setKorvanaAccess(std::move(token), accountId); break;
    case TokenType::backupAccess: result = settingsManager.setBackupAccess(std::move(token), accountId); break;
    case TokenType::externalIdmRefresh:
        result = settingsManager.setExternalIdmRefresh(std::move(token), accountId);
        break;
    case TokenType::externalIdmTokenId:
        result = settingsManager.setExternalIdmTokenId(std::move(token), accountId);
        break;
    case TokenType::externalIdmAccess:
        result = settingsManager.setExternalIdmAccess(std::move(token), accountId);
        break;
    }
    if (result) {
        return true;
    }
    // The keychain's error descriptions never hold the secret.
    BusinessLog::channel(BusinessLogChannel::uncategorizedErrors)
        .error("Failed writing token with error: " + result.error().description() + " (" +
               std::string(keychainItemName(type)) + ")");
    return false;
}

} // namespace korvana::business
