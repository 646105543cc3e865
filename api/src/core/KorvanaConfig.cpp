/*
 * Builds the query parameters of a sign-in request and the full authentication URL that carries
 * them, and holds the client's identity and end points as one configuration. The parameters are
 * collected once in a JSON object. The URL is then grown from the authorize end point's address in
 * a fixed order: client id, parameters, fragment. A step that yields nothing leaves the URL as it
 * stood.
 */
#include <KorvanaAPI/KorvanaConfig.h>
#include <KorvanaAPI/URLEncoding.h>

namespace korvana::api {

KorvanaAuthenticationURLParams::KorvanaAuthenticationURLParams(std::string responseType, std::string scope,
                                                               std::optional<std::string> redirectURIString,
                                                               std::optional<std::string> claims,
                                                               std::optional<JSONObject> additionalParams)
{
    params_["response_type"] = std::move(responseType);
    params_["scope"] = std::move(scope);
    if (redirectURIString) {
        params_["redirect_uri"] = std::move(*redirectURIString);
    }
    if (claims) {
        params_["claims"] = std::move(*claims);
    }
    // Copied last, so an additional entry replaces a value set above under the same key, "scope"
    // for instance. A JSON value that is not an object is ignored.
    if (additionalParams && additionalParams->is_object()) {
        for (const auto& [key, value] : additionalParams->items()) {
            params_[key] = value;
        }
    }
}

std::optional<std::string> KorvanaAuthenticationURLParams::redirectURIString() const
{
    auto found = params_.find("redirect_uri");
    // An additional parameter may have put a number or null under this key; the type check keeps
    // get from throwing on it.
    if (found == params_.end() || !found->is_string()) {
        return std::nullopt;
    }
    return found->get<std::string>();
}

std::optional<std::string> KorvanaAuthenticationConfigurable::accessCodeParameterName() const
{
    auto endPoint = authorizeEndPoint();
    if (!endPoint || !endPoint->urlParams()) {
        return std::nullopt;
    }
    return endPoint->urlParams()->redirectURIString();
}

std::optional<std::string> KorvanaAuthenticationConfigurable::authenticationURL() const
{
    auto endPoint = authorizeEndPoint();
    if (!endPoint) {
        return std::nullopt;
    }
    std::string url = endPoint->endPointAbsoluteURL();
    if (auto withClient = addParameters(url, JSONObject{{"client_id", clientId()}})) {
        url = *withClient;
    }
    if (auto params = endPoint->urlParams()) {
        if (auto withParams = addParameters(url, params->params())) {
            url = *withParams;
        }
    }
    if (auto fragment = endPoint->urlFragment()) {
        if (auto withFragment = addFragment(url, *fragment)) {
            url = *withFragment;
        }
    }
    return url;
}

KorvanaConfig::KorvanaConfig(std::string clientId, std::optional<std::string> clientSecret,
                             std::optional<KorvanaBackgroundSessionConfiguration> backgroundSessionConfiguration,
                             std::string apiBaseURL, EndPoint authorizeEndPoint, EndPoint tokenEndPoint,
                             EndPoint tokenInfoEndPoint, EndPoint revokeEndPoint)
    : apiBaseURL_(std::move(apiBaseURL))
    , backgroundSessionConfiguration_(std::move(backgroundSessionConfiguration))
    , clientId_(std::move(clientId))
    , clientSecret_(std::move(clientSecret))
    , authorizeEndPoint_(std::move(authorizeEndPoint))
    , tokenEndPoint_(std::move(tokenEndPoint))
    , tokenInfoEndPoint_(std::move(tokenInfoEndPoint))
    , revokeEndPoint_(std::move(revokeEndPoint))
{
}

} // namespace korvana::api
