/*
 * Describes a failed request by its kind, a message, a libcurl code and, for a rejected status,
 * the response behind it. The numeric code and the printable name are not stored: each is looked
 * up from the kind in its own switch, so a new kind needs an entry in both. A rejected status
 * comes through its own factory, which attaches the response that statusCode() later reads.
 */
#include <KorvanaPlatform/HttpError.h>

#include <fmt/format.h>

namespace korvana::platform {

HttpError::HttpError(Kind kind, std::string message, int curlCode)
    : kind_(kind)
    , message_(std::move(message))
    , curlCode_(curlCode)
{
}

HttpError HttpError::unacceptableStatus(HttpResponse response)
{
    // The message is built while the response still holds its status, so the move into the error
    // has to come after it.
    HttpError error(Kind::unacceptableStatusCode,
                    fmt::format("Response status code was unacceptable: {}.", response.statusCode));
    error.response_ = std::move(response);
    return error;
}

int HttpError::code() const noexcept { return codeFor(kind_); }

std::optional<int> HttpError::statusCode() const
{
    // An error of this kind that was built without a response gives no status.
    if (kind_ == Kind::unacceptableStatusCode && response_) {
        return response_->statusCode;
    }
    return std::nullopt;
}

int HttpError::codeFor(Kind kind) noexcept
{
    switch (kind) {
    case Kind::cancelled: return -999;
    case Kind::badURL: return -1000;
    case Kind::timedOut: return -1001;
    case Kind::unsupportedURL: return -1002;
    case Kind::cannotFindHost: return -1003;
    case Kind::cannotConnectToHost: return -1004;
    case Kind::networkConnectionLost: return -1005;
    case Kind::tooManyRedirects: return -1007;
    case Kind::notConnectedToInternet: return -1009;
    case Kind::badServerResponse: return -1011;
    case Kind::secureConnectionRequired: return -1022;
    case Kind::fileError: return -3000;
    case Kind::secureConnectionFailed: return -1200;
    case Kind::serverCertificateUntrusted: return -1202;
    // The number that matters here is the server's own, such as 404, which statusCode() returns.
    case Kind::unacceptableStatusCode: return 0;
    case Kind::other: return -1;
    }
    // A value without a case above is treated like Kind::other, here as in name().
    return -1;
}

std::string_view HttpError::name(Kind kind) noexcept
{
    switch (kind) {
    case Kind::cancelled: return "cancelled";
    case Kind::badURL: return "badURL";
    case Kind::timedOut: return "timedOut";
    case Kind::unsupportedURL: return "unsupportedURL";
    case Kind::cannotFindHost: return "cannotFindHost";
    case Kind::cannotConnectToHost: return "cannotConnectToHost";
    case Kind::networkConnectionLost: return "networkConnectionLost";
    case Kind::tooManyRedirects: return "tooManyRedirects";
    case Kind::notConnectedToInternet: return "notConnectedToInternet";
    case Kind::badServerResponse: return "badServerResponse";
    case Kind::secureConnectionRequired: return "secureConnectionRequired";
    case Kind::fileError: return "fileError";
    case Kind::secureConnectionFailed: return "secureConnectionFailed";
    case Kind::serverCertificateUntrusted: return "serverCertificateUntrusted";
    case Kind::unacceptableStatusCode: return "unacceptableStatusCode";
    case Kind::other: return "other";
    }
    return "other";
}

} // namespace korvana::platform
