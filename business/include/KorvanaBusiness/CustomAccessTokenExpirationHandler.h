#pragma once

#include <KorvanaBusiness/BusinessError.h>
#include <KorvanaBusiness/ExternalShareAccessToken.h>

#include <KorvanaAPI/APIError.h>
#include <KorvanaCommon/Result.h>

#include <functional>
#include <optional>
#include <string>

namespace korvana::business {

/// Decides, after a request made with a share link's token, whether the
/// outcome stands or a fresh token was obtained and the request is to be sent
/// again. Holds nothing between calls.
struct CustomAccessTokenExpirationHandler {
    CustomAccessTokenExpirationHandler() = delete;

    /// `error`: the request's error, none for a success; `sentToken`: the
    /// token text the request went out with. Exactly one of the two closures
    /// runs, once: `tokenNotRefreshed` with success (no error) or with the
    /// failure to deliver, or `retry` once a fresh token is in the scope's
    /// token object. Concurrent expiries of one token share one renewal.
    static void check(const std::optional<api::APIError>& error, const BusinessTokenScope& scope,
                      const std::string& sentToken,
                      std::function<void(common::Result<void, BusinessError>)> tokenNotRefreshed,
                      std::function<void()> retry);
};

} // namespace korvana::business
