// Sign-in state, tokens and the sign-in members of the base area. They go to
// the active sign-in flow (`KorvanaAuthenticationManageable::active()`: the
// external identity provider's while the facade holds its configuration,
// the service's otherwise) and to the backup-token flow.

#include <KorvanaAPI/KorvanaAuthenticationManageable.h>
#include <KorvanaAPI/KorvanaBackupAuthenticationManager.h>
#include <KorvanaAPI/KorvanaExternalIDMAuthenticationManager.h>
#include <KorvanaAPI/KorvanaManager.h>
#include <KorvanaAPI/KvLoginWebViewController.h>
#include <KorvanaAPI/TokenPersistenceDelegate.h>

#include "OperationSupport.h"

namespace korvana::api {

namespace {

KorvanaAuthenticationManageable& activeFlow()
{
    return KorvanaAuthenticationManageable::active();
}

} // namespace

bool KorvanaManager::userIsLoggedIn() const
{
    return activeFlow().accessToken().has_value();
}

bool KorvanaManager::isUserLoggedIn() const
{
    return userIsLoggedIn();
}

std::shared_ptr<TokenPersistenceDelegate> KorvanaManager::currentTokenPersistenceDelegate() const
{
    return tokenPersistenceDelegate();
}

void KorvanaManager::setCurrentTokenPersistenceDelegate(std::shared_ptr<TokenPersistenceDelegate> delegate)
{
    setTokenPersistenceDelegate(std::move(delegate));
}

std::optional<std::string> KorvanaManager::bearerAccessToken(const AccessTokenScope& scope) const
{
    return scope.bearerAccessToken();
}

std::optional<std::string> KorvanaManager::accessToken() const
{
    return activeFlow().accessToken();
}

void KorvanaManager::setAccessToken(std::optional<std::string> token)
{
    activeFlow().setAccessToken(std::move(token));
}

std::optional<std::string> KorvanaManager::refreshToken() const
{
    return activeFlow().refreshToken();
}

void KorvanaManager::setRefreshToken(std::optional<std::string> token)
{
    activeFlow().setRefreshToken(std::move(token));
}

bool KorvanaManager::canAuthenticate() const
{
    return activeFlow().canAuthenticate();
}

bool KorvanaManager::canRefreshAuthentication() const
{
    return activeFlow().canRefreshAuthentication();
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
    activeFlow().resetAuthentication();
}

void KorvanaManager::resetExternalAccessTokens(const std::string& externalAccessToken, const std::string& externalId,
                                               const std::string& externalRefreshToken,
                                               const std::string& accessToken)
{
    if (!externalFlowIsActive()) {
        activeFlow().resetAuthentication();
        return;
    }
    KorvanaExternalIDMAuthenticationManager::shared().resetAuthenticationWithTokens(
        externalAccessToken, externalId, externalRefreshToken, accessToken);
}

void KorvanaManager::validateAuthentication(APICompletion<bool> completion)
{
    if (!isInitialized()) {
        operations::failAtOnce(completion, APIError::unfulfilledRequirement("API Framework is not initialized"));
        return;
    }
    activeFlow().validateAuthentication(std::move(completion));
}

void KorvanaManager::refreshAuthentication(APICompletion<bool> completion)
{
    activeFlow().refreshAuthentication(std::move(completion));
}

void KorvanaManager::revokeAuthentication(APICompletion<void> completion)
{
    activeFlow().revokeAuthentication(std::move(completion));
}

void KorvanaManager::logout(APICompletion<void> completion)
{
    KorvanaBackupAuthenticationManager::revokeBackupAuthentication();
    activeFlow().revokeAuthentication(std::move(completion));
}

void KorvanaManager::retrieveBackupToken(APICompletion<bool> completion)
{
    KorvanaBackupAuthenticationManager::requestBackupToken(std::move(completion));
}

std::shared_ptr<KvLoginWebViewController> KorvanaManager::loginViewController(std::function<void(bool)> processing,
                                                                              bool scrollWebViewToTopOnFinish,
                                                                              bool disableNavigationMenuItems,
                                                                              LoginCompletion completion)
{
    setDidLoginBlock(std::move(completion));
    auto controller =
        activeFlow().loginViewController(std::move(processing), scrollWebViewToTopOnFinish, disableNavigationMenuItems);
    if (!controller) {
        // Without an authorize address no sign-in can start; its block hears
        // so at once instead of waiting for an outcome that never comes.
        reportLogin(false, APIError::unfulfilledRequirement("The sign-in could not start: no authorize address"),
                    false);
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
