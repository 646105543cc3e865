/*
 * Maps the kind of a listener error to a numeric code, to the answer whether the connection should
 * be reset, and to a text holding the stored detail. The three functions switch over the same
 * kind_ and change nothing, so they can be called in any order. A new kind needs a case in the
 * code and text switches, or it falls through to 0 and "unknown".
 */
#include <KorvanaSync/remote/RemoteChangesListenerError.h>

namespace korvana::sync {

// The numbers do not follow the order of the cases, and no two kinds share one. 0 is left for a
// value outside the listed kinds.
int RemoteChangesListenerError::code() const noexcept
{
    switch (kind_) {
    case Kind::invalidBaseURL: return 1;
    case Kind::jsonEncodingError: return 3;
    case Kind::jsonDecodingError: return 2;
    case Kind::unknownWebSocketServerMessage: return 4;
    case Kind::webSocketRequestTimeout: return 5;
    case Kind::connectionRequired: return 6;
    case Kind::subscriptionResult: return 9;
    case Kind::unexpectedSituation: return 8;
    case Kind::cannotGetDirectoryId: return 12;
    case Kind::noCorrespondingRequest: return 10;
    case Kind::userTriggeredDisconnect: return 7;
    case Kind::unexpectedDisconnect: return 11;
    }
    return 0;
}

bool RemoteChangesListenerError::shouldResetConnection() const noexcept
{
    switch (kind_) {
    // A 4xx answer keeps the connection, any other code asks for a reset: 404 lies in the range
    // and gives false, 503 lies outside it and gives true.
    case Kind::subscriptionResult: return !(httpCode_ >= 400 && httpCode_ <= 499);
    case Kind::noCorrespondingRequest:
    case Kind::unexpectedDisconnect: return true;
    default: return false;
    }
}

std::string RemoteChangesListenerError::description() const
{
    switch (kind_) {
    case Kind::invalidBaseURL: return "invalidBaseURL(" + text_ + ")";
    case Kind::jsonEncodingError: return "jsonEncodingError(" + text_ + ")";
    case Kind::jsonDecodingError: return "jsonDecodingError(" + text_ + ")";
    case Kind::unknownWebSocketServerMessage: return "unknownWebSocketServerMessage(" + text_ + ")";
    case Kind::webSocketRequestTimeout: return "webSocketRequestTimeout(" + text_ + ")";
    case Kind::connectionRequired: return "connectionRequired(" + text_ + ")";
    case Kind::subscriptionResult: return "subscriptionResult(httpCode: " + std::to_string(httpCode_) + ")";
    case Kind::unexpectedSituation: return "unexpectedSituation(" + text_ + ")";
    case Kind::cannotGetDirectoryId:
        // apiError_ may be unset; the text then has nothing after "error: " and the pointer is not
        // followed.
        return "cannotGetDirectoryId(path: " + text_ + ", error: " + (apiError_ ? apiError_->description() : "") +
               ")";
    case Kind::noCorrespondingRequest: return "noCorrespondingRequest";
    case Kind::userTriggeredDisconnect: return "userTriggeredDisconnect";
    case Kind::unexpectedDisconnect: return "unexpectedDisconnect";
    }
    return "unknown";
}

} // namespace korvana::sync
