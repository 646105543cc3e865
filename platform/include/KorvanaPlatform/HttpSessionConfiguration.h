#pragma once

#include <KorvanaPlatform/HttpCookieStorage.h>
#include <KorvanaPlatform/HttpHeaders.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace korvana::platform {

class Clock;

/// How a session sends its requests. There is no response cache: every
/// request goes to the server.
struct HttpSessionConfiguration {
    /// The most connections one session keeps open to one host.
    static constexpr std::size_t defaultMaximumConnectionsPerHost = 8;

    /// A name for logs.
    std::string identifier = "default";
    /// How long a request may go without any progress (connecting, sending or
    /// receiving) before it fails with `timedOut`.
    std::chrono::duration<double> timeoutIntervalForRequest{60.0};
    /// How long one attempt of a request may take in all.
    std::chrono::duration<double> timeoutIntervalForResource{604800.0};
    std::size_t httpMaximumConnectionsPerHost = defaultMaximumConnectionsPerHost;
    /// Sent with every request, before the request's own fields.
    HttpHeaders httpAdditionalHeaders = defaultHeaders();
    /// A PEM file of certificates to trust instead of the system's. TLS
    /// verification itself cannot be switched off.
    std::optional<std::filesystem::path> caFile;
    /// The cookie jar; null: cookies are neither stored nor sent.
    std::shared_ptr<HttpCookieStorage> httpCookieStorage = HttpCookieStorage::shared();
    /// The clock the delays a retrier asks for run on; null: the machine's
    /// monotonic clock. Time-outs always run on the monotonic clock, as
    /// libcurl's own do.
    std::shared_ptr<Clock> clock;

    /// "Accept-Language" from the user's locale and a "User-Agent" naming the
    /// client. Compressed answers are always accepted and decoded.
    static HttpHeaders defaultHeaders();
};

} // namespace korvana::platform
