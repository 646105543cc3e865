#pragma once

#include <KorvanaPlatform/HttpError.h>

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvana::platform::detail {

struct UrlDeleter {
    void operator()(CURLU* url) const noexcept;
};
using ParsedUrl = std::unique_ptr<CURLU, UrlDeleter>;

/// The flags libcurl parses a transfer's URL text with (it adds others only
/// for options the engine never sets: a path taken as it is, user names
/// refused in URLs).
inline constexpr unsigned int transferParseFlags = CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME;

/// Whether `url` starts with "http://" or "https://", in any case. For such a
/// text the scheme is found without guessing and is one libcurl supports, so
/// `transferParseFlags` parse it as no flags do.
bool namesHttpScheme(std::string_view url) noexcept;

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
