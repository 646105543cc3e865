#pragma once

// What `WebSocket` and its connections share: the events a connection reports,
// the write completions it owes, its settings and its interface. One connection
// (name lookup, TCP, TLS, WebSocket handshake, reading, writing, closing, all
// on the socket's I/O thread) is in WebSocketConnection.cpp, the only source
// that compiles Beast's WebSocket code; nothing here includes Boost.

#include <KorvanaPlatform/WebSocket.h>
#include <KorvanaPlatform/LogChannel.h>
#include <KorvanaPlatform/Logger.h>

#include "websocket/WebSocketTesting.h"
#include "websocket/WebSocketURL.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace boost::asio {
class io_context;
namespace ssl {
class context;
}
} // namespace boost::asio

namespace korvana::platform::detail {

using Kind = WebSocketError::Kind;


struct ConnectedEvent {
    WebSocketHeaders headers;
    int nativeHandle = -1;
};
struct TextEvent {
    std::string text;
};
struct DataEvent {
    std::vector<std::uint8_t> data;
};
struct ClosedEvent {
    std::optional<WebSocketError> error;
};

struct WebSocketEvent {
    std::variant<ConnectedEvent, TextEvent, DataEvent, ClosedEvent> value;
};

inline LogChannel& webSocketLog()
{
    static const std::shared_ptr<LogChannel> channel = Logger::channel("WebSocket", LogVerbosity::warnings);
    return *channel;
}

inline WebSocketError makeError(Kind kind, std::string message)
{
    WebSocketError error;
    error.kind = kind;
    error.message = std::move(message);
    return error;
}

/// Where a connection sends what happens to it: the callback queue, tagged with
/// the connection's generation so that the socket can drop the events of a
/// retired connection.
struct EventSink {
    std::weak_ptr<WebSocket> owner;
    std::shared_ptr<DispatchQueue> queue;
    std::uint64_t generation = 0;
    std::shared_ptr<std::atomic<std::uint64_t>> postedCount;

    void post(WebSocketEvent event) const
    {
        queue->async([owner = owner, generation = generation, event = std::move(event)] {
            if (auto socket = owner.lock()) {
                WebSocketAccess::deliver(*socket, generation, event);
            }
        });
        postedCount->fetch_add(1);
    }
};

/// A write's completion, called exactly once on the callback queue: by
/// `complete`, or with `cancelled` when it is dropped unanswered (its
/// connection or the whole socket went away first). The caller's closure is
/// only ever run or destroyed on the callback queue.
class CompletionGuard {
public:
    CompletionGuard(WebSocket::WriteCompletion completion, std::shared_ptr<DispatchQueue> queue)
        : completion_(std::move(completion))
        , queue_(std::move(queue))
    {
    }
    CompletionGuard(CompletionGuard&& other) noexcept
        : completion_(std::exchange(other.completion_, nullptr))
        , queue_(std::move(other.queue_))
    {
    }
    CompletionGuard& operator=(CompletionGuard&&) = delete;
    CompletionGuard(const CompletionGuard&) = delete;
    CompletionGuard& operator=(const CompletionGuard&) = delete;
    ~CompletionGuard()
    {
        if (completion_) {
            complete(makeError(Kind::cancelled, "The connection was closed before the message was sent"));
        }
    }

    void complete(std::optional<WebSocketError> error)
    {
        if (!completion_) {
            return;
        }
        queue_->async([completion = std::exchange(completion_, nullptr), error = std::move(error)] {
            completion(error);
        });
    }

private:
    WebSocket::WriteCompletion completion_;
    std::shared_ptr<DispatchQueue> queue_;
};

struct PendingWrite {
    std::string text;
    CompletionGuard completion;
};

/// What one connection needs from the request, fixed when it starts.
struct ConnectionSettings {
    WebSocketURL url;
    WebSocketHeaders headers;
    std::vector<std::string> subProtocols;
    std::chrono::milliseconds timeout{};
    std::size_t maximumMessageSize = WebSocket::defaultMaximumMessageSize;
};

/// One connection attempt and, once open, the connection. Every member
/// function runs on the socket's I/O thread.
class ConnectionBase {
public:
    virtual ~ConnectionBase() = default;
    virtual void start() = 0;
    virtual void write(PendingWrite write) = 0;
    /// Closes with a close frame; the end is reported (without error) once the
    /// server answered or `forceTimeout` passed (with zero: once the frame is
    /// out, at most a second later).
    virtual void close(std::chrono::milliseconds forceTimeout, std::uint16_t closeCode) = 0;
    /// Drops the connection at once and reports nothing (it was retired).
    virtual void abort() = 0;
};

/// A connection to `settings.url`: over TLS with `tls` for "wss", plain with a
/// null `tls` for "ws". It runs on `io`'s thread and reports to `sink`.
std::shared_ptr<ConnectionBase> makeConnection(boost::asio::io_context& io, EventSink sink,
                                               ConnectionSettings settings,
                                               std::shared_ptr<boost::asio::ssl::context> tls);

/// Where a "wss" connection gets its TLS context, or why it has none.
using TlsContextSource = std::function<std::expected<std::shared_ptr<boost::asio::ssl::context>, std::string>()>;

/// A "wss" connection whose TLS context comes from `tls` when it starts, on
/// `io`'s thread. Without one, its end is reported as an invalid request and
/// nothing is sent.
std::shared_ptr<ConnectionBase> makeConnectionTrustedAtStart(boost::asio::io_context& io, EventSink sink,
                                                             ConnectionSettings settings, TlsContextSource tls);

} // namespace korvana::platform::detail
