/*
 * Builds the library's error values and turns HTTP failures and JSON error bodies into them. An
 * APIError is a kind plus whatever that kind needs: a text, a status code, an underlying error or
 * a list of further errors. HTTP failures enter through the two from overloads and end in
 * byStatusCode, while fromJSON reads error entries out of a response body and uses the same
 * mapping for their codes. comparisonCode and description then give each error a numeric and a
 * readable form.
 */
#include <KorvanaAPI/APIError.h>
#include <KorvanaAPI/KorvanaConstants.h>

#include "core/ResponseTexts.h"

#include <KorvanaPlatform/BoundedJSON.h>
#include <KorvanaPlatform/HttpError.h>

#include <fmt/format.h>

#include <string_view>

namespace korvana::api {

std::optional<int> decimalInteger(std::string_view text)
{
    // Accepts the whole text or nothing: "-12" gives -12, while "12a", "+" and the empty text give
    // no value.
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
        digits.remove_prefix(1);
    }
    // Nine digits reach at most 999999999, which fits a 32-bit int, so the loop below cannot
    // overflow. Leading zeros count as digits too, so "0000000404" with its ten digits is refused.
    if (digits.empty() || digits.size() > 9) {
        return std::nullopt;
    }
    int value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    // The front of the text can be read here because the check for empty digits has already
    // returned for an empty text.
    return text.front() == '-' ? -value : value;
}

// Other JSON types are not converted: a number under the key gives no value, just like a missing
// key. An empty string is a value.
std::optional<std::string> stringValue(const JSONValue& object, std::string_view key)
{
    if (!object.is_object()) {
        return std::nullopt;
    }
    auto found = object.find(key);
    if (found == object.end() || !found->is_string()) {
        return std::nullopt;
    }
    return found->get<std::string>();
}

namespace {

// errors() returns a reference, so errors without a list need an empty vector that outlives the
// call.
const std::vector<APIError>& noErrors()
{
    static const std::vector<APIError> empty;
    return empty;
}

/// A JSON text holding a decimal integer (an optional sign, then digits).
std::optional<int> decimalIntegerText(const JSONValue& value)
{
    if (!value.is_string()) {
        return std::nullopt;
    }
    return decimalInteger(value.get_ref<const std::string&>());
}

std::string textualForm(const JSONValue& value)
{
    // A string is taken without the quotes that dump would put around it; other values appear as
    // their JSON text, such as 12 or null.
    return value.is_string() ? value.get<std::string>() : value.dump();
}

/// The value under `key` as a list of error objects: one object as a list of
/// one, a list of objects as it is; nothing otherwise.
std::optional<std::vector<JSONObject>> extractMultipleErrors(const JSONObject& dictionary, std::string_view key)
{
    if (!dictionary.is_object() || dictionary.empty()) {
        return std::nullopt;
    }
    auto found = dictionary.find(key);
    if (found == dictionary.end()) {
        return std::nullopt;
    }
    if (found->is_object()) {
        return std::vector<JSONObject>{*found};
    }
    if (found->is_array()) {
        std::vector<JSONObject> objects;
        for (const auto& element : *found) {
            if (!element.is_object()) {
                // One element that is not an object rejects the whole list, so fromJSON goes on as
                // if the key were missing. An empty array is different: it gives an empty list.
                return std::nullopt;
            }
            objects.push_back(element);
        }
        return objects;
    }
    return std::nullopt;
}

} // namespace

// Shared by the factories below whose kind carries just a text. A missing text stays distinct from
// an empty one, as description shows.
APIError APIError::withText(Kind kind, std::optional<std::string> text)
{
    APIError error(kind);
    error.text_ = std::move(text);
    return error;
}

APIError APIError::unknown(std::optional<int> httpStatusCode, std::optional<std::string> description)
{
    APIError error(Kind::unknown);
    // Both parts may be missing: fromJSON passes no status code, while byStatusCode passes the
    // code it has no kind for.
    error.httpStatusCode_ = httpStatusCode;
    error.text_ = std::move(description);
    return error;
}

APIError APIError::error(UnderlyingError underlying)
{
    APIError error(Kind::error);
    // description reads the underlying error of this kind without checking for it, so an error of
    // this kind has to be made with one.
    error.underlying_ = std::move(underlying);
    return error;
}

