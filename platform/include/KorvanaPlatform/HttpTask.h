#pragma once

#include <KorvanaPlatform/HttpRequest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace korvana::platform {

namespace detail {
class HttpTransfer;
}

/// The handle of one request started on an `HttpSession`. Its completion runs
/// exactly once: with the response, an HTTP status failure, a transport
/// failure, or `cancelled`. Safe to use from any thread.
class HttpTask {
public:
    enum class State { running, canceling, completed };
    enum class Kind { data, upload, download };

    explicit HttpTask(std::shared_ptr<detail::HttpTransfer> transfer);

    /// Unique within the process, increasing.
    std::uint64_t taskIdentifier() const noexcept;
    Kind kind() const noexcept;
    /// The request as given (without the session's headers).
    const HttpRequest& request() const noexcept;
    State state() const noexcept;
    /// The number of re-sends made so far.
    std::size_t retryCount() const noexcept;
    /// The status of the current attempt's response once its header has
    /// arrived; none before.
    std::optional<int> statusCode() const noexcept;

    /// Stops the task: its completion gets `HttpError::Kind::cancelled` unless
    /// it has already been decided, and no re-send starts afterwards. A
    /// download leaves no partial file and keeps an existing destination.
    void cancel();

private:
    std::shared_ptr<detail::HttpTransfer> transfer_;
};

} // namespace korvana::platform
