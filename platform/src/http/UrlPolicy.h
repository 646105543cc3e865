#pragma once

#include <KorvanaPlatform/HttpError.h>

#include <optional>
#include <string>

namespace korvana::platform::detail {

/// What a URL may be sent to.
struct UrlCheck {
    /// Set when the URL must not be sent.
    std::optional<HttpError> refusal;
    /// The host is a loopback address (127.0.0.0/8, ::1, "localhost").
    bool loopback = false;
    /// "scheme://host:port" in lower case, the port always given: the
    /// requests that share connections share this.
    std::string origin;
};

/// Accepts absolute "https" URLs, and "http" URLs whose host is loopback.
UrlCheck checkUrl(const std::string& url);

bool isLoopbackHost(std::string host);

/// Whether a request at `from` may follow a redirect to `location` (the value
/// of a "Location" field, absolute or relative to `from`). The target must be
/// a URL `checkUrl` accepts, and plain HTTP may only go from loopback to
/// loopback: leaving loopback takes https, which is verified. Returns the
/// refusal, or none when the redirect may be followed.
std::optional<HttpError> checkRedirect(const std::string& from, const std::string& location);

} // namespace korvana::platform::detail
