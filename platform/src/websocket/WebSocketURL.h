#pragma once

#include <KorvanaPlatform/WebSocketRequest.h>

#include <cstdint>
#include <optional>
#include <vector>
#include <expected>
#include <string>
#include <string_view>

namespace korvana::platform::detail {

/// The parts of a "ws"/"wss" URL that a connection needs.
struct WebSocketURL {
    bool secure = true;
    /// Without brackets for IPv6 literals.
    std::string host;
    std::uint16_t port = 443;
    /// Path and query, at least "/".
    std::string target;
    /// The "Host" header value: the host (bracketed for IPv6) and the port
    /// when it is not the scheme's default.
    std::string hostHeader() const;
    bool hostIsIPAddress() const;

    bool operator==(const WebSocketURL&) const = default;
};

/// True for "localhost", 127.0.0.0/8 and ::1.
bool isLoopbackHost(std::string_view host);

/// Parses a WebSocket URL. Refuses other schemes, user information, a missing
/// or malformed host or port, and plain "ws" to a host that is not loopback.
/// The error text names the problem but never repeats the URL (it may carry
/// secrets in its query).
std::expected<WebSocketURL, std::string> parseWebSocketURL(std::string_view url);

/// Why the header fields or sub-protocols cannot be sent (an empty or malformed
/// name, a value with a line break or NUL), or nothing when they can. Never
/// repeats a value.
std::optional<std::string> invalidHeaderFields(const WebSocketHeaders& headers,
                                               const std::vector<std::string>& subProtocols);

} // namespace korvana::platform::detail
