#pragma once

#include <KorvanaAPI/APIError.h>
#include <KorvanaAPI/KorvanaAuthenticationConfigurable.h>

#include <KorvanaCommon/Result.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace korvana::api {

/// What a request asks after the server refused it as unauthorised: check the
/// scope's token and renew it when needed. The answer is true when the token
/// of the scope is usable now, false when it was not renewed, or an error.
/// Each completion is called exactly once, on any queue.
class KorvanaRequestTokenRefresherProvider {
public:
    using Completion = std::function<void(common::Result<bool, APIError>)>;

    virtual ~KorvanaRequestTokenRefresherProvider() = default;

    virtual void checkAndRefreshUserToken(std::optional<std::string> accessToken,
                                          std::shared_ptr<const KorvanaAuthenticationConfigurable> config,
                                          APIError originalError, Completion completion) = 0;
    virtual void checkAndRefreshBackupToken(std::optional<std::string> accessToken,
                                            std::shared_ptr<const KorvanaAuthenticationConfigurable> config,
                                            APIError originalError, Completion completion) = 0;
};

} // namespace korvana::api
