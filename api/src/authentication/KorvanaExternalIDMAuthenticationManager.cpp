/*
 * Signs in through an external identity provider in two steps: an access code is exchanged for the
 * provider's tokens, and the stored id token is then exchanged for the service's own access token.
 * A refresh takes the same second step but starts from the stored refresh token. The token store
 * is the shared state that links the steps, so the provider's tokens must be written before the
 * service token is fetched. Failures that show the sign-in is no longer valid clear that store and
 * the cookies, while network failures leave both alone so that a later attempt can succeed.
 */
#include <KorvanaAPI/APILog.h>
#include <KorvanaAPI/EndpointRequests.h>
#include <KorvanaAPI/KorvanaExternalIDMAuthenticationManager.h>
#include <KorvanaAPI/KorvanaExternalIDMConfig.h>
#include <KorvanaAPI/KorvanaManager.h>
#include <KorvanaAPI/KorvanaTokenUtils.h>
#include <KorvanaAPI/KvLoginWebViewController.h>
#include <KorvanaAPI/TokenPersistenceDelegate.h>

#include "core/ResponseTexts.h"

#include <KorvanaPlatform/HttpCookieStorage.h>
#include <KorvanaPlatform/HttpError.h>

namespace korvana::api {

namespace {

using Config = std::shared_ptr<const KorvanaAuthenticationConfigurable>;

// A configuration that is not of the external provider's type, or a null one, counts as not using
// Basic credentials, because the cast then gives null.
bool usesBasicAuth(const Config& config)
{
    auto external = std::dynamic_pointer_cast<const KorvanaExternalIDMConfigProtocol>(config);
    return external && external->useClientCredentialsAsBasicAuth();
}

/// Puts the provider's client credentials on the builder: as Basic
/// credentials of this one request, or as parameters.
template <class Builder>
void addClientCredentials(Builder& builder, const Config& config, JSONObject& parameters)
{
    // The two ways exclude each other: with Basic credentials the parameters stay untouched.
    // Because parameters may be changed here, this must run before they are handed to the builder.
    if (usesBasicAuth(config)) {
        builder.addAuthentication(BasicAuthentication{config->clientId(), config->clientSecret()});
        return;
    }
    parameters["client_id"] = config->clientId();
    if (auto secret = config->clientSecret(); secret && !secret->empty()) {
        parameters["client_secret"] = *secret;
    }
}

// Reads one text from the URL parameters configured for the token endpoint. A null configuration,
// a missing endpoint, a missing key and a value of another type all give nullopt, so callers may
// ask before they have checked the configuration.
std::optional<std::string> tokenEndPointParam(const Config& config, const char* key)
{
    auto endPoint = config ? config->tokenEndPoint() : nullptr;
    if (!endPoint || !endPoint->urlParams()) {
        return std::nullopt;
    }
    const auto& params = endPoint->urlParams()->params();
    auto found = params.find(key);
    if (found == params.end() || !found->is_string()) {
        return std::nullopt;
    }
    return found->get<std::string>();
}

// Tells a wrapped failure from outside the URL error domain, which ends the sign-in during a
// refresh, from a lost connection, which must not. An error of another kind, or one without an
// underlying error, gives false and so keeps the tokens.
bool isNonNetworkWrappedError(const APIError& error)
{
    return error.kind() == APIError::Kind::error && error.underlyingError() &&
           error.underlyingError()->domain != platform::HttpError::urlErrorDomain;
}

} // namespace

KorvanaExternalIDMAuthenticationManager& KorvanaExternalIDMAuthenticationManager::shared()
{
    // The instance is not deleted at exit, so request callbacks that captured this still find it
    // when they arrive during shutdown.
    static auto* manager = new KorvanaExternalIDMAuthenticationManager();
    return *manager;
}

std::optional<std::string> KorvanaExternalIDMAuthenticationManager::authenticationURL() const
{
    auto config = KorvanaManager::shared().externalIDMConfig();
    return config ? config->authenticationURL() : std::nullopt;
}

std::string KorvanaExternalIDMAuthenticationManager::accessCodeURLParameter() const
{
    auto config = KorvanaManager::shared().externalIDMConfig();
    return config ? config->accessCodeParameterName().value_or("localhost") : "localhost";
}

// The provider's id token, not its refresh token, is what this flow offers in exchange for a
// backup token.
std::optional<std::string> KorvanaExternalIDMAuthenticationManager::idOrRefreshTokenForBackupToken() const
{
    auto delegate = tokenPersistenceDelegate();
    return delegate ? delegate->read(TokenType::externalIdmTokenId) : std::nullopt;
}

std::optional<std::string> KorvanaExternalIDMAuthenticationManager::refreshToken() const
{
    auto delegate = tokenPersistenceDelegate();
    return delegate ? delegate->read(TokenType::externalIdmRefresh) : std::nullopt;
}

// Passing nullopt removes the stored token. Without a store the call has no effect.
void KorvanaExternalIDMAuthenticationManager::setRefreshToken(std::optional<std::string> token)
{
    auto delegate = tokenPersistenceDelegate();
    if (!delegate) {
        return;
    }
    if (token) {
        (void)delegate->write(*token, TokenType::externalIdmRefresh);
    } else {
        (void)delegate->remove(TokenType::externalIdmRefresh);
    }
}

// Checks the provider's answer and stores its tokens. True means that the required tokens were
// present and each write succeeded, which the following fetchKorvanaAccessToken relies on.
bool KorvanaExternalIDMAuthenticationManager::handleExternalIDMTokensResponseData(const std::optional<JSONObject>& data,
                                                                                 bool isTokenRefresh)
{
    if (!data || !data->is_object() || data->empty()) {
        return false;
    }
    auto access = stringValue(*data, "access_token");
    auto id = stringValue(*data, "id_token");
    auto refresh = stringValue(*data, "refresh_token");
    // A provider may leave out the refresh token when it renews the others, so it is required at
    // the first sign-in alone. Nothing is written unless this test passes.
    if (!access || !id || (!isTokenRefresh && !refresh)) {
        return false;
    }
    auto delegate = tokenPersistenceDelegate();
    if (!delegate) {
        return false;
    }
    // After a failed write the remaining ones are skipped, but those already made are not undone.
    bool stored = delegate->write(*access, TokenType::externalIdmAccess);
    stored = stored && delegate->write(*id, TokenType::externalIdmTokenId);
    // When a refresh brings no new refresh token, the stored one stays in use.
    if (refresh) {
        stored = stored && delegate->write(*refresh, TokenType::externalIdmRefresh);
    }
    return stored;
}

// Stores the service's access token if its scope allows writing. An answer without a scope is
// refused, since it cannot then be told whether the token is read-only.
bool KorvanaExternalIDMAuthenticationManager::handleKorvanaTokenResponseData(const std::optional<JSONObject>& data)
{
    if (!data || !data->is_object() || data->empty()) {
        return false;
    }
    auto access = stringValue(*data, "access_token");
    auto scope = stringValue(*data, "scope");
    if (!access || !scope) {
        return false;
    }
    // Walks through the comma-separated scope without copying it. For "user,ro" the first part is
    // "user"; five characters are removed, the rest is "ro" and the token is refused. Whole parts
    // are compared, so "root" does not match.
    std::string_view parts(*scope);
    while (true) {
        // Without a further comma this is npos, and substr then takes everything that is left, so
        // the last part is tested before the loop ends.
        auto comma = parts.find(',');
        if (parts.substr(0, comma) == "ro") {
            return false; // a read-only token cannot run a sync client
        }
        if (comma == std::string_view::npos) {
            break;
        }
        parts.remove_prefix(comma + 1);
    }
    auto delegate = tokenPersistenceDelegate();
    return delegate && delegate->write(*access, TokenType::korvanaAccess);
}

// Second step of both sign-in and refresh. It reads the id token from the store and sends it as
// the code of the "id_token" grant, using the service's configuration instead of the provider's.
// The completion is called without a test and must not be empty.
void KorvanaExternalIDMAuthenticationManager::fetchKorvanaAccessToken(
    std::function<void(common::Result<JSONObject, APIError>)> completion)
{
    auto config = KorvanaManager::shared().korvanaConfig();
    auto delegate = tokenPersistenceDelegate();
    auto idToken = delegate ? delegate->read(TokenType::externalIdmTokenId) : std::nullopt;
    if (!config || !idToken) {
        completion(std::unexpected(APIError::badRequest("fetchKorvanaAccessToken(completion:)")));
        return;
    }
    JSONObject parameters = {{"client_id", config->clientId()}, {"grant_type", "id_token"}, {"code", *idToken}};
    if (auto secret = config->clientSecret(); secret && !secret->empty()) {
        parameters["client_secret"] = *secret;
    }
    try {
        auto builder = Endpoint::oAuth2(config).postRequest<JSONObject>();
        builder->addAccessTokenScope(AccessTokenScope::userSpace()).addParameters(parameters).addCompletion(completion);
        builder->build()->perform();
    } catch (const APIError& error) {
        completion(std::unexpected(error));
    }
}

// Runs the sign-in from the access code to the stored service token. Each way out reports the
// login and ends the web view's processing, and a new branch must do both.
void KorvanaExternalIDMAuthenticationManager::handleRetrievedAccessCode(
    std::optional<std::string> code, std::shared_ptr<KvLoginWebViewController> webViewController)
{
    Config config = KorvanaManager::shared().externalIDMConfig();
    auto redirect = tokenEndPointParam(config, "redirect_uri");
    auto scope = tokenEndPointParam(config, "scope");
    // OAuth expects the token request to repeat the redirect URI of the authorization request, so
    // the one carried by the web view takes precedence over the configured one.
    if (webViewController && !webViewController->redirectURI().empty()) {
        redirect = webViewController->redirectURI();
    }
    if (!config || !code || !redirect || !scope) {
        reportLogin(false, APIError::badRequest("parameters and/or externalIDMConfig are nil"), false);
        KvLoginWebViewController::endProcessingOnMain(webViewController);
        return;
    }
    JSONObject parameters = {
        {"grant_type", "authorization_code"}, {"redirect_uri", *redirect}, {"scope", *scope}, {"code", *code}};
    // The PKCE verifier belongs to the challenge sent when the page was opened. Without it a
    // provider that received a challenge refuses the code.
    if (webViewController && !webViewController->codeVerifier().empty()) {
        parameters["code_verifier"] = webViewController->codeVerifier();
    }
    // The callbacks are defined in the reverse of their running order, because the first one to
    // run captures this one. Their copies of the shared pointer keep the web view controller alive
    // until the requests have finished.
    auto afterServiceToken = [this, webViewController](common::Result<JSONObject, APIError> result) {
        if (!result) {
            reportLogin(false, result.error(), false);
        } else if (handleKorvanaTokenResponseData(*result)) {
            reportLogin(true, std::nullopt, false);
        } else {
            reportLogin(false, APIError::unauthorized("The service refused the identity provider's sign-in"), false);
        }
        KvLoginWebViewController::endProcessingOnMain(webViewController);
    };
    auto afterProviderTokens = [this, webViewController, afterServiceToken](common::Result<JSONObject, APIError> result) {
        if (!result) {
            reportLogin(false, result.error(), false);
            KvLoginWebViewController::endProcessingOnMain(webViewController);
            return;
        }
        // False requires a refresh token as well: later refreshes depend on the one stored here.
        if (!handleExternalIDMTokensResponseData(*result, false)) {
            reportLogin(false, APIError::unwrapping("The identity provider's answer lacks its tokens"), false);
            KvLoginWebViewController::endProcessingOnMain(webViewController);
            return;
        }
        fetchKorvanaAccessToken(afterServiceToken);
    };
    try {
        auto builder = Endpoint::oAuth2(config).postRequest<JSONObject>();
        addClientCredentials(*builder, config, parameters);
        builder->addAccessTokenScope(AccessTokenScope::userSpace())
            .addParameters(parameters)
            .addCompletion(afterProviderTokens);
        builder->build()->perform();
    } catch (const APIError& error) {
        // A request that could not be started takes the same path as one that failed, so the
        // report and the end of processing are not written twice.
        afterProviderTokens(std::unexpected(error));
    }
}

// Renews the provider's tokens and then the service token. The completion gets true when both are
// stored, false when there is nothing to refresh or the service's answer is unusable, and an error
// for a failed request or a provider answer that cannot be used.
void KorvanaExternalIDMAuthenticationManager::refreshAuthentication(BoolCompletion completion)
{
    auto report = [completion](bool refreshed, std::optional<APIError> error) {
        if (!completion) {
            return;
        }
        if (error) {
            completion(std::unexpected(*error));
        } else {
            completion(refreshed);
        }
    };
    auto refresh = refreshToken();
    // Both tokens are needed to count as signed in. If one is missing, the answer is false without
    // an error, and what is stored stays as it is.
    if (!refresh || !accessToken()) {
        report(false, std::nullopt);
        return;
    }
    Config config = KorvanaManager::shared().externalIDMConfig();
    // Stored tokens cannot be renewed without a provider endpoint, so the sign-in is ended here.
    if (!config || !config->tokenEndPoint()) {
        resetAuthentication();
        report(false, std::nullopt);
        return;
    }
    JSONObject parameters = {{"grant_type", "refresh_token"}, {"refresh_token", *refresh}};
    if (auto scope = tokenEndPointParam(config, "scope")) {
        parameters["scope"] = *scope;
    }
    if (auto claims = tokenEndPointParam(config, "claims")) {
        parameters["claims"] = *claims;
    }
    // A refresh never reports to a sign-in: that has finished long ago.
    auto afterServiceToken = [this, report](common::Result<JSONObject, APIError> result) {
        if (!result) {
            // The new provider tokens are already stored at this point. They are deleted too when
            // the service turns the request down, but survive a network failure.
            if (isNonNetworkWrappedError(result.error())) {
                resetAuthentication();
            }
            report(false, result.error());
            return;
        }
        report(handleKorvanaTokenResponseData(*result), std::nullopt);
    };
    // Here the service token is fetched as soon as the provider's tokens are stored. Otherwise the
    // cases are told apart below: a failed request, a refused grant and an incomplete answer.
    auto afterProviderTokens = [this, report, afterServiceToken](common::Result<JSONObject, APIError> result) {
        if (result && handleExternalIDMTokensResponseData(*result, true)) {
            fetchKorvanaAccessToken(afterServiceToken);
            return;
        }
        if (!result) {
            if (isNonNetworkWrappedError(result.error())) {
                resetAuthentication();
            }
            report(false, result.error());
        } else if (stringValue(*result, "error") == std::optional<std::string>("invalid_grant")) {
            // An answer such as {"error": "invalid_grant"} arrives as a successful result but
            // lacks the tokens. It means that the refresh token is no longer accepted, so keeping
            // it would just repeat the refusal. Other incomplete answers leave the store alone.
            resetAuthentication();
            report(false, APIError::unauthorized());
        } else {
            report(false, APIError::unwrapping());
        }
    };
    try {
        auto builder = Endpoint::oAuth2(config).postRequest<JSONObject>();
        addClientCredentials(*builder, config, parameters);
        builder->addAccessTokenScope(AccessTokenScope::userSpace())
            .addParameters(parameters)
            .addCompletion(afterProviderTokens);
        builder->build()->perform();
    } catch (const APIError& error) {
        afterProviderTokens(std::unexpected(error));
    }
}

// Revokes the refresh token at the provider and ends the local sign-in whatever the provider
// replies.
void KorvanaExternalIDMAuthenticationManager::revokeAuthentication(VoidCompletion completion)
{
    auto done = [completion](common::Result<void, APIError> result) {
        if (completion) {
            completion(std::move(result));
        }
    };
    Config config = KorvanaManager::shared().externalIDMConfig();
    auto refresh = refreshToken();
    // With no configuration, store or refresh token there is nothing to send to the provider, so
    // clearing the local state is the whole task and counts as success.
    if (!config || !tokenPersistenceDelegate() || !refresh) {
        resetAuthentication();
        done({});
        return;
    }
    JSONObject parameters = {{"token", *refresh}, {"type", "refresh"}};
    // The local state is cleared before the result is looked at, so the user is signed out even
    // when the provider cannot be reached. The caller still receives the error.
    auto onCompletion = [this, done](common::Result<EmptyResult, APIError> result) {
        resetAuthentication();
        if (result) {
            done({});
        } else {
            done(std::unexpected(result.error()));
        }
    };
    try {
        auto builder = Endpoint::revokeRefreshToken(config).postRequest<EmptyResult>();
        // The revocation goes to the provider's host, as it was the provider that issued this
        // token.
        builder->addApiHostType(APIHostType::externalIDM);
        addClientCredentials(*builder, config, parameters);
        builder->addAccessTokenScope(AccessTokenScope::userSpace()).addParameters(parameters).addCompletion(onCompletion);
        builder->build()->perform();
    } catch (const APIError& error) {
        onCompletion(std::unexpected(error));
    }
}

void KorvanaExternalIDMAuthenticationManager::resetAuthentication()
{
    // A failed deletion is logged and does not stop the cookies from being removed.
    if (auto delegate = tokenPersistenceDelegate(); delegate && !delegate->deleteAll()) {
        Log::Channel::API::authorization().error("Not every stored token could be deleted");
    }
    // Our HTTP client keeps no response cache, so only the cookies remain:
    // the provider's and the service's sessions end with the sign-in.
    platform::HttpCookieStorage::shared()->removeAllCookies();
}

void KorvanaExternalIDMAuthenticationManager::validateAuthentication(BoolCompletion completion)
{
    KorvanaTokenUtils::validateAuthentication(accessToken(), AccessTokenScope::userSpace(), std::move(completion));
}

// Replaces the four tokens of a sign-in with given ones, without any request. Inside this method
// accessToken is the parameter and hides the method of the same name.
void KorvanaExternalIDMAuthenticationManager::resetAuthenticationWithTokens(const std::string& externalAccessToken,
                                                                            const std::string& externalId,
                                                                            const std::string& externalRefreshToken,
                                                                            const std::string& accessToken)
{
    if (auto delegate = tokenPersistenceDelegate()) {
        (void)delegate->write(externalAccessToken, TokenType::externalIdmAccess);
        (void)delegate->write(externalId, TokenType::externalIdmTokenId);
        (void)delegate->write(externalRefreshToken, TokenType::externalIdmRefresh);
        (void)delegate->write(accessToken, TokenType::korvanaAccess);
    }
}

} // namespace korvana::api