// clang-format off
APIError APIError::unwrapping(std::optional<std::string> t) { return withText(Kind::unwrapping, std::move(t)); }
APIError APIError::badRequest(std::optional<std::string> t) { return withText(Kind::badRequest, std::move(t)); }
APIError APIError::unauthorized(std::optional<std::string> t) { return withText(Kind::unauthorized, std::move(t)); }
APIError APIError::forbidden(std::optional<std::string> t) { return withText(Kind::forbidden, std::move(t)); }
APIError APIError::notFound(std::optional<std::string> t) { return withText(Kind::notFound, std::move(t)); }
APIError APIError::conflict(std::optional<std::string> t) { return withText(Kind::conflict, std::move(t)); }
APIError APIError::gone(std::optional<std::string> t) { return withText(Kind::gone, std::move(t)); }
APIError APIError::requestEntityTooLarge(std::optional<std::string> t) { return withText(Kind::requestEntityTooLarge, std::move(t)); }
APIError APIError::unsupportedMediaType(std::optional<std::string> t) { return withText(Kind::unsupportedMediaType, std::move(t)); }
APIError APIError::requestedRangeNotSatisfiable(std::optional<std::string> t) { return withText(Kind::requestedRangeNotSatisfiable, std::move(t)); }
APIError APIError::unprocessableEntity(std::optional<std::string> t) { return withText(Kind::unprocessableEntity, std::move(t)); }
APIError APIError::serverError(std::optional<std::string> t) { return withText(Kind::serverError, std::move(t)); }
APIError APIError::badGateway(std::optional<std::string> t) { return withText(Kind::badGateway, std::move(t)); }
APIError APIError::serviceUnavailable(std::optional<std::string> t) { return withText(Kind::serviceUnavailable, std::move(t)); }
APIError APIError::gatewayTimeout(std::optional<std::string> t) { return withText(Kind::gatewayTimeout, std::move(t)); }
APIError APIError::insufficientStorage(std::optional<std::string> t) { return withText(Kind::insufficientStorage, std::move(t)); }
APIError APIError::unfulfilledRequirement(std::optional<std::string> t) { return withText(Kind::unfulfilledRequirement, std::move(t)); }
// Takes a plain string, unlike its neighbours, so a sanity error carries a text even if that is
// empty.
APIError APIError::sanity(std::string t) { return withText(Kind::sanity, std::move(t)); }
// This kind and the two after it carry no text; description gives their bare name.
APIError APIError::qzNoLongerAuthorized() { return APIError(Kind::qzNoLongerAuthorized); }
APIError APIError::qzNotAuthorized() { return APIError(Kind::qzNotAuthorized); }
APIError APIError::sharePathTooLong() { return APIError(Kind::sharePathTooLong); }
// clang-format on

APIError APIError::multiple(std::vector<APIError> errors)
{
    APIError error(Kind::multiple);
    // The list is const behind a shared pointer, so it can be shared without copying the errors
    // and does not change once built.
    error.errors_ = std::make_shared<const std::vector<APIError>>(std::move(errors));
    return error;
}

const std::vector<APIError>& APIError::errors() const noexcept
{
    return errors_ ? *errors_ : noErrors();
}

int APIError::comparisonCode() const noexcept
{
    // Kinds made from an HTTP status give back that status, in step with byStatusCode; the rest
    // use numbers outside the HTTP range. unknown gives -1 whatever status it holds, so an unknown
    // error with status 418 also yields -1. A new kind needs its own number here and its own name
    // in caseName.
    switch (kind_) {
    case Kind::unknown: return -1;
    case Kind::error: return 1;
    case Kind::unwrapping: return 2;
    case Kind::badRequest: return 400;
    case Kind::unauthorized: return 401;
    case Kind::forbidden: return 403;
    case Kind::notFound: return 404;
    case Kind::conflict: return 409;
    case Kind::gone: return 410;
    case Kind::requestEntityTooLarge: return 413;
    case Kind::unsupportedMediaType: return 415;
    case Kind::requestedRangeNotSatisfiable: return 416;
    case Kind::unprocessableEntity: return 422;
    case Kind::serverError: return 500;
    case Kind::badGateway: return 502;
    case Kind::serviceUnavailable: return 503;
    case Kind::gatewayTimeout: return 504;
    case Kind::insufficientStorage: return 507;
    case Kind::unfulfilledRequirement: return 3;
    case Kind::sanity: return 4;
    case Kind::multiple: return -2;
    case Kind::qzNoLongerAuthorized: return 4011;
    case Kind::qzNotAuthorized: return 4012;
    case Kind::sharePathTooLong: return 5;
    }
    // Reached only by a value outside the listed kinds; none of them uses 0.
    return 0;
}

