/*
 * Turns a WebSocket error into one line of text for logs or messages: the name of the kind comes
 * first, then whichever details the error carries.
 */
#include <KorvanaPlatform/WebSocketError.h>

#include <fmt/format.h>

namespace korvana::platform {

std::string_view toString(WebSocketError::Kind kind)
{
    switch (kind) {
    case WebSocketError::Kind::upgradeFailed: return "upgradeFailed";
    case WebSocketError::Kind::tlsFailed: return "tlsFailed";
    case WebSocketError::Kind::timedOut: return "timedOut";
    case WebSocketError::Kind::connectionRefused: return "connectionRefused";
    case WebSocketError::Kind::hostNotFound: return "hostNotFound";
    case WebSocketError::Kind::connectionLost: return "connectionLost";
    case WebSocketError::Kind::closedByPeer: return "closedByPeer";
    case WebSocketError::Kind::protocolError: return "protocolError";
    case WebSocketError::Kind::messageTooBig: return "messageTooBig";
    case WebSocketError::Kind::notConnected: return "notConnected";
    case WebSocketError::Kind::invalidRequest: return "invalidRequest";
    case WebSocketError::Kind::cancelled: return "cancelled";
    case WebSocketError::Kind::other: return "other";
    }
    // Reached only when the kind holds a number outside the enumerators. The switch has no
    // default, so compilers can warn when a new kind is left out.
    return "other";
}

// The parts come in a fixed order: kind, HTTP status, close code, message. For closedByPeer with
// code 1001, reason "bye" and message "x" the result is "closedByPeer (close code 1001: bye): x".
// A close reason without a close code is not shown.
std::string WebSocketError::description() const
{
    std::string result(toString(kind));
    if (httpStatus) {
        result += fmt::format(" (HTTP {})", *httpStatus);
    }
    if (closeCode) {
        result += closeReason.empty() ? fmt::format(" (close code {})", *closeCode)
                                      : fmt::format(" (close code {}: {})", *closeCode, closeReason);
    }
    if (!message.empty()) {
        result += ": " + message;
    }
    return result;
}

} // namespace korvana::platform
