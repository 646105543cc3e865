#pragma once

#include <KorvanaPlatform/HttpHeaders.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvana::platform {

/// One HTTP request as the caller describes it. Parameter encoding is the
/// caller's: the query belongs in `url`, an encoded form or JSON in `body`.
struct HttpRequest {
    /// A user name and password sent as HTTP Basic authorisation.
    struct Credentials {
        std::string user;
        std::string password;
        bool operator==(const Credentials&) const = default;
    };

    /// The upper-case method name ("GET", "POST", "PUT", "PATCH", ...).
    std::string method = "GET";
    /// An absolute "https" URL; "http" only for loopback hosts.
    std::string url;
    /// Sent after the session's additional headers; a field named here
    /// replaces the session's field of the same name.
    HttpHeaders headers;
    /// The body of a data request; ignored by uploads (their source is the
    /// body) and sent for any method when not empty.
    std::vector<std::uint8_t> body;
    /// Replaces the session's request (idle) time-out for this request.
    std::optional<std::chrono::duration<double>> timeoutInterval;
    /// The inclusive range of status codes that count as success; a response
    /// outside it fails with `HttpError::Kind::unacceptableStatusCode`. None:
    /// every response counts as success.
    std::optional<std::pair<int, int>> acceptableStatusCodes = std::pair{200, 299};
    /// Sent with the first request (not only after a challenge); an
    /// "Authorization" header of the request wins over them.
    std::optional<Credentials> credentials;

    bool operator==(const HttpRequest&) const = default;
};

} // namespace korvana::platform
