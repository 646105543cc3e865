#include <KorvanaAPI/APILog.h>
#include <KorvanaAPI/JSONAnswerReader.h>
#include <KorvanaAPI/KorvanaConstants.h>
#include <KorvanaAPI/KorvanaManager.h>
#include <KorvanaAPI/KorvanaRequest.h>
#include <KorvanaAPI/URLEncoding.h>

#include <KorvanaPlatform/BoundedJSON.h>
#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/HttpError.h>
#include <KorvanaPlatform/HttpTask.h>

#include <algorithm>
#include <cctype>

namespace korvana::api {

bool isAnsweredWhereRead(const APIError& error)
{
    return error.kind() == APIError::Kind::notFound;
}

namespace {

/// The handle a caller gets: it reaches whatever send of the call is current.
class RequestHandle final : public APICancelable {
public:
    explicit RequestHandle(std::shared_ptr<KorvanaRequest> request) : request_(std::move(request)) {}
    void cancel() override { request_->cancel(); }
    std::shared_ptr<platform::HttpTask> task() const override { return request_->httpRequest(); }

private:
    std::shared_ptr<KorvanaRequest> request_;
};

bool isJSONContentType(const platform::HttpHeaders& headers)
{
    auto type = headers.value("Content-Type");
    if (!type) {
        return false;
    }
    std::string lower;
    for (char c : *type) {
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    lower = lower.substr(0, lower.find(';'));
    while (!lower.empty() && lower.back() == ' ') {
        lower.pop_back();
    }
    return lower == "application/json" || lower.ends_with("+json") || lower == "text/json";
}

std::string bodyText(const Bytes& body)
{
    return std::string(body.begin(), body.end());
}

std::string parametersText(const std::optional<Parameters>& parameters)
{
    // For the log only: a text that is not UTF-8 is written with replacement
    // characters instead of ending the program.
    return parameters ? parameters->dump(-1, ' ', false, Parameters::error_handler_t::replace) : std::string("{}");
}

} // namespace

std::shared_ptr<KorvanaRequest> KorvanaRequest::create(
    KorvanaRequestData requestData, std::optional<KorvanaRequestDataType> requestDataType, ResultType resultType,
    std::shared_ptr<KorvanaRequestTokenRefresherProvider> tokenRefresherProvider, Completion completion)
{
    auto request = std::make_shared<KorvanaRequest>(PrivateTag{}, std::move(requestData), std::move(requestDataType),
                                                    resultType, std::move(tokenRefresherProvider),
                                                    std::move(completion));
    request->initialise();
    return request;
}

KorvanaRequest::KorvanaRequest(PrivateTag, KorvanaRequestData requestData,
                               std::optional<KorvanaRequestDataType> requestDataType, ResultType resultType,
                               std::shared_ptr<KorvanaRequestTokenRefresherProvider> tokenRefresherProvider,
                               Completion completion)
    : requestData_(std::move(requestData))
    , requestDataType_(std::move(requestDataType))
    , resultType_(resultType)
    , completion_(std::move(completion))
    , httpSessionManager_(KorvanaManager::shared().httpSessionManager())
    , tokenRefresherProvider_(std::move(tokenRefresherProvider))
{
}

void KorvanaRequest::initialise()
{
    auto url = baseURLWithPath(APIHostType::korvana, requestData_.endpoint);
    if (!url) {
        throw APIError::unwrapping("Could not unwrap the request URL for " + requestData_.endpoint.description());
    }
    requestURL_ = std::move(*url);
    if (!httpSessionManager_->validatedAuthorizationHeader(requestData_)) {
        throw APIError::badRequest("validatedAuthorizationHeader failed");
    }
}

KorvanaRequest::~KorvanaRequest()
{
    // The text is built only for a channel that writes it: a request ends
    // for every call, and the parameters can be long.
    if (auto& log = Log::Channel::API::memory(); log.isEnabled(platform::LogLevel::debug)) {
        log.debug(logText(), std::source_location::current());
    }
}

std::string KorvanaRequest::logText() const
{
    return requestURL_ + " parameters: " + parametersText(requestData_.details.parameters);
}

std::shared_ptr<platform::HttpTask> KorvanaRequest::httpRequest() const
{
    std::lock_guard guard(lock_);
    return httpRequest_;
}

std::optional<APIError> KorvanaRequest::previousCheckTokenError() const
{
    std::lock_guard guard(lock_);
    return previousCheckTokenError_;
}

bool KorvanaRequest::isCancelled() const
{
    std::lock_guard guard(lock_);
    return cancelled_;
}

APIError KorvanaRequest::cancelledError()
{
    return APIError::error(UnderlyingError{std::string(platform::HttpError::urlErrorDomain),
                                           platform::HttpError::codeFor(platform::HttpError::Kind::cancelled),
                                           "cancelled"});
}

std::shared_ptr<APICancelable> KorvanaRequest::perform(std::source_location where)
{
    return performSend(where, true);
}

std::shared_ptr<APICancelable> KorvanaRequest::performSend(std::source_location where, bool logStart)
{
    if (auto& log = Log::Channel::API::calls(); logStart && log.isEnabled(platform::LogLevel::info)) {
        log.info(logText(), where);
    }
    auto task = send();
    bool cancelNow = false;
    {
        std::lock_guard guard(lock_);
        httpRequest_ = task;
        cancelNow = cancelled_;
    }
    // A cancel that came while this send was being started reaches it too.
    if (cancelNow && task) {
        task->cancel();
    }
    return std::make_shared<RequestHandle>(shared_from_this());
}

void KorvanaRequest::cancel()
{
    std::shared_ptr<platform::HttpTask> task;
    {
        std::lock_guard guard(lock_);
        cancelled_ = true;
        task = httpRequest_;
    }
    if (task) {
        task->cancel();
    }
}

std::shared_ptr<platform::HttpTask> KorvanaRequest::send()
{
    if (resultType_ == ResultType::bytes) {
        return triggerDataRequest();
    }
    if (requestData_.method == HTTPMethod::PATCH) {
        return triggerPatchRequest();
    }
    return triggerRequest();
}

namespace {

/// "scheme://authority" of an absolute URL as written; empty when `url` has none.
std::string_view originOf(std::string_view url)
{
    auto scheme = url.find("://");
    if (scheme == std::string_view::npos) {
        return {};
    }
    return url.substr(0, url.find_first_of("/?#", scheme + 3));
}

/// Whether two origins are the same without regard to ASCII case.
bool sameOrigin(std::string_view left, std::string_view right)
{
    return left.size() == right.size() && std::equal(left.begin(), left.end(), right.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

/// Whether `url` is on one of the service's own origins: its API base URL or
/// one of its OAuth2 end points. Without a service configuration there is
/// nothing to tell them apart by, and every URL counts as the service's.
bool isServiceOrigin(const std::string& url)
{
    auto config = KorvanaManager::shared().korvanaConfig();
    if (!config) {
        return true;
    }
    const auto origin = originOf(url);
    if (origin.empty()) {
        return false;
    }
    if (sameOrigin(originOf(config->apiBaseURL()), origin)) {
        return true;
    }
    for (const auto& endPoint : {config->authorizeEndPoint(), config->tokenEndPoint(), config->tokenInfoEndPoint(),
                                 config->revokeEndPoint()}) {
        if (endPoint && sameOrigin(originOf(endPoint->endPointAbsoluteURL()), origin)) {
            return true;
        }
    }
    return false;
}

} // namespace

platform::HttpHeaders KorvanaRequest::headers() const
{
    platform::HttpHeaders headers;
    // The service's bearer token goes only to the service: an external
    // identity provider's end points never see it.
    const bool bearerAllowed = isServiceOrigin(requestURL_);
    for (const auto& [name, value] : requestData_.details.headerFields) {
        if (!bearerAllowed && platform::HttpHeaders::namesEqual(name, "Authorization") &&
            value.starts_with("Bearer ")) {
            continue;
        }
        headers.set(name, value);
    }
    return headers;
}

std::shared_ptr<KorvanaRequestRetrierProtocol>
KorvanaRequest::retrierOf(const std::shared_ptr<platform::HttpSession>& session)
{
    auto retrier = std::dynamic_pointer_cast<KorvanaRequestRetrierProtocol>(session->retrier());
    std::lock_guard guard(lock_);
    retrier_ = retrier;
    return retrier;
}

std::shared_ptr<platform::HttpTask> KorvanaRequest::triggerRequest()
{
    auto session = httpSessionManager_->sessionManager(requestData_, HttpSessionManager::SessionType::request);
    platform::HttpRequest request;
    request.method = std::string(httpMethodName(requestData_.method));
    request.url = requestURL_;
    request.headers = headers();
    if (requestData_.details.timeoutInterval) {
        request.timeoutInterval = std::chrono::duration<double>(*requestData_.details.timeoutInterval);
    }
    // Basic credentials go with the call unless it already carries a token.
    if (const auto& credentials = requestData_.authentication;
        credentials && credentials->password && !request.headers.contains("Authorization")) {
        request.headers.set("Authorization",
                            "Basic " + base64Encode(credentials->username + ":" + *credentials->password));
    }
    auto encoded = requestData_.method == HTTPMethod::POST
                       ? KorvanaURLEncoding::encode(std::move(request), requestData_.details.parameters)
                       : URLEncoding::encode(std::move(request), requestData_.details.parameters);
    if (!encoded) {
        throw encoded.error();
    }
    retrierOf(session);
    return startJSONRequest(session, std::move(*encoded), std::nullopt, {});
}

std::shared_ptr<platform::HttpTask> KorvanaRequest::triggerDataRequest()
{
    auto session = httpSessionManager_->sessionManager(requestData_, HttpSessionManager::SessionType::request);
    platform::HttpRequest request;
    request.method = std::string(httpMethodName(requestData_.method));
    request.url = requestURL_;
    request.headers = headers();
    if (requestData_.details.timeoutInterval) {
        request.timeoutInterval = std::chrono::duration<double>(*requestData_.details.timeoutInterval);
    }
    auto encoded = requestData_.method == HTTPMethod::POST
                       ? KorvanaURLEncoding::encode(std::move(request), requestData_.details.parameters)
                       : URLEncoding::encode(std::move(request), requestData_.details.parameters);
    if (!encoded) {
        throw encoded.error();
    }
    auto retrier = retrierOf(session);
    if (retrier) {
        retrier->addRequestInfo(*encoded, requestData_);
    }
    // The closure is copied into the handler, so a report that arrives after
    // the call has answered still reaches it.
    ProgressHandler progress;
    std::shared_ptr<platform::HttpBodySink> sink;
    if (requestDataType_) {
        if (const auto* handler = std::get_if<ProgressHandler>(&*requestDataType_)) {
            progress = *handler;
        } else if (const auto* streamed = std::get_if<KorvanaStreamedBodyData>(&*requestDataType_)) {
            sink = streamed->sink;
        }
    }
    auto handler = [self = shared_from_this(), retrier, sent = *encoded](platform::HttpResult result) {
        if (retrier) {
            retrier->deleteRequestInfo(sent);
        }
        if (!result) {
            const auto& response = result.error().response();
            Log::Channel::API::response().error(sent.url + ": " +
                                                (response ? bodyText(response->body) : std::string("nil")));
            self->verifyAPIResult(std::unexpected(APIError::from(result.error())));
            return;
        }
        self->verifyAPIResult(self->handleResponse(result->url, std::move(result), true));
    };
    if (sink) {
        // The sink has taken the body: a streamed answer that succeeded is
        // settled where the transfer ended, on the session's I/O thread, and
        // the caller's completion hands it on to its own queue; so a read
        // costs no hop through the response queue. Failures (which may renew
        // the token and send again) are handled on the response queue as
        // every other call's are.
        auto queue = httpSessionManager_->responseQueue();
        return session->streamRequest(
            std::move(*encoded), std::move(sink), nullptr,
            [queue, handler = std::move(handler)](platform::HttpResult result) mutable {
                if (result) {
                    handler(std::move(result));
                    return;
                }
                queue->async([handler = std::move(handler), result = std::move(result)]() mutable {
                    handler(std::move(result));
                });
            });
    }
    return session->dataRequest(std::move(*encoded), httpSessionManager_->responseQueue(), std::move(handler),
                                std::move(progress));
}

std::shared_ptr<platform::HttpTask> KorvanaRequest::triggerPatchRequest()
{
    auto url = requestURL_;
    auto parameters = requestData_.details.parameters;
    if (!requestDataType_) {
        // A metadata PATCH: parameters URL-encoded, no body of its own.
        auto session = httpSessionManager_->sessionManager(requestData_, HttpSessionManager::SessionType::request);
        platform::HttpRequest request;
        request.method = "PATCH";
        request.url = url;
        request.headers = headers();
        if (requestData_.details.timeoutInterval) {
            request.timeoutInterval = std::chrono::duration<double>(*requestData_.details.timeoutInterval);
        }
        auto encoded = URLEncoding::encode(std::move(request), parameters);
        if (!encoded) {
            throw encoded.error();
        }
        retrierOf(session);
        return startJSONRequest(session, std::move(*encoded), std::nullopt, {});
    }
    const auto* patch = std::get_if<KorvanaPatchRequestData>(&*requestDataType_);
    if (!patch) {
        throw APIError::unfulfilledRequirement("URL is required for the download request: " +
                                               requestData_.endpoint.relativePath());
    }
    if (parameters) {
        (*parameters)["offset"] = patch->offset;
        if (auto withQuery = addParameters(url, *parameters)) {
            url = *withQuery;
        }
    }
    auto session = httpSessionManager_->sessionManager(requestData_, HttpSessionManager::SessionType::request);
    platform::HttpRequest request;
    request.method = std::string(httpMethodName(requestData_.method));
    request.url = url;
    request.headers = headers();
    request.headers.set("Content-Type", "application/octet-stream");
    if (requestData_.details.timeoutInterval) {
        request.timeoutInterval = std::chrono::duration<double>(*requestData_.details.timeoutInterval);
    }
    retrierOf(session);
    return startJSONRequest(session, std::move(request), platform::HttpUploadSource::bytes(patch->data),
                            patch->progress);
}

std::shared_ptr<platform::HttpTask> KorvanaRequest::startJSONRequest(const std::shared_ptr<platform::HttpSession>& session,
                                                                     platform::HttpRequest request,
                                                                     std::optional<platform::HttpUploadSource> upload,
                                                                     ProgressHandler progress)
{
    std::shared_ptr<KorvanaRequestRetrierProtocol> retrier;
    {
        std::lock_guard guard(lock_);
        retrier = retrier_;
    }
    // Registered before the send starts, so that even the first, fastest
    // failure finds its entry.
    if (retrier) {
        retrier->addRequestInfo(request, requestData_);
    }
    if (requestData_.answerQueue && !upload) {
        // Answered on the caller's queue straight from the transfer: a
        // successful answer, and an answer saying the item is not there, are
        // read and completed there (neither has a token to check). Transport
        // failures, and the other answers that read as errors, go on to the
        // response queue, where every call's token check and re-send run.
        auto answered = [self = shared_from_this(), retrier, sent = request,
                         queue = httpSessionManager_->responseQueue()](platform::HttpResult result) mutable {
            if (!result && result.error().isTransportError()) {
                queue->async([self, retrier, sent = std::move(sent), result = std::move(result)]() mutable {
                    self->verifyAPIResult(self->readJSONAnswer(sent, retrier, std::move(result)));
                });
                return;
            }
            auto verified = self->readJSONAnswer(sent, retrier, std::move(result));
            if (verified || isAnsweredWhereRead(verified.error())) {
                self->verifyAPIResult(std::move(verified));
                return;
            }
            queue->async([self, verified = std::move(verified)]() mutable {
                self->verifyAPIResult(std::move(verified));
            });
        };
        return session->dataRequest(std::move(request), requestData_.answerQueue, std::move(answered),
                                    std::move(progress));
    }
    auto handler = [self = shared_from_this(), retrier, sent = request](platform::HttpResult result) {
        self->verifyAPIResult(self->readJSONAnswer(sent, retrier, std::move(result)));
    };
    if (upload) {
        return session->uploadRequest(std::move(request), std::move(*upload), httpSessionManager_->responseQueue(),
                                      std::move(handler), std::move(progress));
    }
    return session->dataRequest(std::move(request), httpSessionManager_->responseQueue(), std::move(handler),
                                std::move(progress));
}

VerifiedResult KorvanaRequest::readJSONAnswer(const platform::HttpRequest& sent,
                                              const std::shared_ptr<KorvanaRequestRetrierProtocol>& retrier,
                                              platform::HttpResult&& result)
{
    if (result) {
        // The body may be megabytes of file content: its text is made only
        // when it is written.
        if (Log::Channel::API::response().isEnabled(platform::LogLevel::debug)) {
            Log::Channel::API::response().debug(sent.url + ": " + bodyText(result->body));
        }
    } else {
        const auto& response = result.error().response();
        Log::Channel::API::response().error(sent.url + ": " + result.error().message() + " -> " +
                                            (response ? bodyText(response->body) : std::string("nil")));
    }
    if (retrier) {
        retrier->deleteRequestInfo(sent);
    }
    return handleResponse(result ? std::optional<std::string>(result->url) : std::nullopt, std::move(result),
                          resultType_ == ResultType::none);
}

VerifiedResult KorvanaRequest::handleResponse(const std::optional<std::string>& answeredURL,
                                              platform::HttpResult&& result, bool rawBody)
{
    if (!result) {
        Log::Channel::API::response().warning(result.error().message());
        return HttpSessionManager::verifyBadRequestWithUnathorizedResponse(result.error(), requestData_, resultType_);
    }
    auto& body = result->body;
    // Error entries are looked for in a raw body only when it says it is JSON:
    // a file's own content is never taken for an error. The raw body is handed
    // on as it came, without a copy.
    if (rawBody) {
        AnswerValue raw(std::in_place_type<Bytes>, std::move(body));
        if (isJSONContentType(result->headers)) {
            auto parsed = platform::parseBoundedJSON(std::get<Bytes>(raw));
            if (parsed && parsed->is_object()) {
                return HttpSessionManager::searchSuccessForErrors(&*parsed, std::move(raw), answeredURL, resultType_);
            }
        }
        return HttpSessionManager::handleSuccess(std::move(raw), resultType_);
    }
    // Parsed with a depth limit, and moved rather than copied from here on:
    // copying a JSON value recurses once per level.
    AnswerValue answer{JSONValue()};
    if (!body.empty()) {
        if (const auto& reader = requestData_.answerReader; reader && reader->read(body)) {
            // The caller's reader took the answer: an object without the
            // entries an error is read from, so the empty object in its place
            // goes on as that answer would.
            answer = JSONValue::object();
        } else {
            auto parsed = requestData_.arrayStream ? platform::parseBoundedJSON(body, *requestData_.arrayStream)
                                                   : platform::parseBoundedJSON(body);
            if (!parsed) {
                return std::unexpected(APIError::unprocessableEntity("The answer has an unknown format"));
            }
            answer = std::move(*parsed);
        }
    }
    const auto& parsed = std::get<JSONValue>(answer);
    if (parsed.is_object()) {
        return HttpSessionManager::searchSuccessForErrors(&parsed, std::move(answer), answeredURL, resultType_);
    }
    return HttpSessionManager::handleSuccess(std::move(answer), resultType_);
}

void KorvanaRequest::verifyAPIResult(VerifiedResult result)
{
    if (result) {
        if (resultTypeOfValue(*result) != resultType_) {
            deliver(std::unexpected(APIError::unwrapping(
                "success values type mismatch " + std::string(resultTypeName(resultType_)) + " vs. " +
                std::string(resultTypeName(resultTypeOfValue(*result))))));
            return;
        }
        deliver(std::move(result));
        return;
    }
    auto error = std::move(result).error();
    switch (requestData_.endpoint.value()) {
    case Endpoint::Case::tokenInfo:
        deliver(std::unexpected(std::move(error)));
        return;
    case Endpoint::Case::oAuth2:
        if (error.kind() == APIError::Kind::qzNoLongerAuthorized || error.kind() == APIError::Kind::qzNotAuthorized) {
            deliver(std::unexpected(std::move(error)));
        } else {
            deliver(std::unexpected(APIError::unauthorized(".oAuth2 failed")));
        }
        return;
    default:
        checkToken(std::move(error));
    }
}

void KorvanaRequest::checkToken(APIError error)
{
    const auto scope = requestData_.details.accessTokenScope;
    if (scope.isCustom() || error.kind() != APIError::Kind::unauthorized || isCancelled()) {
        deliver(std::unexpected(std::move(error)));
        return;
    }
    if (error.text()) {
        if (HttpSessionManager::isSharelinkPasswordDemand(*error.text())) {
            deliver(std::unexpected(std::move(error)));
            return;
        }
    }
    {
        std::unique_lock guard(lock_);
        if (previousCheckTokenError_) {
            guard.unlock();
            deliver(std::unexpected(std::move(error)));
            return;
        }
        previousCheckTokenError_ = error;
    }
    auto config = KorvanaManager::shared().korvanaConfig();
    auto token = scope.accessToken();
    auto provider = tokenRefresherProvider_;
    if (!provider) {
        // Nobody can renew the token: the same outcome as a refused renewal.
        if (scope.kind() == AccessTokenScope::Kind::userSpace) {
            handleCheckAndRefreshUserTokenResult(false);
        } else {
            handleCheckAndRefreshBackupTokenResult(false);
        }
        return;
    }
    // The refresher may answer on any queue; the answer is handled on the
    // response queue like every other step of the call.
    auto queue = httpSessionManager_->responseQueue();
    auto self = shared_from_this();
    if (scope.kind() == AccessTokenScope::Kind::userSpace) {
        provider->checkAndRefreshUserToken(token, config, error, [self, queue](common::Result<bool, APIError> result) {
            queue->async([self, result]() { self->handleCheckAndRefreshUserTokenResult(result); });
        });
    } else {
        provider->checkAndRefreshBackupToken(token, config, error, [self, queue](common::Result<bool, APIError> result) {
            queue->async([self, result]() { self->handleCheckAndRefreshBackupTokenResult(result); });
        });
    }
}

void KorvanaRequest::handleCheckAndRefreshUserTokenResult(common::Result<bool, APIError> result)
{
    if (!result) {
        deliver(std::unexpected(result.error()));
        return;
    }
    const auto& scope = requestData_.details.accessTokenScope;
    auto bearer = *result ? scope.bearerAccessToken() : std::nullopt;
    if (!bearer) {
        static constexpr const char* text = "refreshToken userscope authorizationHeaderDict is nil";
        Log::Channel::API::authorization().warning(text);
        deliver(std::unexpected(APIError::unauthorized(text)));
        return;
    }
    if (requestData_.endpoint.value() != Endpoint::Case::tokenInfo) {
        requestData_.details.headerFields["Authorization"] = *bearer;
    }
    auto& parameters = requestData_.details.parameters;
    if (parameters && parameters->is_object() && parameters->contains("access_token")) {
        if (auto token = scope.accessToken()) {
            (*parameters)["access_token"] = *token;
        }
    }
    resend(std::source_location::current());
}

void KorvanaRequest::handleCheckAndRefreshBackupTokenResult(common::Result<bool, APIError> /*result*/)
{
    // Re-sent whatever the refresher answered: the stored backup token is what counts.
    auto bearer = requestData_.details.accessTokenScope.bearerAccessToken();
    if (!bearer) {
        deliver(std::unexpected(APIError::unwrapping("refreshToken backup authorizationHeaderDict is nil")));
        return;
    }
    // The other header fields (a range, say) stay; only the token changes.
    requestData_.details.headerFields["Authorization"] = *bearer;
    resend(std::source_location::current());
}

void KorvanaRequest::resend(std::source_location where)
{
    if (isCancelled()) {
        deliver(std::unexpected(cancelledError()));
        return;
    }
    // A refused token may end a request the service had already served. A
    // directory creation that asked for a free name would then make a second
    // directory beside the first ("A (1)"); sent again, it asks to keep a
    // directory of that name, and the answer is the one the first sending
    // made.
    auto& parameters = requestData_.details.parameters;
    if (requestData_.endpoint.value() == Endpoint::Case::directories && requestData_.method == HTTPMethod::POST &&
        parameters && parameters->is_object()) {
        const auto onExist = parameters->find("on_exist");
        if (onExist != parameters->end() && *onExist == "autoname") {
            *onExist = "override";
        }
    }
    try {
        perform(where);
    } catch (const APIError& error) {
        deliver(std::unexpected(error));
    }
}

void KorvanaRequest::deliver(VerifiedResult result)
{
    {
        std::lock_guard guard(lock_);
        if (completed_) {
            return;
        }
        completed_ = true;
    }
    if (completion_) {
        completion_(std::move(result));
    }
}

} // namespace korvana::api
