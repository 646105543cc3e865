#pragma once

#include <KorvanaSync/remote/WebSocketServerError.h>

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace korvana::sync {

/// The kinds of message the server sends; the raw values are the "name" texts.
enum class WebSocketServerMessageType { subresult, doorbell, event, genericError, noverflow, unsubresult };

/// "subresult", "doorbell", "event", "generic_error", "noverflow", "unsubresult".
std::string_view rawValue(WebSocketServerMessageType type) noexcept;
std::optional<WebSocketServerMessageType> webSocketServerMessageTypeFromRawValue(std::string_view raw) noexcept;

/// The top-level keys of every message: "name" and "args".
enum class WebSocketMessageKey { name, args };
std::string_view rawValue(WebSocketMessageKey key) noexcept;

/// A decoded server message. Each record belongs to exactly one of the three
/// families below.
struct WebSocketServerMessageProtocol {
    virtual ~WebSocketServerMessageProtocol() = default;
    virtual WebSocketServerMessageType type() const = 0;
    /// The record for logs and error texts.
    virtual std::string description() const = 0;
    /// The message in its wire form (the client never sends these; tests and
    /// the emulator do).
    virtual nlohmann::json toJSON() const = 0;
};

/// The answer to a client request, matched with it by `identifier()`.
struct WebSocketServerMessageResponse : WebSocketServerMessageProtocol {
    virtual std::string identifier() const = 0;
};

/// An error signalled by the server.
struct WebSocketServerMessageError : WebSocketServerMessageProtocol {
    virtual WebSocketServerError error() const = 0;
};

/// A notification (doorbell or event).
struct WebSocketServerMessageNotification : WebSocketServerMessageProtocol {};

} // namespace korvana::sync
