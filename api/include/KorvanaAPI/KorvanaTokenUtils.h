#pragma once

#include <KorvanaAPI/APIError.h>
#include <KorvanaAPI/AccessTokenScope.h>
#include <KorvanaAPI/KorvanaAuthenticationConfigurable.h>

#include <KorvanaCommon/Result.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace korvana::api {

/// Asks the service whether an access token is still valid.
class KorvanaTokenUtils {
public:
    using Completion = std::function<void(common::Result<bool, APIError>)>;

    /// Posts the token to the configuration's token-information end point.
    /// False without a token (nothing is sent) and for the service's
    /// "unknown access token" answer; any other failure is passed on.
    static void isAccessTokenValid(std::optional<std::string> accessToken,
                                   std::shared_ptr<const KorvanaAuthenticationConfigurable> apiConfig,
                                   AccessTokenScope accessTokenScope, Completion completion);

    /// Checks the token with the facade's configuration and, when it is not
    /// valid, renews it through the active flow (not joining the refresher's
    /// rounds). False without a configuration.
    static void validateAuthentication(std::optional<std::string> accessToken, AccessTokenScope accessTokenScope,
                                       Completion completion);
};

} // namespace korvana::api
