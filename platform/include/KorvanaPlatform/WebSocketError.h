#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvana::platform {

/// Why a `WebSocket` connection could not be opened or ended, or why a write
/// failed.
struct WebSocketError {
    enum class Kind {
        /// The server answered the opening handshake with an HTTP status other
        /// than 101 (`httpStatus`; 403 means the bearer token was refused).
        upgradeFailed,
        /// TLS failed: the certificate did not verify (chain or host name) or
        /// the TLS handshake broke down.
        tlsFailed,
        /// The opening took longer than the request's time-out, or the kernel
        /// gave up on the connection.
        timedOut,
        connectionRefused,
        hostNotFound,
        /// The connection ended without a close frame (reset, end of stream).
        connectionLost,
        /// The server closed the connection with a close frame (`closeCode`,
        /// `closeReason`).
        closedByPeer,
        /// The server broke the WebSocket protocol (bad frame, bad handshake
        /// answer, text that is not UTF-8, a sub-protocol not offered).
        protocolError,
        /// A received message was larger than the socket's limit.
        messageTooBig,
        /// A write while the socket is not connected.
        notConnected,
        /// The request cannot be used (bad URL, plain "ws" to a remote host,
        /// unreadable CA file).
        invalidRequest,
        /// The operation was abandoned because the connection was closed or
        /// replaced.
        cancelled,
        other,
    };

    Kind kind = Kind::other;
    std::string message;
    /// The handshake's HTTP status for `upgradeFailed`.
    std::optional<int> httpStatus;
    /// The close frame's code for `closedByPeer`.
    std::optional<std::uint16_t> closeCode;
    std::string closeReason;

    /// "upgradeFailed (HTTP 403): ..." and the like, for logs.
    std::string description() const;

    bool operator==(const WebSocketError&) const = default;
};

std::string_view toString(WebSocketError::Kind kind);

} // namespace korvana::platform
