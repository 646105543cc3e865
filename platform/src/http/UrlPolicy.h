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
};

/// Accepts absolute "https" URLs, and "http" URLs whose host is loopback.
UrlCheck checkUrl(const std::string& url);

bool isLoopbackHost(std::string host);

} // namespace korvana::platform::detail
