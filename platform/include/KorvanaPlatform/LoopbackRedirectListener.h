#pragma once

#include <KorvanaPlatform/Clock.h>
#include <KorvanaPlatform/DispatchQueue.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace korvana::platform {

namespace detail {
class RedirectListenerCore;
}

/// The end of a browser sign-in that comes back to this program: a small
/// HTTP server on 127.0.0.1 (any free port) whose address is the OAuth2
/// redirect URI.
///
/// A request counts as the redirect only when it is a GET for exactly the
/// redirect path, with the Host of the redirect URI, a well-formed query
/// without repeated names and a "state" equal to the expected one. Such a
/// request ends the sign-in with one of:
/// - "error=access_denied": `AccessDenied` (the user declined);
/// - any other "error": `Error` with its text;
/// - a non-empty "code": `Code`.
/// Anything else is answered with 400, 404 or 405 and changes nothing, so a
/// stray or forged request can neither end nor spoil the sign-in. After the
/// first outcome, requests for the redirect path get an "already handled"
/// page and change nothing.
///
/// The completion is called exactly once per successful `start`, on the
/// given queue: with the redirect's outcome, with `TimedOut` when no outcome
/// came within the time-out, or with `Cancelled` when `stop()` (or the
/// destructor) came first. The listener serves until `stop()`; the owner
/// stops it once it has the outcome.
///
/// The server runs on a thread of its own; the completion never runs on it.
/// All members may be called from any thread, including from the completion.
class LoopbackRedirectListener {
public:
    struct Code {
        std::string value;
        bool operator==(const Code&) const = default;
    };
    struct AccessDenied {
        bool operator==(const AccessDenied&) const = default;
    };
    struct Error {
        /// The "error" value, followed by ": " and the "error_description"
        /// when the redirect has one.
        std::string message;
        bool operator==(const Error&) const = default;
    };
    struct Cancelled {
        bool operator==(const Cancelled&) const = default;
    };
    struct TimedOut {
        bool operator==(const TimedOut&) const = default;
    };
    using Outcome = std::variant<Code, AccessDenied, Error, Cancelled, TimedOut>;
    using Completion = std::function<void(Outcome)>;

    static constexpr std::string_view defaultPath = "/callback";

    struct Options {
        /// Where the completion runs.
        std::shared_ptr<DispatchQueue> completionQueue = DispatchQueue::main();
        /// How long to wait for the redirect; zero or less waits for ever.
        std::chrono::steady_clock::duration timeout = std::chrono::minutes(5);
        /// The clock that measures the time-out.
        std::shared_ptr<Clock> clock = Clock::system();
    };

    LoopbackRedirectListener();
    explicit LoopbackRedirectListener(Options options);
    LoopbackRedirectListener(const LoopbackRedirectListener&) = delete;
    LoopbackRedirectListener& operator=(const LoopbackRedirectListener&) = delete;
    /// Stops the listener (see `stop()`).
    ~LoopbackRedirectListener();

    /// Binds 127.0.0.1 on a free port and starts serving `path` (which must
    /// start with "/" and contain no "?" or "#"). `expectedState` is the
    /// non-empty "state" sent with the authorize request. Returns the port,
    /// or an error (bad arguments, already started, the socket failed), in
    /// which case the completion is never called.
    std::expected<std::uint16_t, std::string> start(std::string expectedState, Completion completion,
                                                    std::string path = std::string(defaultPath));

    /// "http://127.0.0.1:PORT/path" once started; empty before.
    std::string redirectURI() const;

    /// The bound port once started; 0 before.
    std::uint16_t port() const;

    /// Closes the socket and ends the server thread. When no outcome came
    /// yet, the completion is called with `Cancelled`. Calling it again, or
    /// before `start`, does nothing.
    void stop();

private:
    std::shared_ptr<detail::RedirectListenerCore> core_;
};

} // namespace korvana::platform
