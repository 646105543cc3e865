#pragma once

#include <KorvanaPlatform/HttpError.h>

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>

namespace korvana::platform::detail {

struct UrlDeleter {
    void operator()(CURLU* url) const noexcept;
};
using ParsedUrl = std::unique_ptr<CURLU, UrlDeleter>;

/// What a URL may be sent to.
struct UrlCheck {
    /// Set when the URL must not be sent.
    std::optional<HttpError> refusal;
    /// The host is a loopback address (127.0.0.0/8, ::1, "localhost").
    bool loopback = false;
    /// "scheme://host:port" in lower case, the port always given: the
    /// requests that share connections share this.
    std::string origin;
    /// An accepted URL that names its "http" or "https" scheme before "//",
    /// parsed as libcurl parses a transfer's URL text (with the same flags):
    /// a transfer hands libcurl this instead of the text, which is then not
    /// parsed a second time. None for other accepted URLs.
    ParsedUrl parsed;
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
