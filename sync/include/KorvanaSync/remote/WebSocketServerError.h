#pragma once

#include <cstdint>
#include <string>

namespace korvana::sync {

/// An error the server signals on the change channel.
class WebSocketServerError {
public:
    enum class Kind { genericError, noverflow };

    static WebSocketServerError genericError(std::int64_t code) { return {Kind::genericError, code}; }
    static WebSocketServerError noverflow() { return {Kind::noverflow, 0}; }

    Kind kind() const noexcept { return kind_; }
    /// The code of `genericError`.
    std::int64_t code() const noexcept { return code_; }

    /// "generic_error for code <code>" or "noverflow".
    std::string description() const;

    /// Every server error calls for a new connection.
    static constexpr bool shouldResetConnection() noexcept { return true; }

    friend bool operator==(const WebSocketServerError&, const WebSocketServerError&) = default;

private:
    WebSocketServerError(Kind kind, std::int64_t code)
        : kind_(kind)
        , code_(code)
    {
    }

    Kind kind_;
    std::int64_t code_;
};

} // namespace korvana::sync
