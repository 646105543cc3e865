/*
 * Downloads an answer to a file and settles the call through the completion and token check of
 * KorvanaRequest. An object is created and initialised first; each send then encodes the request,
 * registers it with the session's retrier and starts the transfer. The result either goes to
 * verifyAPIResult as a file URL or to checkToken as an error, which may renew the token and send
 * again. Every send has its own gate, shared by the progress and result handlers, so a refused
 * first attempt leaves no state behind for the second.
 */
#include <KorvanaAPI/APILog.h>
#include <KorvanaAPI/KorvanaRequest.h>
#include <KorvanaAPI/URLEncoding.h>

#include <KorvanaPlatform/HttpError.h>
#include <KorvanaPlatform/HttpTask.h>

#include <mutex>

namespace korvana::api {

std::shared_ptr<KorvanaDownloadRequest> KorvanaDownloadRequest::create(
    KorvanaRequestData requestData, std::optional<KorvanaRequestDataType> requestDataType, ResultType resultType,
    std::shared_ptr<KorvanaRequestTokenRefresherProvider> tokenRefresherProvider, Completion completion)
{
    // Missing data and data of another kind both end as null here, and so fail alike before a
    // request exists.
    const KorvanaDownloadRequestData* downloadData =
        requestDataType ? std::get_if<KorvanaDownloadRequestData>(&*requestDataType) : nullptr;
    if (!downloadData) {
        throw APIError::unfulfilledRequirement("URL is required for the download request: " +
                                               requestData.endpoint.relativePath());
    }
    auto request = std::make_shared<KorvanaDownloadRequest>(PrivateTag{}, std::move(requestData), *downloadData,
                                                            resultType, std::move(tokenRefresherProvider),
                                                            std::move(completion));
    // Must come before any send: it fills requestURL_, which send() reads, and throws when the URL
    // or the authorization header is not usable.
    request->initialise();
    return request;
}

// `downloadData` is copied for the base and only then moved into the member; bases are initialised
// before members, so the base never sees a moved-from value.
KorvanaDownloadRequest::KorvanaDownloadRequest(PrivateTag tag, KorvanaRequestData requestData,
                                               KorvanaDownloadRequestData downloadData, ResultType resultType,
                                               std::shared_ptr<KorvanaRequestTokenRefresherProvider> tokenRefresherProvider,
                                               Completion completion)
    : KorvanaRequest(tag, std::move(requestData), KorvanaRequestDataType(downloadData), resultType,
                     std::move(tokenRefresherProvider), std::move(completion))
    , downloadData_(std::move(downloadData))
{
}

std::shared_ptr<platform::HttpTask> KorvanaDownloadRequest::send()
{
    // The destination is not removed up front: the HTTP client writes a
    // private temporary file beside it and renames it over the destination
    // only when the download succeeded, or writes into it in place.
    auto session = httpSessionManager_->sessionManager(requestData_, HttpSessionManager::SessionType::download);
    platform::HttpRequest request;
    request.method = std::string(httpMethodName(requestData_.method));
    request.url = requestURL_;
    request.headers = headers();
    if (requestData_.details.timeoutInterval) {
        request.timeoutInterval = std::chrono::duration<double>(*requestData_.details.timeoutInterval);
    }
    auto encoded = URLEncoding::encode(std::move(request), requestData_.details.parameters);
    if (!encoded) {
        // On a first send this leaves through perform(); on a repeated one resend() catches it and
        // delivers it.
        throw encoded.error();
    }
    auto retrier = retrierOf(session);
    if (retrier) {
        retrier->addRequestInfo(*encoded, requestData_);
    }
    // Only the progress of an accepted answer is the file's progress. The gate
    // knows the task (weakly) and learns of success from the completion, so
    // the last report, which may come after the call has answered, still counts.
    struct ProgressGate {
        std::mutex lock;
        std::weak_ptr<platform::HttpTask> task;
        bool accepted = false;
    };
    auto gate = std::make_shared<ProgressGate>();
    ProgressHandler progress;
    if (downloadData_.progress) {
        progress = [gate, handler = downloadData_.progress](const platform::HttpProgress& report) {
            bool accepted;
            {
                std::lock_guard guard(gate->lock);
                // Once open, the gate stays open. A status of 206 opens it; a 401, or no status
                // yet, leaves it shut and the report is dropped, not kept for later.
                if (!gate->accepted) {
                    auto task = gate->task.lock();
                    auto status = task ? task->statusCode() : std::nullopt;
                    gate->accepted = status && *status >= 200 && *status <= 299;
                }
                accepted = gate->accepted;
            }
            // Called with the lock released, so a slow handler does not hold up the result
            // handler, which takes the same lock.
            if (accepted) {
                handler(report);
            }
        };
    }
    // Copied beforehand because the call below moves the request, and the order in which its
    // arguments are evaluated is not fixed. The retrier's entry is removed with this copy.
    auto sent = *encoded;
    auto task = session->downloadRequest(
        std::move(*encoded), downloadData_.url, httpSessionManager_->responseQueue(),
        [self = shared_from_this(), retrier, sent = std::move(sent), gate](platform::HttpResult result) {
            if (retrier) {
                retrier->deleteRequestInfo(sent);
            }
            if (result) {
                std::lock_guard guard(gate->lock);
                gate->accepted = true;
            }
            if (!result) {
                // Goes past the endpoint cases of verifyAPIResult: an unauthorized error may lead
                // to one renewal and a new send, others are delivered as they are.
                self->checkToken(APIError::from(result.error()));
                return;
            }
            if (!result->fileURL || self->resultType() != ResultType::fileURL) {
                self->checkToken(APIError::unprocessableEntity("response is of an unknown format"));
                return;
            }
            self->verifyAPIResult(ResultValue(*result->fileURL));
        },
        std::move(progress),
        downloadData_.inPlace ? platform::HttpDownloadMode::inPlace : platform::HttpDownloadMode::replace);
    // A report may already be running on another thread, hence the lock.
    std::lock_guard guard(gate->lock);
    gate->task = task;
    return task;
}

} // namespace korvana::api
