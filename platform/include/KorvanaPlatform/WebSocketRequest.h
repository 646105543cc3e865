#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvana::platform {

/// HTTP header fields in the order they are sent (or were received).
using WebSocketHeaders = std::vector<std::pair<std::string, std::string>>;

/// What a `WebSocket` connects to and how: the URL, the extra request headers of
/// the opening handshake and the sub-protocols it offers.
///
/// The URL is "wss://host[:port]/path[?query]"; plain "ws://" is accepted only
/// for loopback hosts (127.0.0.0/8, ::1, "localhost"), so that nothing leaves
/// the machine without TLS. The headers may hold secrets (the bearer
/// "Authorization"): they are never logged.
struct WebSocketRequest {
    std::string url;
    /// Sent in this order after the fields the handshake itself needs. A field
    /// given here replaces the handshake's own field of that name.
    WebSocketHeaders headers;
    /// Offered in "Sec-WebSocket-Protocol", in this order (one entry in practice).
    std::vector<std::string> subProtocols;
    /// Budget for the whole opening: name lookup, TCP connect, TLS and the
    /// WebSocket handshake.
    std::chrono::milliseconds timeout{10000};
    /// A PEM file of further trusted certificates, next to the system's ones.
    std::optional<std::filesystem::path> caFile;

    /// The value of the first header named `field` (names compare without case).
    std::optional<std::string> value(std::string_view field) const;

    /// Replaces the value of the header named `field` (names compare without
    /// case; later duplicates are removed), appends it when absent, or removes
    /// it when `value` is empty.
    void setValue(std::optional<std::string> value, std::string_view field);

    bool operator==(const WebSocketRequest&) const = default;
};

} // namespace korvana::platform
