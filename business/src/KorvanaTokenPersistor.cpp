/*
 * Keeps the tokens of one keychain account by handing the account and the settings manager to
 * shared storage functions on each call. Nothing is cached here, and removing a token is a write
 * without a value.
 */
#include <KorvanaBusiness/KorvanaTokenPersistor.h>
#include <KorvanaBusiness/TokenStorage.h>

#include <KorvanaSettings/SettingsManagerProtocol.h>

#include <array>

namespace korvana::business {

using api::TokenType;

KorvanaTokenPersistor::KorvanaTokenPersistor(std::string keychainAccount,
                                             std::shared_ptr<settings::SettingsManagerProtocol> settingsManager)
    : keychainAccount_(std::move(keychainAccount))
    , settingsManager_(std::move(settingsManager))
{
}

std::optional<std::string> KorvanaTokenPersistor::read(TokenType type)
{
    return storedToken(type, keychainAccount_, *settingsManager_);
}

bool KorvanaTokenPersistor::write(const std::string& token, TokenType type)
{
    return writeToken(type, token, keychainAccount_, *settingsManager_);
}

bool KorvanaTokenPersistor::remove(TokenType type)
{
    return writeToken(type, std::nullopt, keychainAccount_, *settingsManager_);
}

// Stops at the first token that cannot be removed. On false, the tokens earlier in the order are
// already gone and the later ones have not been touched, so a caller may simply try again.
bool KorvanaTokenPersistor::deleteAll()
{
    static constexpr std::array<TokenType, 6> order = {
        TokenType::korvanaRefresh,     TokenType::korvanaAccess,      TokenType::backupAccess,
        TokenType::externalIdmRefresh, TokenType::externalIdmTokenId, TokenType::externalIdmAccess,
    };
    for (const TokenType type : order) {
        if (!remove(type)) {
            return false;
        }
    }
    return true;
}

} // namespace korvana::business
