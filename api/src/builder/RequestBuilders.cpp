/*
 * Assembles the data of a request from endpoint, method, headers, parameters and token scope.
 * makeRequestData is the entry point and leaves the authorization header to the constructor of
 * KorvanaRequestDataDetails.
 */
#include <KorvanaAPI/RequestBuilders.h>

namespace korvana::api {

HeaderFields operator+(HeaderFields left, const HeaderFields& right)
{
    for (const auto& [key, value] : right) {
        // The right side wins for a shared key: {A: 1, B: 2} + {B: 3} gives {A: 1, B: 3}.
        left[key] = value;
    }
    return left;
}

KorvanaRequestDataDetails::KorvanaRequestDataDetails(APIHostType hostType, const Endpoint& endpoint,
                                                     HeaderFields fields, std::optional<Parameters> params,
                                                     AccessTokenScope scope, std::optional<double> timeout)
    : headerFields(std::move(fields))
    , parameters(std::move(params))
    , accessTokenScope(std::move(scope))
    , apiHostType(hostType)
    , timeoutInterval(timeout)
{
    // The token-info call carries the token being checked as a parameter.
    if (endpoint.value() == Endpoint::Case::tokenInfo) {
        return;
    }
    // Reads the member, since the parameter has been moved from. A bearer token replaces an
    // Authorization entry given by the caller; without one that entry stays.
    if (auto bearer = accessTokenScope.bearerAccessToken()) {
        headerFields["Authorization"] = std::move(*bearer);
    }
}

namespace detail {

KorvanaRequestData makeRequestData(APIHostType hostType, const Endpoint& endpoint, HTTPMethod method,
                                   const HeaderFields& headerFields, const std::optional<Parameters>& parameters,
                                   const AccessTokenScope& scope, std::optional<double> timeoutInterval,
                                   const std::optional<BasicAuthentication>& authentication)
{
    return KorvanaRequestData{
        endpoint, authentication, method,
        KorvanaRequestDataDetails(hostType, endpoint, headerFields, parameters, scope, timeoutInterval)};
}

} // namespace detail

} // namespace korvana::api
