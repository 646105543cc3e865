#pragma once

#include <KorvanaPlatform/HttpResponse.h>

#include <optional>
#include <string>
#include <string_view>

namespace korvana::platform {

/// Why a request failed. Transport failures (the request got no complete
/// answer) carry the URL-loading error code the retry rules and the error
/// mapping compare against; a response whose status is outside the request's
/// acceptable range is its own kind and carries the status and the response.
class HttpError {
public:
    enum class Kind {
        cancelled,                   ///< -999
        badURL,                      ///< -1000: not an absolute http(s) URL
        timedOut,                    ///< -1001: no progress within the request time-out, or the resource time-out passed
        unsupportedURL,              ///< -1002
        cannotFindHost,              ///< -1003
        cannotConnectToHost,         ///< -1004: refused or unreachable port
        networkConnectionLost,       ///< -1005: the connection broke mid-transfer
        tooManyRedirects,            ///< -1007
        notConnectedToInternet,      ///< -1009: no route to any network
        badServerResponse,           ///< -1011: not a valid HTTP answer
        secureConnectionRequired,    ///< -1022: plain http to a host that is not loopback
        fileError,                   ///< -3000: reading the upload file or writing the download failed
        secureConnectionFailed,      ///< -1200: TLS handshake failed
        serverCertificateUntrusted,  ///< -1202: the server's certificate did not verify
        unacceptableStatusCode,      ///< an HTTP answer outside the acceptable range (not a transport failure)
        other,                       ///< -1: anything else
    };

    /// The domain of the transport failures' codes.
    static constexpr std::string_view urlErrorDomain = "NSURLErrorDomain";

    HttpError(Kind kind, std::string message, int curlCode = 0);
    /// A response outside the acceptable status range.
    static HttpError unacceptableStatus(HttpResponse response);

    Kind kind() const noexcept { return kind_; }
    /// True for everything but `unacceptableStatusCode`.
    bool isTransportError() const noexcept { return kind_ != Kind::unacceptableStatusCode; }
    /// `urlErrorDomain` for transport failures, empty for status failures.
    std::string_view domain() const noexcept { return isTransportError() ? urlErrorDomain : std::string_view{}; }
    /// The URL-loading error code of a transport failure (see `Kind`); 0 for a
    /// status failure.
    int code() const noexcept;
    /// The HTTP status of a status failure.
    std::optional<int> statusCode() const;
    /// The response of a status failure (its headers and body, e.g. a JSON error).
    const std::optional<HttpResponse>& response() const noexcept { return response_; }
    /// The libcurl result code behind a transport failure, 0 when none.
    int curlCode() const noexcept { return curlCode_; }
    /// A readable text (never contains secrets from headers).
    const std::string& message() const noexcept { return message_; }

    static int codeFor(Kind kind) noexcept;
    static std::string_view name(Kind kind) noexcept;

private:
    Kind kind_;
    std::string message_;
    int curlCode_ = 0;
    std::optional<HttpResponse> response_;
};

} // namespace korvana::platform
