#pragma once

#include <KorvanaSync/remote/RemoteChangesListenerError.h>
#include <KorvanaSync/remote/SyncAPIError.h>
#include <KorvanaSync/remote/WebSocketServerError.h>

#include <KorvanaPlatform/WebSocketError.h>

#include <string>
#include <variant>

namespace korvana::sync {

/// Any error that travels along the change channel: the channel's own, one the
/// server signalled, one of the WebSocket client (a refused handshake, a lost
/// connection) or one of the host's communicator.
class WebSocketChannelError {
public:
    using Value = std::variant<RemoteChangesListenerError, WebSocketServerError, platform::WebSocketError, SyncAPIError>;

    // Implicit on purpose: every layer's error is a channel error.
    WebSocketChannelError(RemoteChangesListenerError error) // NOLINT(google-explicit-constructor)
        : value_(std::move(error))
    {
    }
    WebSocketChannelError(WebSocketServerError error) // NOLINT(google-explicit-constructor)
        : value_(std::move(error))
    {
    }
    WebSocketChannelError(platform::WebSocketError error) // NOLINT(google-explicit-constructor)
        : value_(std::move(error))
    {
    }
    WebSocketChannelError(SyncAPIError error) // NOLINT(google-explicit-constructor)
        : value_(std::move(error))
    {
    }

    const Value& value() const noexcept { return value_; }
    template <class T>
    const T* as() const noexcept
    {
        return std::get_if<T>(&value_);
    }

    /// True for every server error and for the channel errors whose own rule
    /// says so; false for anything else.
    bool shouldResetConnection() const noexcept;
    /// True only for a handshake the server refused with HTTP status 403.
    bool shouldRefreshAccessToken() const noexcept;
    /// True for the communicator's `offline`.
    bool isOffline() const noexcept;

    std::string description() const;

private:
    Value value_;
};

} // namespace korvana::sync
