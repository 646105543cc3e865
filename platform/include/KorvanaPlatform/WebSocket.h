#pragma once

#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/WebSocketDelegate.h>
#include <KorvanaPlatform/WebSocketError.h>
#include <KorvanaPlatform/WebSocketRequest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace korvana::platform {

namespace detail {
struct WebSocketAccess;
}

/// A WebSocket client over TLS (plain TCP only to loopback hosts).
///
/// Each socket has an I/O thread of its own; the delegate's callbacks and the
/// write completions run on the callback queue given at creation. Every
/// `connect()` starts a new connection and retires the previous one: callbacks
/// of a retired connection are dropped, so a late "disconnected" of an old
/// connection can never reach the delegate after a reconnect.
///
/// The TCP socket of every connection has keep-alive on (first probe after
/// 10 s idle, then every 2 s, 4 probes), a 5 s `TCP_USER_TIMEOUT` (unacknowledged
/// data for that long drops the connection) and Nagle's algorithm off. The peer's
/// certificate is always verified, host name included.
///
/// Meant to be driven from the callback queue; the calls are thread-safe
/// nevertheless. Held as `std::shared_ptr`.
class WebSocket : public std::enable_shared_from_this<WebSocket> {
    struct PrivateTag {};

public:
    using WriteCompletion = std::function<void(const std::optional<WebSocketError>& error)>;

    /// Received messages larger than this end the connection with `messageTooBig`.
    static constexpr std::size_t defaultMaximumMessageSize = 16 * 1024 * 1024;
    /// The close code of a normal closure.
    static constexpr std::uint16_t normalClosure = 1000;

    static std::shared_ptr<WebSocket> create(WebSocketRequest request,
                                             std::shared_ptr<DispatchQueue> callbackQueue = DispatchQueue::main());

    WebSocket(PrivateTag, WebSocketRequest request, std::shared_ptr<DispatchQueue> callbackQueue);
    WebSocket(const WebSocket&) = delete;
    WebSocket& operator=(const WebSocket&) = delete;
    /// Drops the connection at once (no close frame, no more callbacks) and
    /// joins the I/O thread.
    ~WebSocket();

    void setDelegate(std::weak_ptr<WebSocketDelegate> delegate);

    /// The request the next `connect()` uses.
    WebSocketRequest request() const;
    void setRequest(WebSocketRequest request);

    void setMaximumMessageSize(std::size_t bytes);

    /// Opens a new connection with the current request, retiring any previous
    /// one without a callback for it.
    void connect();

    /// Closes the connection with a close frame carrying `closeCode`. The
    /// delegate hears `websocketDidDisconnect` without error: at once (on the
    /// callback queue) when `forceTimeout` is zero, else once the server
    /// answered the close or `forceTimeout` passed. Nothing when there is no
    /// open or opening connection.
    void disconnect(std::chrono::milliseconds forceTimeout = std::chrono::milliseconds::zero(),
                    std::uint16_t closeCode = normalClosure);

    /// Sends a text message. `completion` runs once on the callback queue: no
    /// error when the message was handed to the TCP socket, `notConnected` when
    /// there is no open connection, `cancelled` when the connection closed first.
    void write(std::string text, WriteCompletion completion = {});

    /// True between `websocketDidConnect` and the end of that connection
    /// (`disconnect()` or `websocketDidDisconnect`).
    bool isConnected() const;

private:
    friend struct detail::WebSocketAccess;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace korvana::platform
