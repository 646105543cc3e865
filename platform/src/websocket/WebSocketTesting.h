#pragma once

#include <KorvanaPlatform/WebSocket.h>

#include <cstdint>

namespace korvana::platform::detail {

struct WebSocketEvent;

/// The socket's way in from its I/O thread, and the hooks its tests use to look
/// at what the public interface does not show.
struct WebSocketAccess {
    /// Hands an event of connection `generation` to the delegate, on the callback
    /// queue; events of a retired connection are dropped.
    static void deliver(WebSocket& socket, std::uint64_t generation, const WebSocketEvent& event);

    /// The file descriptor of the open connection's TCP socket (once its
    /// `websocketDidConnect` has been delivered), else -1.
    static int nativeHandle(const WebSocket& socket);
    /// How many events the I/O thread has queued for delivery so far.
    static std::uint64_t postedEventCount(const WebSocket& socket);
    /// How many events were dropped because their connection was retired or
    /// had already reported its end.
    static std::uint64_t droppedEventCount(const WebSocket& socket);
};

} // namespace korvana::platform::detail
