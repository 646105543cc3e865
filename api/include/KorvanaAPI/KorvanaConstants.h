#pragma once

#include <cstddef>
#include <string_view>

namespace korvana::api {

/// Public constants of the REST client.
struct KorvanaConstants {
    /// Every session limits its connections per host to this number.
    static constexpr std::size_t httpMaximumConnectionsPerHostPerSession = 8;

    struct Error {
        static constexpr std::string_view urlField = "requestedURL";
        static constexpr std::string_view errorCode = "errorCode";
    };
};

/// The JSON keys and server texts the response verification reads.
namespace API::ErrorKeys {
inline constexpr std::string_view error = "error";
inline constexpr std::string_view failure = "failure";
inline constexpr std::string_view failed = "failed";
inline constexpr std::string_view code = "code";
inline constexpr std::string_view msg = "msg";
inline constexpr std::string_view errorDescription = "error_description";
inline constexpr std::string_view src = "src";
inline constexpr std::string_view invalidGrant = "invalid_grant";
inline constexpr std::string_view unknownAccessToken = "unknown access token";
inline constexpr std::string_view notAuthorizedForQuessa = "invalid id_token: not authorized for Quessa";
inline constexpr std::string_view noLongerAuthorizedForQuessa = "invalid id_token: no longer authorized for Quessa";
inline constexpr std::string_view sharelinkRequiresPassword = "Unauthorized: Sharelink [^ ]+ requires a password";
inline constexpr std::string_view sharePathTooLong = "Bad Request: invalid share directory path: path is too long";
} // namespace API::ErrorKeys

} // namespace korvana::api
