/*
 * Translates API, business and general errors into the SyncAPIError the sync side works with. The
 * overloads unwrap from the outside in: a general error is passed on as the business or API error
 * it holds, and a business error as its API error. What the two outer overloads cannot place goes
 * through unhandled(), which logs it and returns unknown with the description.
 */
#include <KorvanaBusiness/BusinessLog.h>
#include <KorvanaBusiness/SyncAPIErrorMapping.h>

namespace korvana::business {

namespace {

using sync::SyncAPIError;

SyncAPIError unhandled(const std::string& description)
{
    BusinessLog::channel(BusinessLogChannel::sync)
        .error("Caught unhandled case when trying to convert " + description + " to SyncAPIError.");
    return SyncAPIError::unknown(description);
}

// The caller must have checked the error's domain, since the codes mean something only within it.
// An unlisted code keeps its message; without one the text is built from domain and code, so code
// -7 gives the domain followed by " -7".
SyncAPIError fromURLError(const api::UnderlyingError& error)
{
    switch (error.code) {
    case PlatformError::urlCancelled: return SyncAPIError::Kind::canceled;
    case PlatformError::urlTimedOut: return SyncAPIError::Kind::timeout;
    case PlatformError::urlNetworkConnectionLost:
    case PlatformError::urlNotConnectedToInternet: return SyncAPIError::Kind::offline;
    default: break;
    }
    return SyncAPIError::unknown(error.message.empty() ? error.domain + " " + std::to_string(error.code)
                                                       : error.message);
}

} // namespace

SyncAPIError syncAPIError(const api::APIError& error)
{
    using K = api::APIError::Kind;
    // There is no default case, so compilers that check enum switches can point out a newly added
    // kind. The return after the switch covers values outside the enumerators.
    switch (error.kind()) {
    case K::unknown: return SyncAPIError::unknown(error.text());
    case K::error: {
        const auto& underlying = error.underlyingError();
        if (underlying && underlying->domain == PlatformError::urlErrorDomain) {
            return fromURLError(*underlying);
        }
        return SyncAPIError::unknown(underlying ? underlying->message : error.description());
    }
    case K::unwrapping:
    case K::unsupportedMediaType:
    case K::unfulfilledRequirement:
    case K::sanity: return SyncAPIError::unknown(error.text());
    case K::badRequest:
    case K::sharePathTooLong: return SyncAPIError::Kind::badRequest;
    case K::unauthorized:
    case K::qzNoLongerAuthorized:
    case K::qzNotAuthorized: return SyncAPIError::Kind::unauthorized;
    case K::forbidden: return SyncAPIError::Kind::forbidden;
    // Both become notFound, so the sync side cannot tell a removed item from one that never
    // existed.
    case K::notFound:
    case K::gone: return SyncAPIError::Kind::notFound;
    case K::conflict: return SyncAPIError::Kind::conflict;
    case K::requestEntityTooLarge: return SyncAPIError::Kind::requestEntityTooLarge;
    case K::requestedRangeNotSatisfiable: return SyncAPIError::Kind::requestedRangeNotSatisfiable;
    case K::unprocessableEntity: return SyncAPIError::unprocessableEntity(error.text());
    case K::serverError:
    case K::badGateway:
    case K::serviceUnavailable:
    case K::gatewayTimeout: return SyncAPIError::Kind::server;
    case K::insufficientStorage: return SyncAPIError::Kind::insufficientStorage;
    case K::multiple: {
        std::string joined;
        for (const auto& element : error.errors()) {
            // Compares addresses, not values, so equal errors are still separated. Three errors
            // give "a - b - c", an empty list gives an empty text.
            if (&element != &error.errors().front()) {
                joined += " - ";
            }
            joined += element.description();
        }
        return SyncAPIError::unknown(joined);
    }
    }
    return SyncAPIError::unknown(error.description());
}

SyncAPIError syncAPIError(const BusinessError& error)
{
    switch (error.kind()) {
    case BusinessError::Kind::apiError:
        // An apiError kind without a value leaves the switch and is logged as unhandled.
        if (error.apiErrorValue()) {
            return syncAPIError(*error.apiErrorValue());
        }
        break;
    case BusinessError::Kind::unfulfilledRequirement: return SyncAPIError::unfulfilledRequirement(error.text());
    case BusinessError::Kind::cancelled: return SyncAPIError::Kind::canceled;
    case BusinessError::Kind::noConnection: return SyncAPIError::Kind::offline;
    case BusinessError::Kind::timeout: return SyncAPIError::Kind::timeout;
    default: break;
    }
    return unhandled(error.description());
}

SyncAPIError syncAPIError(const AnyError& error)
{
    if (const BusinessError* business = error.businessError()) {
        return syncAPIError(*business);
    }
    if (const api::APIError* api = error.apiError()) {
        return syncAPIError(*api);
    }
    // Reached only when the error holds neither a business nor an API error. Of these only a
    // cancelled URL request has its own mapping, which also keeps cancellations out of the error
    // log. The domain is compared too, because another domain may use the same code.
    const PlatformError platform = error.asPlatformError();
    if (platform.domain == PlatformError::urlErrorDomain && platform.code == PlatformError::urlCancelled) {
        return SyncAPIError::Kind::canceled;
    }
    return unhandled(error.description());
}

} // namespace korvana::business