const char* APIError::caseName(Kind kind) noexcept
{
    switch (kind) {
    case Kind::unknown: return "unknown";
    case Kind::error: return "error";
    case Kind::unwrapping: return "unwrapping";
    case Kind::badRequest: return "badRequest";
    case Kind::unauthorized: return "unauthorized";
    case Kind::forbidden: return "forbidden";
    case Kind::notFound: return "notFound";
    case Kind::conflict: return "conflict";
    case Kind::gone: return "gone";
    case Kind::requestEntityTooLarge: return "requestEntityTooLarge";
    case Kind::unsupportedMediaType: return "unsupportedMediaType";
    case Kind::requestedRangeNotSatisfiable: return "requestedRangeNotSatisfiable";
    case Kind::unprocessableEntity: return "unprocessableEntity";
    case Kind::serverError: return "serverError";
    case Kind::badGateway: return "badGateway";
    case Kind::serviceUnavailable: return "serviceUnavailable";
    case Kind::gatewayTimeout: return "gatewayTimeout";
    case Kind::insufficientStorage: return "insufficientStorage";
    case Kind::unfulfilledRequirement: return "unfulfilledRequirement";
    case Kind::sanity: return "sanity";
    case Kind::multiple: return "multiple";
    case Kind::qzNoLongerAuthorized: return "qzNoLongerAuthorized";
    case Kind::qzNotAuthorized: return "qzNotAuthorized";
    case Kind::sharePathTooLong: return "sharePathTooLong";
    }
    return "?";
}

std::string APIError::description() const
{
    std::string name = caseName(kind_);
    switch (kind_) {
    case Kind::unknown:
        // Missing parts are written as "nil": status 418 without a text gives
        // "unknown(httpStatusCode: 418, description: nil)".
        return fmt::format("{}(httpStatusCode: {}, description: {})", name,
                           httpStatusCode_ ? std::to_string(*httpStatusCode_) : "nil", text_.value_or("nil"));
    case Kind::error:
        return fmt::format("{}({} {}: {})", name, underlying_->domain, underlying_->code, underlying_->message);
    case Kind::multiple: {
        std::string inner;
        // Calls description on each entry, so nested lists are written out as well. Two entries
        // give a form like "multiple([notFound(a), conflict(b)])".
        for (const auto& error : errors()) {
            inner += (inner.empty() ? "" : ", ") + error.description();
        }
        return fmt::format("{}([{}])", name, inner);
    }
    case Kind::qzNoLongerAuthorized:
    case Kind::qzNotAuthorized:
    case Kind::sharePathTooLong:
        return name;
    default:
        // A badRequest without a text gives "badRequest", and one with an empty text gives
        // "badRequest()".
        return text_ ? fmt::format("{}({})", name, *text_) : name;
    }
}

APIError APIError::byStatusCode(int statusCode, std::optional<std::string> info)
{
    switch (statusCode) {
    case 400: return badRequest(std::move(info));
    case 401: return unauthorized(std::move(info));
    case 403: return forbidden(std::move(info));
    case 404: return notFound(std::move(info));
    case 409: return conflict(std::move(info));
    case 410: return gone(std::move(info));
    case 413: return requestEntityTooLarge(std::move(info));
    case 415: return unsupportedMediaType(std::move(info));
    case 416: return requestedRangeNotSatisfiable(std::move(info));
    case 422: return unprocessableEntity(std::move(info));
    case 500: return serverError(std::move(info));
    case 502: return badGateway(std::move(info));
    case 503: return serviceUnavailable(std::move(info));
    case 504: return gatewayTimeout(std::move(info));
    case 507: return insufficientStorage(std::move(info));
    // Any other number ends here and stays readable in the error, also one that is no HTTP status,
    // since fromJSON passes on codes taken from a response body.
    default: return unknown(statusCode, std::move(info));
    }
}

