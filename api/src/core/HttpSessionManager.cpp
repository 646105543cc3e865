/*
 * Keeps the HTTP sessions of the API layer and judges the answers that come back. A request is
 * given a session by its token scope, then its end point, then its type, and two of the five
 * sessions are made only when first needed. One lock guards the session pointers, as they can be
 * created or replaced while other threads read them. Successful answers are searched for errors
 * reported in the body before being converted to the expected type, and refused requests are
 * mapped to specific errors where the body allows it.
 */
#include <KorvanaAPI/APILog.h>
#include <KorvanaAPI/HttpSessionManager.h>
#include <KorvanaAPI/JSONAnswerReader.h>
#include <KorvanaAPI/KorvanaConstants.h>

#include "core/ResponseTexts.h"

#include <KorvanaPlatform/BoundedJSON.h>
#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/HttpError.h>

namespace korvana::api {

namespace {

/// A "code" text holding a decimal integer in a dictionary that also has a
/// "msg": the server's way of reporting a failure inside a 2xx answer.
std::optional<int> retriveErrorCodeInResponse(const JSONObject& dictionary)
{
    // Both keys are needed: a "code" without a "msg" may be ordinary data and is not taken as a
    // failure.
    if (!dictionary.is_object() || dictionary.empty() || !dictionary.contains(API::ErrorKeys::msg)) {
        return std::nullopt;
    }
    auto code = stringValue(dictionary, API::ErrorKeys::code);
    return code ? decimalInteger(*code) : std::nullopt;
}

// An empty array counts as a list of objects, while a single element of another kind rules the
// whole array out.
bool isObjectList(const JSONValue& value)
{
    if (!value.is_array()) {
        return false;
    }
    for (const auto& element : value) {
        if (!element.is_object()) {
            return false;
        }
    }
    return true;
}

} // namespace

bool isAnswerErrorKey(std::string_view key) noexcept
{
    // The keys `searchSuccessForErrors` and `APIError::fromJSON` read.
    namespace keys = API::ErrorKeys;
    // A key that one of those readers starts to use has to be added here as well.
    return key == keys::error || key == keys::failure || key == keys::failed || key == keys::msg || key == keys::code;
}

// The sessions are made by a member function that reads the provider and the base configuration.
// Members are initialized in the order of their declaration in the class, so those two must be
// declared before the sessions.
HttpSessionManager::HttpSessionManager(std::shared_ptr<HttpSessionConfigurationProvider> configurationProvider,
                                       platform::HttpSessionConfiguration baseConfiguration)
    : configurationProvider_(std::move(configurationProvider))
    , baseConfiguration_(std::move(baseConfiguration))
    , responseQueue_(platform::DispatchQueue::create("KorvanaAPIFrameworkQueue",
                                                     platform::DispatchQueue::Attribute::serial, nullptr,
                                                     platform::QualityOfService::userInitiated))
    , requestSessionManager_(makeSession("request", 60, 86400))
    , uploadSessionManager_(makeSession("upload", 60, 86400))
    , downloadSessionManager_(makeSession("download", 60, 86400))
{
}

HttpSessionManager::~HttpSessionManager() = default;

// Takes a snapshot under the lock. Sessions made later are missing from it, and so are those
// already replaced; the backup and search sessions are skipped while they don't exist.
std::vector<std::shared_future<void>> HttpSessionManager::sessionsEnded() const
{
    std::lock_guard guard(lock_);
    std::vector<std::shared_future<void>> signals;
    for (const auto* session : {&requestSessionManager_, &uploadSessionManager_, &downloadSessionManager_,
                                &backupSessionManager_, &searchSessionManager_}) {
        if (*session) {
            signals.push_back((*session)->ended());
        }
    }
    return signals;
}

// Works on a copy of the base configuration, so the identifier and timeouts of one session don't
// reach another. Both timeouts are in seconds: the usual 60 and 86400 mean a minute per request
// and a day per resource. Without a provider the session gets no retrier.
std::shared_ptr<platform::HttpSession> HttpSessionManager::makeSession(std::string identifier, double requestTimeout,
                                                                       double resourceTimeout) const
{
    auto configuration = baseConfiguration_;
    configuration.identifier = "KorvanaAPI." + identifier;
    configuration.timeoutIntervalForRequest = std::chrono::duration<double>(requestTimeout);
    configuration.timeoutIntervalForResource = std::chrono::duration<double>(resourceTimeout);
    configuration.httpMaximumConnectionsPerHost = KorvanaConstants::httpMaximumConnectionsPerHostPerSession;
    return platform::HttpSession::create(std::move(configuration),
                                         configurationProvider_ ? configurationProvider_->requestRetrier() : nullptr);
}

std::shared_ptr<platform::HttpSession> HttpSessionManager::sessionManager(const KorvanaRequestData& requestData,
                                                                          SessionType type)
{
    // Held over both the test and the creation below, so that two threads asking at once can't
    // each make a backup or search session.
    std::lock_guard guard(lock_);
    // The scope is tested first, so a search made with the backup token uses the backup session.
    // That session also takes uploads and downloads, as the type is not looked at, and it allows a
    // request a full day.
    if (requestData.details.accessTokenScope == AccessTokenScope::backup()) {
        if (!backupSessionManager_) {
            backupSessionManager_ = makeSession("backup", 86400, 86400);
        }
        return backupSessionManager_;
    }
    // Searches get a session of their own because they need other limits: 180 seconds for the
    // request as well as for the whole resource.
    if (requestData.endpoint == Endpoint(Endpoint::Case::search)) {
        if (!searchSessionManager_) {
            searchSessionManager_ = makeSession("search", 180, 180);
        }
        return searchSessionManager_;
    }
    switch (type) {
    case SessionType::upload: return uploadSessionManager_;
    case SessionType::download: return downloadSessionManager_;
    case SessionType::request: return requestSessionManager_;
    }
    return requestSessionManager_;
}

// Replaces only these two sessions. A caller that already got the old one keeps it through its own
// shared pointer. A null argument is stored as it is, and sessionManager would then return null
// for that type.
void HttpSessionManager::replaceDownloadAndUploadSessionManagers(
    std::shared_ptr<platform::HttpSession> downloadSessionManager,
    std::shared_ptr<platform::HttpSession> uploadSessionManager)
{
    std::lock_guard guard(lock_);
    downloadSessionManager_ = std::move(downloadSessionManager);
    uploadSessionManager_ = std::move(uploadSessionManager);
}

// Tells whether a request still carries the current user token. Other scopes and requests with no
// header fields at all pass without a comparison, but fields that lack an Authorization entry
// fail.
bool HttpSessionManager::validatedAuthorizationHeader(const KorvanaRequestData& requestData) const
{
    const auto& details = requestData.details;
    if (details.accessTokenScope.kind() != AccessTokenScope::Kind::userSpace || details.headerFields.empty()) {
        return true;
    }
    auto header = details.headerFields.find("Authorization");
    if (header == details.headerFields.end()) {
        return false;
    }
    // The expected value is made afresh from the stored token, so a header built before the token
    // was replaced no longer matches. If no token is stored, the answer is false.
    auto bearer = details.accessTokenScope.bearerAccessToken();
    return bearer && header->second == *bearer;
}

// Maps a refused request to the most specific result its body allows. The order matters: a body
// that is no object goes to the general error, then comes the token end point's special case, then
// the known descriptions, then the known messages.
VerifiedResult HttpSessionManager::verifyBadRequestWithUnathorizedResponse(const platform::HttpError& error,
                                                                           const KorvanaRequestData& requestData,
                                                                           ResultType resultType)
{
    const auto& response = error.response();
    const auto url = response ? response->url : std::string("nil");
    // The body is parsed once, here: the error made from the refusal reads the same value.
    JSONValue object;
    // An empty or unparsable body leaves the value null, which the object test below sends to the
    // general error.
    if (response && !response->body.empty()) {
        object = platform::parseBoundedJSON(response->body).value_or(JSONValue());
    }
    // Captures by reference, so it must not be called once the object has been moved. The one
    // branch that moves it returns at once.
    auto fallback = [&]() -> VerifiedResult { return std::unexpected(APIError::from(error, object)); };
    if (!object.is_object()) {
        Log::Channel::API::calls().error("error: " + error.message() + "; request: " +
                                         std::string(httpMethodName(requestData.method)) + " " + url);
        return fallback();
    }
    // The token flows read an "invalid_grant" body themselves; only the token
    // endpoint's answers are passed on that way.
    if (requestData.endpoint.value() == Endpoint::Case::oAuth2 && resultType == ResultType::object &&
        stringValue(object, API::ErrorKeys::error) == std::string(API::ErrorKeys::invalidGrant)) {
        return ResultValue(std::move(object));
    }
    Log::Channel::API::calls().error(object.dump() + " for url: " + url);

    // An unknown description is no dead end: the search goes on with the message and ends in the
    // general error. If both texts are known, the description decides.
    if (auto description = stringValue(object, API::ErrorKeys::errorDescription)) {
        if (*description == API::ErrorKeys::notAuthorizedForQuessa) {
            return std::unexpected(APIError::qzNotAuthorized());
        }
        if (*description == API::ErrorKeys::noLongerAuthorizedForQuessa) {
            return std::unexpected(APIError::qzNoLongerAuthorized());
        }
        if (*description == API::ErrorKeys::unknownAccessToken) {
            return std::unexpected(APIError::badRequest(*description));
        }
    }
    if (auto message = stringValue(object, API::ErrorKeys::msg)) {
        if (isSharelinkPasswordDemand(*message)) {
            return std::unexpected(APIError::unauthorized(*message));
        }
        if (*message == API::ErrorKeys::sharePathTooLong) {
            return std::unexpected(APIError::sharePathTooLong());
        }
    }
    return fallback();
}

// Turns an answer into the expected type or an error. The search for an error comes before the
// test of the type, so a request that expects no content still fails if its object reports one.
VerifiedResult HttpSessionManager::handleSuccess(AnswerValue&& value, ResultType resultType)
{
    if (const auto* json = std::get_if<JSONValue>(&value)) {
        if (json->is_object()) {
            if (auto error = APIError::fromJSON(*json)) {
                return std::unexpected(*error);
            }
        }
    }
    if (resultType == ResultType::none) {
        return handleVoidCompletion();
    }
    // The value is moved into the result: an answer may be large.
    if (auto* bytes = std::get_if<Bytes>(&value)) {
        if (resultType == ResultType::bytes) {
            return ResultValue(std::move(*bytes));
        }
    } else if (auto* json = std::get_if<JSONValue>(&value)) {
        if (resultType == ResultType::object && json->is_object()) {
            return ResultValue(std::move(*json));
        }
        // Checked in full before the first element is moved, so an array with one wrong element is
        // refused as a whole.
        if (resultType == ResultType::objectList && isObjectList(*json)) {
            JSONObjectList list;
            list.reserve(json->size());
            for (auto& element : *json) {
                list.push_back(std::move(element));
            }
            return ResultValue(std::move(list));
        }
    }
    // Reached when content and expected type don't fit, for example an array where a single object
    // was asked for.
    return std::unexpected(APIError::unprocessableEntity("response is of an unknown format"));
}

// A failure inside the body overrules the successful status: {"code": "404", "msg": "gone"}
// becomes the error for status 404 with the text "gone". A null dictionary skips this step, and
// the answer goes straight to the type check.
VerifiedResult HttpSessionManager::searchSuccessForErrors(const JSONObject* dictionary, AnswerValue&& value,
                                                          const std::optional<std::string>& /*url*/,
                                                          ResultType resultType)
{
    if (dictionary) {
        if (auto code = retriveErrorCodeInResponse(*dictionary)) {
            return std::unexpected(APIError::byStatusCode(*code, stringValue(*dictionary, API::ErrorKeys::msg)));
        }
    }
    return handleSuccess(std::move(value), resultType);
}

bool HttpSessionManager::isSharelinkPasswordDemand(std::string_view message)
{
    // The whole message must match "Unauthorized: Sharelink [^ ]+ requires a
    // password": the fixed start, the fixed end, and between them a link of
    // at least one character and no space.
    constexpr std::string_view start = "Unauthorized: Sharelink ";
    constexpr std::string_view end = " requires a password";
    constexpr std::string_view pattern = API::ErrorKeys::sharelinkRequiresPassword;
    // Ties the two literals to the shared pattern, so changing the pattern alone stops the build
    // instead of letting the match drift away from it.
    static_assert(pattern.starts_with(start) && pattern.ends_with(end) &&
                  pattern.substr(start.size(), pattern.size() - start.size() - end.size()) == "[^ ]+");
    // The fixed parts have 24 and 20 characters, so a match needs at least 45. The length test
    // also keeps the start and end from overlapping and the unsigned subtraction below from
    // wrapping.
    if (message.size() <= start.size() + end.size() || !message.starts_with(start) || !message.ends_with(end)) {
        return false;
    }
    const auto link = message.substr(start.size(), message.size() - start.size() - end.size());
    return link.find(' ') == std::string_view::npos;
}

VerifiedResult HttpSessionManager::handleVoidCompletion()
{
    return ResultValue(EmptyResult{});
}

} // namespace korvana::api
