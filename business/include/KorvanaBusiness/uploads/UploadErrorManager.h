#pragma once

// How the upload pipeline answers a failed request: which errors mean the link
// dropped while the device is still online (the step is sent again), which
// failures a package is restarted for automatically (time-outs and server
// errors), and how long a repeated step waits after a dropped link.

#include <KorvanaBusiness/BusinessError.h>
#include <KorvanaBusiness/UploadError.h>

#include <KorvanaAPI/AccessTokenScope.h>

#include <chrono>
#include <optional>

namespace korvana::business {

class InternalUploadable;

/// The rules for failed uploads. Without state.
class KvUploadErrorManager {
public:
    KvUploadErrorManager() = delete;

    /// Restarts the failed package when its failure is one that is retried
    /// automatically and its retry count is below the limit; true when it did.
    static bool handleError(InternalUploadable& package);

    /// Whether a failed item with `reason` is retried automatically: an `error`
    /// wrapping an error that maps (under `scope`) to a time-out or to a server
    /// error 500, 502, 503 or 504.
    static bool isRetryable(const std::optional<UploadError>& reason, const api::AccessTokenScope& scope);

    /// No connection, or a URL-loading failure "connection lost" (-1005), bare
    /// or inside `apiError`.
    static bool isConnectionRelatedError(const BusinessError& error);
};

/// The waits between repeats of a step whose connection was lost while the
/// device stays online: the first repeat goes at once, then 1 s, doubling up
/// to 30 s; a confirmed request starts the sequence again.
class ConnectionRetryBackoff {
public:
    static constexpr std::chrono::milliseconds first{1000};
    static constexpr std::chrono::milliseconds longest{30000};

    /// The wait before the next repeat; counts the repeat.
    std::chrono::milliseconds next() noexcept;
    /// After a request the server confirmed.
    void reset() noexcept { repeats_ = 0; }
    int repeats() const noexcept { return repeats_; }

private:
    int repeats_ = 0;
};

} // namespace korvana::business
