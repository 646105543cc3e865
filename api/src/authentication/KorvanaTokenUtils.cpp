/*
 * Asks the service's token-info endpoint whether an access token is still accepted, and refreshes
 * the authentication when it is not. In isAccessTokenValid, false stands for a missing or unknown
 * token, while an APIError means the question could not be settled. validateAuthentication fetches
 * the shared configuration, runs that check and passes its own completion on to the refresh when
 * one is needed.
 */
#include <KorvanaAPI/EndpointRequests.h>
#include <KorvanaAPI/KorvanaAuthenticationManageable.h>
#include <KorvanaAPI/KorvanaManager.h>
#include <KorvanaAPI/KorvanaTokenUtils.h>

namespace korvana::api {

void KorvanaTokenUtils::isAccessTokenValid(std::optional<std::string> accessToken,
                                           std::shared_ptr<const KorvanaAuthenticationConfigurable> apiConfig,
                                           AccessTokenScope accessTokenScope, Completion completion)
{
    if (!accessToken) {
        completion(false);
        return;
    }
    auto judge = [completion](common::Result<JSONObject, APIError> result) {
        if (result) {
            completion(true);
            return;
        }
        const auto& error = result.error();
        // Just this pair of kind and text is a verdict on the token; a badRequest with other
        // wording is reported as an error.
        if (error.kind() == APIError::Kind::badRequest && error.text() == std::optional<std::string>("unknown access token")) {
            completion(false);
            return;
        }
        completion(std::unexpected(error));
    };
    try {
        auto builder = Endpoint::tokenInfo(std::move(apiConfig)).postRequest<JSONObject>();
        builder->addAccessTokenScope(std::move(accessTokenScope))
            .addParameters({{"access_token", *accessToken}})
            .addCompletion(judge);
        builder->build()->perform();
    } catch (const APIError& error) {
        // An APIError thrown while the request is built or started takes the same path as a failed
        // response, so the caller hears of it through the completion.
        judge(std::unexpected(error));
    }
}

void KorvanaTokenUtils::validateAuthentication(std::optional<std::string> accessToken,
                                               AccessTokenScope accessTokenScope, Completion completion)
{
    auto config = KorvanaManager::shared().korvanaConfig();
    if (!config) {
        completion(false);
        return;
    }
    isAccessTokenValid(std::move(accessToken), config, std::move(accessTokenScope),
                       [completion](common::Result<bool, APIError> result) {
                           // True and errors are final here. Only a clear false leads to a
                           // refresh, so a failed check does not start one.
                           if (!result || *result) {
                               completion(std::move(result));
                               return;
                           }
                           KorvanaAuthenticationManageable::active().refreshAuthentication(completion);
                       });
}

} // namespace korvana::api
