#include <KorvanaPlatform/WebSocketError.h>

#include <fmt/format.h>

namespace korvana::platform {

std::string_view toString(WebSocketError::Kind kind)
{
    using Kind = WebSocketError::Kind;
    switch (kind) {
    case Kind::upgradeFailed: return "upgradeFailed";
    case Kind::tlsFailed: return "tlsFailed";
    case Kind::timedOut: return "timedOut";
    case Kind::connectionRefused: return "connectionRefused";
    case Kind::hostNotFound: return "hostNotFound";
    case Kind::connectionLost: return "connectionLost";
    case Kind::closedByPeer: return "closedByPeer";
    case Kind::protocolError: return "protocolError";
    case Kind::messageTooBig: return "messageTooBig";
    case Kind::notConnected: return "notConnected";
    case Kind::invalidRequest: return "invalidRequest";
    case Kind::cancelled: return "cancelled";
    case Kind::other: return "other";
    }
    return "other";
}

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