APIError APIError::from(const platform::HttpError& error)
{
    if (error.statusCode()) {
        if (const auto& response = error.response()) {
            // A body that cannot be parsed becomes a null value. The overload below finds no text
            // in it and falls back to the client's message, so the status still decides the kind.
            return from(error, platform::parseBoundedJSON(response->body).value_or(JSONValue()));
        }
    }
    return from(error, JSONValue());
}

APIError APIError::from(const platform::HttpError& error, const JSONValue& body)
{
    if (auto status = error.statusCode()) {
        // The server's own words when its refusal carries them, else the client's.
        std::optional<std::string> info = stringValue(body, API::ErrorKeys::msg);
        if (!info) {
            info = stringValue(body, API::ErrorKeys::errorDescription);
        }
        // The text comes from msg, then errorDescription, then the client's message. A 409 whose
        // msg is "busy" becomes conflict(busy); if msg is a number, it is passed over and
        // errorDescription is tried.
        return byStatusCode(*status, info ? std::move(info) : std::optional<std::string>(error.message()));
    }
    // Without a status there was no HTTP answer to classify, so domain, code and message are kept
    // as they are.
    return APIError::error(UnderlyingError{std::string(error.domain()), error.code(), error.message()});
}

std::optional<APIError> APIError::fromJSON(const JSONObject& dictionary)
{
    if (!dictionary.is_object()) {
        return std::nullopt;
    }
    if (!dictionary.empty()) {
        // A plain error text at the top level takes precedence: it is returned alone, and the
        // failure and failed entries are not looked at.
        if (auto text = stringValue(dictionary, API::ErrorKeys::error)) {
            return unknown(std::nullopt, std::move(text));
        }
    }
    auto objects = extractMultipleErrors(dictionary, API::ErrorKeys::failure);
    // failed is tried only when failure gives no list. An empty failure array is a list, so it
    // ends in no error below without a look at failed.
    if (!objects) {
        objects = extractMultipleErrors(dictionary, API::ErrorKeys::failed);
    }
    if (!objects) {
        return std::nullopt;
    }
    std::vector<APIError> collected;
    for (const auto& object : *objects) {
        if (object.empty()) {
            continue;
        }
        // The code has to be a JSON string such as "404". With a number in its place, the entry
        // counts only if it has an error text.
        auto code = object.contains(API::ErrorKeys::code) ? decimalIntegerText(object.at(API::ErrorKeys::code))
                                                          : std::nullopt;
        if (code) {
            std::optional<std::string> info;
            const bool hasMsg = dictionary.contains(API::ErrorKeys::msg);
            const bool hasSrc = dictionary.contains(API::ErrorKeys::src);
            // msg and src are read from the outer dictionary, not from the entry, so all coded
            // entries of one response share the same text.
            if (hasMsg || hasSrc) {
                // A missing half is written as "nil" so the text still shows which part was there.
                info = (hasMsg ? textualForm(dictionary.at(API::ErrorKeys::msg)) : std::string("nil")) + " - " +
                       (hasSrc ? textualForm(dictionary.at(API::ErrorKeys::src)) : std::string("nil"));
            }
            auto error = byStatusCode(*code, std::move(info));
            bool seen = false;
            // Entries with the same code would repeat the same error. Codes "404", "404" and "409"
            // with an outer msg "x" and no src give notFound(x - nil) and conflict(x - nil).
            // Entries that have only an error text are added without this check.
            for (const auto& existing : collected) {
                seen = seen || existing == error;
            }
            if (!seen) {
                collected.push_back(std::move(error));
            }
        } else if (auto text = stringValue(object, API::ErrorKeys::error)) {
            collected.push_back(unknown(std::nullopt, std::move(text)));
        }
    }
    // Entries that are empty or have neither a usable code nor a text leave nothing behind; if
    // that holds for all of them, the caller gets no error.
    if (collected.empty()) {
        return std::nullopt;
    }
    // A single error is wrapped in a list too, so callers find the coded errors through errors().
    return multiple(std::move(collected));
}

} // namespace korvana::api
