// Sign-in state, tokens and the sign-in members of the base area. The
// members that need a request go to the installed authentication provider;
// token reads and writes go straight to the token store.

#include <KorvanaAPI/APILog.h>
#include <KorvanaAPI/KorvanaManager.h>
#include <KorvanaAPI/KorvanaManagerAuthenticationProvider.h>
#include <KorvanaAPI/TokenPersistenceDelegate.h>

#include "OperationSupport.h"

namespace korvana::api {

namespace {

APIError noAuthenticationProvider()
{
    return APIError::unfulfilledRequirement("No sign-in flow is installed");
}

std::optional<std::string> readToken(TokenType type)
{
    auto store = KorvanaManager::tokenPersistenceDelegate();
    return store ? store->read(type) : std::nullopt;
}

void writeOrRemoveToken(const std::optional<std::string>& token, TokenType type)
{
    auto store = KorvanaManager::tokenPersistenceDelegate();
    if (!store) {
        return;
    }
    if (token) {
        store->write(*token, type);
    } else {
        store->remove(type);
    }
}

/// Forgets every token of the active flow: through the flow when one is
/// installed (it also clears what it keeps besides the tokens), else in the
/// token store.
void resetAuthentication()
{
    if (auto provider = KorvanaManager::authenticationProvider()) {
        provider->resetAuthentication();
        return;
    }
    if (auto store = KorvanaManager::tokenPersistenceDelegate()) {
        store->deleteAll();
    }
}

} // namespace

bool KorvanaManager::userIsLoggedIn() const
{
    return accessToken().has_value();
}

bool KorvanaManager::isUserLoggedIn() const
{
    return userIsLoggedIn();
}

std::shared_ptr<TokenPersistenceDelegate> KorvanaManager::currentTokenPersistenceDelegate() const
{
    return tokenPersistenceDelegate();
}

void KorvanaManager::setCurrentTokenPersistenceDelegate(std::weak_ptr<TokenPersistenceDelegate> delegate)
{
    setTokenPersistenceDelegate(std::move(delegate));
}

std::optional<std::string> KorvanaManager::bearerAccessToken(const AccessTokenScope& scope) const
{
    return scope.bearerAccessToken();
}

std::optional<std::string> KorvanaManager::accessToken() const
{
    return readToken(TokenType::korvanaAccess);
}

void KorvanaManager::setAccessToken(std::optional<std::string> token)
{
    writeOrRemoveToken(token, TokenType::korvanaAccess);
}

std::optional<std::string> KorvanaManager::refreshToken() const
{
    return readToken(externalFlowIsActive() ? TokenType::externalIdmRefresh : TokenType::korvanaRefresh);
}

void KorvanaManager::setRefreshToken(std::optional<std::string> token)
{
    writeOrRemoveToken(token, externalFlowIsActive() ? TokenType::externalIdmRefresh : TokenType::korvanaRefresh);
}

bool KorvanaManager::canAuthenticate() const
{
    return accessToken().has_value();
}

bool KorvanaManager::canRefreshAuthentication() const
{
    return refreshToken().has_value();
}

void KorvanaManager::resetAccessTokens(const std::optional<std::string>& accessToken,
                                       const std::optional<std::string>& refreshToken)
{
    if (accessToken && refreshToken && !externalFlowIsActive()) {
        if (auto store = tokenPersistenceDelegate()) {
            store->write(*refreshToken, TokenType::korvanaRefresh);
            store->write(*accessToken, TokenType::korvanaAccess);
        }
        return;
    }
    resetAuthentication();
}

void KorvanaManager::resetExternalAccessTokens(const std::string& externalAccessToken, const std::string& externalId,
                                               const std::string& externalRefreshToken,
                                               const std::string& accessToken)
{
    if (!externalFlowIsActive()) {
        resetAuthentication();
        return;
    }
    if (auto store = tokenPersistenceDelegate()) {
        store->write(externalAccessToken, TokenType::externalIdmAccess);
        store->write(externalId, TokenType::externalIdmTokenId);
        store->write(externalRefreshToken, TokenType::externalIdmRefresh);
        store->write(accessToken, TokenType::korvanaAccess);
    }
}

void KorvanaManager::validateAuthentication(APICompletion<bool> completion)
{
    if (!isInitialized()) {
        operations::failAtOnce(completion, APIError::unfulfilledRequirement("API Framework is not initialized"));
        return;
    }
    auto provider = authenticationProvider();
    if (!provider) {
        operations::failAtOnce(completion, noAuthenticationProvider());
        return;
    }
    provider->validateAuthentication(std::move(completion));
}

void KorvanaManager::refreshAuthentication(APICompletion<bool> completion)
{
    auto provider = authenticationProvider();
    if (!provider) {
        operations::failAtOnce(completion, noAuthenticationProvider());
        return;
    }
    provider->refreshAuthentication(std::move(completion));
}

void KorvanaManager::revokeAuthentication(APICompletion<void> completion)
{
    auto provider = authenticationProvider();
    if (!provider) {
        // Nothing can be revoked at the server without a flow; the tokens are
        // forgotten all the same, as a revocation ends.
        resetAuthentication();
        if (completion) {
            completion({});
        }
        return;
    }
    provider->revokeAuthentication(std::move(completion));
}

void KorvanaManager::logout(APICompletion<void> completion)
{
    if (auto provider = authenticationProvider()) {
        provider->revokeBackupAuthentication();
    } else {
        writeOrRemoveToken(std::nullopt, TokenType::backupAccess);
    }
    revokeAuthentication(std::move(completion));
}

void KorvanaManager::retrieveBackupToken(APICompletion<bool> completion)
{
    auto provider = authenticationProvider();
    if (!provider) {
        operations::failAtOnce(completion, noAuthenticationProvider());
        return;
    }
    provider->requestBackupToken(std::move(completion));
}

std::shared_ptr<KvLoginWebViewController> KorvanaManager::loginViewController(std::function<void(bool)> processing,
                                                                              bool scrollWebViewToTopOnFinish,
                                                                              bool disableNavigationMenuItems,
                                                                              LoginCompletion completion)
{
    setDidLoginBlock(std::move(completion));
    std::shared_ptr<KvLoginWebViewController> controller;
    if (auto provider = authenticationProvider()) {
        controller = provider->loginViewController(std::move(processing), scrollWebViewToTopOnFinish,
                                                   disableNavigationMenuItems);
    }
    if (!controller) {
        // A sign-in that cannot start (no flow, no authorize address) is over
        // at once; its block hears so instead of waiting for ever.
        reportLogin(false, APIError::unfulfilledRequirement("The sign-in could not start"), false);
    }
    return controller;
}

void KorvanaManager::deleteTemporarilyGeneratedHttpClientFiles()
{
    // Our HTTP client streams multipart and upload bodies from memory or from
    // the caller's file and writes downloads beside their destination,
    // removing them on every path: it leaves no folder of its own to clean.
}

} // namespace korvana::api
