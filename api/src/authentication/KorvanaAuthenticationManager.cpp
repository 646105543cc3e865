/*
 * Runs the OAuth 2 token life cycle against the configured service: exchanging an access code,
 * refreshing, revoking and deleting tokens. Token answers from the code exchange and the refresh
 * both pass through `handleKorvanaTokenResponseData`, which stores the pair through the
 * persistence delegate. The manager caches no token itself, so each operation works on what the
 * delegate holds at that moment. Requests finish in callbacks, and an `APIError` thrown while a
 * request is built or started is routed into the same callbacks, so callers have one path for
 * failures.
 */
#include <KorvanaAPI/APILog.h>
#include <KorvanaAPI/EndpointRequests.h>
#include <KorvanaAPI/KorvanaAuthenticationManager.h>
#include <KorvanaAPI/KorvanaManager.h>
#include <KorvanaAPI/KorvanaTokenUtils.h>
#include <KorvanaAPI/KvLoginWebViewController.h>
#include <KorvanaAPI/TokenPersistenceDelegate.h>

#include "core/ResponseTexts.h"

#include <KorvanaPlatform/HttpError.h>

namespace korvana::api {

namespace {

/// "client_id" and, when the configuration has one, "client_secret".
JSONObject clientParameters(const KorvanaAuthenticationConfigurable& config)
{
    JSONObject parameters = {{"client_id", config.clientId()}};
    // An empty secret counts as none, so the field is left out instead of being sent blank.
    if (auto secret = config.clientSecret(); secret && !secret->empty()) {
        parameters["client_secret"] = *secret;
    }
    return parameters;
}

/// The error a token answer that carries no usable tokens stands for: the
/// server's own RFC 6749 error when it gave one.
APIError tokenAnswerError(const JSONObject& answer)
{
    // The server's own error comes first because such an answer normally has no tokens either and
    // would otherwise be reported as a missing access token. For example, error "invalid_grant"
    // with description "expired" becomes "invalid_grant: expired".
    if (auto error = stringValue(answer, "error")) {
        auto description = stringValue(answer, "error_description");
        return APIError::unauthorized(description ? *error + ": " + *description : *error);
    }
    if (!stringValue(answer, "access_token")) {
        return APIError::unwrapping("The token answer carries no access token");
    }
    if (!stringValue(answer, "refresh_token")) {
        return APIError::unwrapping("The token answer carries no refresh token");
    }
    // Relies on the caller having already failed to store the answer: with both tokens present,
    // storing is the step left to blame.
    return APIError::unfulfilledRequirement("The tokens could not be stored");
}

} // namespace

KorvanaAuthenticationManager& KorvanaAuthenticationManager::shared()
{
    // Never destroyed, which is what lets the request callbacks below capture `this` without
    // owning it.
    static auto* manager = new KorvanaAuthenticationManager();
    return *manager;
}

std::optional<std::string> KorvanaAuthenticationManager::authenticationURL() const
{
    auto config = KorvanaManager::shared().korvanaConfig();
    return config ? config->authenticationURL() : std::nullopt;
}

// Falls back to "localhost" both without a configuration and when the configuration names no
// parameter.
std::string KorvanaAuthenticationManager::accessCodeURLParameter() const
{
    auto config = KorvanaManager::shared().korvanaConfig();
    if (!config) {
        return "localhost";
    }
    return config->accessCodeParameterName().value_or("localhost");
}

std::optional<std::string> KorvanaAuthenticationManager::refreshToken() const
{
    auto delegate = tokenPersistenceDelegate();
    return delegate ? delegate->read(TokenType::korvanaRefresh) : std::nullopt;
}

void KorvanaAuthenticationManager::setRefreshToken(std::optional<std::string> token)
{
    auto delegate = tokenPersistenceDelegate();
    if (!delegate) {
        return;
    }
    if (token) {
        (void)delegate->write(*token, TokenType::korvanaRefresh);
    } else {
        (void)delegate->remove(TokenType::korvanaRefresh);
    }
}

// True only when both tokens were present, not empty and accepted by the store. An answer with
// just an access token changes nothing, so a stored pair is never half replaced by an incomplete
// answer.
bool KorvanaAuthenticationManager::handleKorvanaTokenResponseData(const std::optional<JSONObject>& data)
{
    if (!data || !data->is_object() || data->empty()) {
        return false;
    }
    auto refresh = stringValue(*data, "refresh_token");
    auto access = stringValue(*data, "access_token");
    if (!refresh || !access || refresh->empty() || access->empty()) {
        return false;
    }
    auto delegate = tokenPersistenceDelegate();
    // The refresh token is written first, and a refusal stops before the access token is touched.
    if (!delegate || !delegate->write(*refresh, TokenType::korvanaRefresh)) {
        return false;
    }
    return delegate->write(*access, TokenType::korvanaAccess);
}

void KorvanaAuthenticationManager::handleRetrievedAccessCode(std::optional<std::string> code,
                                                             std::shared_ptr<KvLoginWebViewController> webViewController)
{
    auto config = KorvanaManager::shared().korvanaConfig();
    if (!config || !code) {
        return;
    }
    auto parameters = clientParameters(*config);
    parameters["grant_type"] = "authorization_code";
    parameters["code"] = *code;
    // The redirect URI and the PKCE verifier of the authorize request that
    // produced this code.
    if (webViewController) {
        if (auto redirect = webViewController->redirectURI(); !redirect.empty()) {
            parameters["redirect_uri"] = redirect;
        }
        if (auto verifier = webViewController->codeVerifier(); !verifier.empty()) {
            parameters["code_verifier"] = verifier;
        }
    }
    // Holds the controller by shared pointer, so it stays alive until the answer arrives. Each
    // outcome reports the login first and then ends the controller's processing state.
    auto onCompletion = [this, webViewController](common::Result<JSONObject, APIError> result) {
        if (!result) {
            reportLogin(false, result.error(), false);
        } else if (handleKorvanaTokenResponseData(*result)) {
            reportLogin(true, std::nullopt, false);
        } else {
            // The sign-in cannot go on; it ends with a clear error rather
            // than silently.
            reportLogin(false, tokenAnswerError(*result), false);
        }
        KvLoginWebViewController::endProcessingOnMain(webViewController);
    };
    try {
        auto builder = Endpoint::oAuth2(config).postRequest<JSONObject>();
        builder->addAccessTokenScope(AccessTokenScope::userSpace())
            .addParameters(parameters)
            .addCompletion(onCompletion);
        builder->build()->perform();
    } catch (const APIError& error) {
        // A request that could not be started ends like one that failed, so the login is still
        // reported and the processing state still ends.
        onCompletion(std::unexpected(error));
    }
}

void KorvanaAuthenticationManager::refreshAuthentication(BoolCompletion completion)
{
    auto refresh = refreshToken();
    // A refresh token alone is not enough: an access token must be stored too. Otherwise the
    // completion gets a plain false, not an error, and no request is made.
    if (!refresh || !accessToken() || !tokenPersistenceDelegate()) {
        if (completion) {
            completion(false);
        }
        return;
    }
    updateAccessTokenWithRefreshToken(*refresh, [completion](bool refreshed, std::optional<APIError> error) {
        if (!completion) {
            return;
        }
        // The error decides first. False without an error means the refresh ended without new
        // tokens, for instance after an "invalid_grant" answer or without a configuration.
        if (error) {
            completion(std::unexpected(*error));
        } else {
            completion(refreshed);
        }
    });
}

void KorvanaAuthenticationManager::updateAccessTokenWithRefreshToken(
    const std::string& refreshToken, std::function<void(bool, std::optional<APIError>)> completionBlock)
{
    auto report = [completionBlock](bool refreshed, std::optional<APIError> error) {
        if (completionBlock) {
            completionBlock(refreshed, std::move(error));
        }
    };
    auto config = KorvanaManager::shared().korvanaConfig();
    if (!config) {
        report(false, std::nullopt);
        return;
    }
    auto parameters = clientParameters(*config);
    parameters["grant_type"] = "refresh_token";
    // The parameter hides the method of the same name here, so the token sent is the caller's and
    // not a fresh read of the store.
    parameters["refresh_token"] = refreshToken;
    // Handles both failed requests and errors thrown before sending. A timeout in the URL error
    // domain keeps the tokens, and so does an error of another kind or one with nothing
    // underneath; only a wrapped error from a different domain deletes them.
    auto onFailure = [this, report](const APIError& error) {
        // A wrapped error outside URL loading means the tokens cannot be
        // trusted any more; a network failure keeps them.
        if (error.kind() == APIError::Kind::error && error.underlyingError() &&
            error.underlyingError()->domain != platform::HttpError::urlErrorDomain) {
            resetAuthentication();
        }
        report(false, error);
    };
    auto onCompletion = [this, report, onFailure](common::Result<JSONObject, APIError> result) {
        if (!result) {
            onFailure(result.error());
            return;
        }
        // Success is reported only after both new tokens are stored, so a caller can read the new
        // access token from within its callback.
        if (handleKorvanaTokenResponseData(*result)) {
            report(true, std::nullopt);
            return;
        }
        // An answer without tokens, "invalid_grant" among them, renews
        // nothing and deletes nothing. With rotating refresh tokens a refresh
        // that overlapped another one is refused although the other has just
        // stored good tokens; signing out after a revoked refresh token is the
        // business layer's decision.
        if (stringValue(*result, "error") == std::optional<std::string>("invalid_grant")) {
            Log::Channel::API::authorization().warning("The refresh token was refused (invalid_grant); the stored "
                                                       "tokens stay");
        }
        report(false, std::nullopt);
    };
    try {
        auto builder = Endpoint::oAuth2(config).postRequest<JSONObject>();
        builder->addApiHostType(APIHostType::authorization);
        builder->addAccessTokenScope(AccessTokenScope::userSpace())
            .addParameters(parameters)
            .addCompletion(onCompletion);
        builder->build()->perform();
    } catch (const APIError& error) {
        onFailure(error);
    }
}

// Signs out locally whatever the server says: the stored tokens are deleted even when the revoke
// request fails, and the completion then still receives that error.
void KorvanaAuthenticationManager::revokeAuthentication(VoidCompletion completion)
{
    auto config = KorvanaManager::shared().korvanaConfig();
    auto delegate = tokenPersistenceDelegate();
    // Read before anything is deleted, since the reset would remove the very token to be revoked.
    auto refresh = refreshToken();
    auto done = [completion](common::Result<void, APIError> result) {
        if (completion) {
            completion(std::move(result));
        }
    };
    // With nothing to revoke, or no means to do so, deleting locally is the whole job and counts
    // as success.
    if (!config || !delegate || !refresh) {
        resetAuthentication();
        done({});
        return;
    }
    auto parameters = clientParameters(*config);
    parameters["token"] = *refresh;
    auto onCompletion = [this, done](common::Result<EmptyResult, APIError> result) {
        // Deleting comes before the completion, so the caller's block already sees the signed-out
        // state.
        resetAuthentication();
        if (result) {
            done({});
        } else {
            done(std::unexpected(result.error()));
        }
    };
    try {
        auto builder = Endpoint::revokeRefreshToken(config).postRequest<EmptyResult>();
        builder->addApiHostType(APIHostType::authorization);
        builder->addAccessTokenScope(AccessTokenScope::userSpace())
            .addParameters(parameters)
            .addCompletion(onCompletion);
        builder->build()->perform();
    } catch (const APIError& error) {
        onCompletion(std::unexpected(error));
    }
}

// Clears the tokens of all types, including the external ones, not just the pair this manager
// writes. A refusal by the store is logged and not passed on to the caller.
void KorvanaAuthenticationManager::resetAuthentication()
{
    if (auto delegate = tokenPersistenceDelegate()) {
        if (!delegate->deleteAll()) {
            Log::Channel::API::authorization().error("Not every stored token could be deleted");
        }
    }
}

// Checks the token stored at the time of the call; a missing one is passed on as no value.
void KorvanaAuthenticationManager::validateAuthentication(BoolCompletion completion)
{
    KorvanaTokenUtils::validateAuthentication(accessToken(), AccessTokenScope::userSpace(), std::move(completion));
}

// Replaces only the refresh and access tokens; unlike `resetAuthentication` it leaves the other
// stored types alone. Without a delegate nothing is stored.
void KorvanaAuthenticationManager::resetAuthenticationWithTokens(const std::string& accessToken,
                                                                 const std::string& refreshToken)
{
    if (auto delegate = tokenPersistenceDelegate()) {
        (void)delegate->write(refreshToken, TokenType::korvanaRefresh);
        (void)delegate->write(accessToken, TokenType::korvanaAccess);
    }
}

} // namespace korvana::api
