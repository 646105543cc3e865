/*
 * Exchanges the token offered by the active sign-in flow for a separate backup access token at the
 * OAuth2 endpoint, and removes that token again on revocation. The flow supplies the grant type,
 * the parameter name and the token itself, so the request does not depend on the kind of sign-in.
 * The new token goes to the token store, while the caller learns just true, false or an error.
 */
#include <KorvanaAPI/EndpointRequests.h>
#include <KorvanaAPI/KorvanaAuthenticationManageable.h>
#include <KorvanaAPI/KorvanaBackupAuthenticationManager.h>
#include <KorvanaAPI/KorvanaManager.h>
#include <KorvanaAPI/TokenPersistenceDelegate.h>

namespace korvana::api {

void KorvanaBackupAuthenticationManager::requestBackupToken(Completion completion)
{
    // The completion may be empty, so every outcome goes through this wrapper.
    auto done = [completion](common::Result<bool, APIError> result) {
        if (completion) {
            completion(std::move(result));
        }
    };
    auto config = KorvanaManager::shared().korvanaConfig();
    if (!config) {
        done(std::unexpected(APIError::unwrapping("requestBackupToken(_:)")));
        return;
    }
    auto& flow = KorvanaAuthenticationManageable::active();
    auto token = flow.idOrRefreshTokenForBackupToken();
    if (!token) {
        done(std::unexpected(APIError::unwrapping("requestBackupToken(_:)")));
        return;
    }
    JSONObject parameters = {
        {"grant_type", flow.backupRestoreGranTypeValue()},
        {"scope", "backup"},
        {flow.idOrRefreshTokenKeyForBackupToken(), *token},
        {"client_id", config->clientId()},
    };
    // A missing or empty secret leaves the parameter out instead of sending an empty text.
    if (auto secret = config->clientSecret(); secret && !secret->empty()) {
        parameters["client_secret"] = *secret;
    }
    auto onCompletion = [done](common::Result<JSONObject, APIError> result) {
        if (!result) {
            done(std::unexpected(result.error()));
            return;
        }
        const auto& answer = *result;
        // For an answer that is not an object, end() stands in for the search result. The order of
        // the tests below matters: found is dereferenced after it is known to differ from end().
        // An answer such as {"access_token": ""} gives false, not an error.
        auto found = answer.is_object() ? answer.find("access_token") : answer.end();
        if (answer.empty() || found == answer.end() || !found->is_string() || found->get<std::string>().empty()) {
            done(false);
            return;
        }
        auto delegate = KorvanaManager::tokenPersistenceDelegate();
        // A token that was received but not stored is of no use: the backup
        // requests read it from the store.
        if (!delegate || !delegate->write(found->get<std::string>(), TokenType::backupAccess)) {
            done(std::unexpected(APIError::unfulfilledRequirement("The backup token could not be stored")));
            return;
        }
        done(true);
    };
    // An APIError thrown while building or starting the request reaches the caller through the
    // completion, not as an exception.
    try {
        auto builder = Endpoint::oAuth2(config).postRequest<JSONObject>();
        builder->addApiHostType(APIHostType::authorization);
        builder->addAccessTokenScope(AccessTokenScope::backup()).addParameters(parameters).addCompletion(onCompletion);
        builder->build()->perform();
    } catch (const APIError& error) {
        done(std::unexpected(error));
    }
}

void KorvanaBackupAuthenticationManager::revokeBackupAuthentication()
{
    auto delegate = KorvanaManager::tokenPersistenceDelegate();
    if (delegate && delegate->read(TokenType::backupAccess)) {
        (void)delegate->remove(TokenType::backupAccess);
    }
}

} // namespace korvana::api
