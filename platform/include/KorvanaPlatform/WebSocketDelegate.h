#pragma once

#include <KorvanaPlatform/WebSocketError.h>
#include <KorvanaPlatform/WebSocketRequest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvana::platform {

class WebSocket;

/// Receives what happens on a `WebSocket`, on the socket's callback queue (the
/// main queue unless another was given), one call at a time and in order.
///
/// Per `connect()`: at most one `websocketDidConnect`, then any number of
/// messages, then exactly one `websocketDidDisconnect` (also when the opening
/// fails, then without a connect before it) unless a later `connect()` or the
/// socket's destruction replaced the connection first.
class WebSocketDelegate {
public:
    virtual ~WebSocketDelegate() = default;

    /// The opening handshake succeeded; `headers` are the server's answer.
    virtual void websocketDidConnect(WebSocket& socket, const WebSocketHeaders& headers) = 0;

    /// The connection ended or could not be opened. No error: it was closed by
    /// `disconnect()`.
    virtual void websocketDidDisconnect(WebSocket& socket, const std::optional<WebSocketError>& error) = 0;

    /// A text message (valid UTF-8).
    virtual void websocketDidReceiveMessage(WebSocket& socket, const std::string& text) = 0;

    /// A binary message.
    virtual void websocketDidReceiveData(WebSocket& socket, const std::vector<std::uint8_t>& data) = 0;
};

} // namespace korvana::platform
