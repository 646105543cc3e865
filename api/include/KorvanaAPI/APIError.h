#pragma once

#include <KorvanaAPI/JSON.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvana::platform {
class HttpError;
}

namespace korvana::api {

/// An error that is not one of the API's own: a transport failure of the HTTP
/// client, a file-system failure, a cancel. Kept in its platform form: a
/// domain, a code and a readable text.
struct UnderlyingError {
    std::string domain;
    int code = 0;
    std::string message;

    bool operator==(const UnderlyingError&) const = default;
};

/// The one error type of the REST client. Errors compare by their comparison
/// code alone (payloads are ignored): two `badRequest` with different texts are
/// equal, an `unknown` with status 404 is not `notFound`.
class APIError {
public:
    enum class Kind {
        unknown,
        error,
        unwrapping,
        badRequest,
        unauthorized,
        forbidden,
        notFound,
        conflict,
        gone,
        requestEntityTooLarge,
        unsupportedMediaType,
        requestedRangeNotSatisfiable,
        unprocessableEntity,
        serverError,
        badGateway,
        serviceUnavailable,
        gatewayTimeout,
        insufficientStorage,
        unfulfilledRequirement,
        sanity,
        multiple,
        qzNoLongerAuthorized,
        qzNotAuthorized,
        sharePathTooLong,
    };

    static APIError unknown(std::optional<int> httpStatusCode = std::nullopt,
                            std::optional<std::string> description = std::nullopt);
    static APIError error(UnderlyingError error);
    static APIError unwrapping(std::optional<std::string> text = std::nullopt);
    static APIError badRequest(std::optional<std::string> text = std::nullopt);
    static APIError unauthorized(std::optional<std::string> text = std::nullopt);
    static APIError forbidden(std::optional<std::string> text = std::nullopt);
    static APIError notFound(std::optional<std::string> text = std::nullopt);
    static APIError conflict(std::optional<std::string> text = std::nullopt);
    static APIError gone(std::optional<std::string> text = std::nullopt);
    static APIError requestEntityTooLarge(std::optional<std::string> text = std::nullopt);
    static APIError unsupportedMediaType(std::optional<std::string> text = std::nullopt);
    static APIError requestedRangeNotSatisfiable(std::optional<std::string> text = std::nullopt);
    static APIError unprocessableEntity(std::optional<std::string> text = std::nullopt);
    static APIError serverError(std::optional<std::string> text = std::nullopt);
    static APIError badGateway(std::optional<std::string> text = std::nullopt);
    static APIError serviceUnavailable(std::optional<std::string> text = std::nullopt);
    static APIError gatewayTimeout(std::optional<std::string> text = std::nullopt);
    static APIError insufficientStorage(std::optional<std::string> text = std::nullopt);
    static APIError unfulfilledRequirement(std::optional<std::string> text = std::nullopt);
    static APIError sanity(std::string text);
    static APIError multiple(std::vector<APIError> errors);
    static APIError qzNoLongerAuthorized();
    static APIError qzNotAuthorized();
    static APIError sharePathTooLong();

    /// The error for an HTTP status code: the status cases for the codes they
    /// name, `unknown` carrying the code for every other one.
    static APIError byStatusCode(int statusCode, std::optional<std::string> additionalInformation = std::nullopt);

    /// The error the HTTP client reported: a refused status becomes its status
    /// case (with the server's "msg" or "error_description", else the client's
    /// text); a transport failure becomes `error` in its platform form.
    static APIError from(const platform::HttpError& error);
    /// The same, for a caller that has parsed the refusal's body already:
    /// `body` is what it parsed (null when the body was empty or not JSON).
    static APIError from(const platform::HttpError& error, const JSONValue& body);

    /// The error a JSON body reports: a top-level "error" text, or the error
    /// objects under "failure" (else "failed"), collected into `multiple`.
    /// None when the body reports nothing (or is not a JSON object).
    static std::optional<APIError> fromJSON(const JSONObject& dictionary);

    Kind kind() const noexcept { return kind_; }
    /// The comparison code of the case (400 for `badRequest`, -1 for `unknown`...).
    int comparisonCode() const noexcept;
    /// The text payload of the text cases, the description of `unknown`.
    const std::optional<std::string>& text() const noexcept { return text_; }
    /// The status code of `unknown`.
    const std::optional<int>& httpStatusCode() const noexcept { return httpStatusCode_; }
    /// The wrapped error of `error`.
    const std::optional<UnderlyingError>& underlyingError() const noexcept { return underlying_; }
    /// The errors of `multiple`.
    const std::vector<APIError>& errors() const noexcept;

    /// The case name, e.g. "badRequest".
    static const char* caseName(Kind kind) noexcept;
    /// A readable rendering: the case name with its payload in parentheses.
    std::string description() const;

    friend bool operator==(const APIError& a, const APIError& b) noexcept
    {
        return a.comparisonCode() == b.comparisonCode();
    }

private:
    explicit APIError(Kind kind) : kind_(kind) {}
    static APIError withText(Kind kind, std::optional<std::string> text);

    Kind kind_;
    std::optional<std::string> text_;
    std::optional<int> httpStatusCode_;
    std::optional<UnderlyingError> underlying_;
    std::shared_ptr<const std::vector<APIError>> errors_;
};

/// Optional errors compare the same way: two absent errors are equal, an
/// absent one never equals a present one.
inline bool operator==(const std::optional<APIError>& a, const std::optional<APIError>& b) noexcept
{
    if (!a || !b) {
        return a.has_value() == b.has_value();
    }
    return *a == *b;
}

} // namespace korvana::api
