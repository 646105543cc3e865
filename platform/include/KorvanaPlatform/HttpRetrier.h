#pragma once

#include <chrono>
#include <functional>

namespace korvana::platform {

class HttpError;
class HttpTask;

/// Whether a failed request is sent again, and after what delay.
struct HttpRetryDecision {
    bool shouldRetry = false;
    std::chrono::duration<double> delay{0};

    static HttpRetryDecision doNotRetry() { return {}; }
    static HttpRetryDecision retryAfter(std::chrono::duration<double> delay) { return {true, delay}; }
};

/// The retry hook of a session; one instance may serve many sessions. It is
/// asked after every failed attempt (transport failure or unacceptable status,
/// never after a cancel) before the task's completion runs.
class HttpRetrier {
public:
    virtual ~HttpRetrier() = default;

    /// Decides about `task`'s failed attempt. `task.retryCount()` is the number
    /// of re-sends made so far. Called on the session's I/O thread: it must not
    /// block; `completion` may be called right away or later from any thread
    /// (only its first call counts). A re-send sends the same request again; an
    /// upload streams its file again from the start of its range; a download
    /// starts its temporary file afresh. A task cancelled meanwhile is not re-sent.
    virtual void retry(const HttpTask& task, const HttpError& error,
                       std::function<void(HttpRetryDecision)> completion) = 0;
};

} // namespace korvana::platform
