#pragma once

#include <KorvanaAPI/APICancelable.h>
#include <KorvanaAPI/APIError.h>
#include <KorvanaAPI/HttpSessionManager.h>
#include <KorvanaAPI/KorvanaRequestData.h>
#include <KorvanaAPI/KorvanaRequestTokenRefresherProvider.h>
#include <KorvanaAPI/ResultType.h>

#include <KorvanaCommon/Result.h>

#include <KorvanaPlatform/HttpSession.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>

namespace korvana::api {

/// What a builder hands its caller: a call ready to be started.
class KorvanaRequestProtocol {
public:
    virtual ~KorvanaRequestProtocol() = default;
    /// Starts the call and returns its cancel handle. Throws `APIError` for a
    /// call that cannot be sent; the completion is then not called.
    virtual std::shared_ptr<APICancelable> perform(std::source_location where = std::source_location::current()) = 0;
};

/// One call of the REST API. It sends itself through the HTTP client,
/// verifies the answer on the response queue and delivers exactly one result
/// to its completion. A user- or backup-scope call refused as unauthorised
/// asks the token refresher once and then sends itself once more.
///
/// The object keeps itself alive until it has answered; the caller need not
/// hold it.
class KorvanaRequest : public KorvanaRequestProtocol, public std::enable_shared_from_this<KorvanaRequest> {
protected:
    struct PrivateTag {};

public:
    using Completion = std::function<void(VerifiedResult)>;

    /// Resolves the URL (throws `APIError::unwrapping` "Could not unwrap the
    /// request URL for <endpoint>") and checks the Authorization header
    /// (throws `APIError::badRequest` "validatedAuthorizationHeader failed").
    static std::shared_ptr<KorvanaRequest> create(KorvanaRequestData requestData,
                                                  std::optional<KorvanaRequestDataType> requestDataType,
                                                  ResultType resultType,
                                                  std::shared_ptr<KorvanaRequestTokenRefresherProvider> tokenRefresherProvider,
                                                  Completion completion);

    KorvanaRequest(PrivateTag, KorvanaRequestData requestData, std::optional<KorvanaRequestDataType> requestDataType,
                   ResultType resultType, std::shared_ptr<KorvanaRequestTokenRefresherProvider> tokenRefresherProvider,
                   Completion completion);
    ~KorvanaRequest() override;
    KorvanaRequest(const KorvanaRequest&) = delete;
    KorvanaRequest& operator=(const KorvanaRequest&) = delete;

    std::shared_ptr<APICancelable> perform(std::source_location where = std::source_location::current()) override;

    /// Delivers `error`, or starts the one token check of this object.
    void checkToken(APIError error);
    /// Turns a verified result into the completion's (failures on the token
    /// endpoints are mapped; others go to the token check).
    void verifyAPIResult(VerifiedResult result);
    /// Sorts a finished answer into a value or an error. The body is moved
    /// into the value, not copied: it may be megabytes of a file's content.
    VerifiedResult handleResponse(const std::optional<std::string>& answeredURL, platform::HttpResult&& result,
                                  bool rawBody);

    /// Stops the call: the transfer in flight and any later re-send.
    void cancel();

    const KorvanaRequestData& requestData() const noexcept { return requestData_; }
    const std::string& requestURL() const noexcept { return requestURL_; }
    ResultType resultType() const noexcept { return resultType_; }
    /// The HTTP client task of the latest send.
    std::shared_ptr<platform::HttpTask> httpRequest() const;
    std::optional<APIError> previousCheckTokenError() const;

protected:
    void initialise(); // throws; the checks of `create`
    /// `perform`, writing the start line only when `logStart` is set.
    std::shared_ptr<APICancelable> performSend(std::source_location where, bool logStart);

    /// Sends the call once; returns the started task. Subclasses send their
    /// own way. Throws `APIError` before anything is sent.
    virtual std::shared_ptr<platform::HttpTask> send();

    /// Registers `request` with the session's retrier and starts it as a JSON
    /// answer; the answer is sorted and verified on the response queue (a
    /// successful one, or one that `isAnsweredWhereRead`, on the request
    /// data's `answerQueue`, when it has one).
    std::shared_ptr<platform::HttpTask> startJSONRequest(const std::shared_ptr<platform::HttpSession>& session,
                                                         platform::HttpRequest request,
                                                         std::optional<platform::HttpUploadSource> upload,
                                                         ProgressHandler progress);
    /// Logs a JSON call's answer, lets the retrier forget the request and
    /// sorts the answer (see `handleResponse`).
    VerifiedResult readJSONAnswer(const platform::HttpRequest& sent,
                                  const std::shared_ptr<KorvanaRequestRetrierProtocol>& retrier,
                                  platform::HttpResult&& result);
    /// Records the retrier of `session` for this send.
    std::shared_ptr<KorvanaRequestRetrierProtocol> retrierOf(const std::shared_ptr<platform::HttpSession>& session);
    /// The request's header fields as HTTP header fields.
    platform::HttpHeaders headers() const;
    /// Delivers the final result, once.
    void deliver(VerifiedResult result);
    /// The result a cancelled call delivers.
    static APIError cancelledError();
    bool isCancelled() const;
    std::string logText() const;

    KorvanaRequestData requestData_;
    const std::optional<KorvanaRequestDataType> requestDataType_;
    const ResultType resultType_;
    const Completion completion_;
    const std::shared_ptr<HttpSessionManager> httpSessionManager_;
    std::string requestURL_;
    const std::shared_ptr<KorvanaRequestTokenRefresherProvider> tokenRefresherProvider_;

private:
    std::shared_ptr<platform::HttpTask> triggerRequest();
    std::shared_ptr<platform::HttpTask> triggerDataRequest();
    std::shared_ptr<platform::HttpTask> triggerPatchRequest();
    void handleCheckAndRefreshUserTokenResult(common::Result<bool, APIError> result);
    void handleCheckAndRefreshBackupTokenResult(common::Result<bool, APIError> result);
    void resend(std::source_location where);

    mutable std::mutex lock_;
    std::shared_ptr<platform::HttpTask> httpRequest_;
    std::shared_ptr<KorvanaRequestRetrierProtocol> retrier_;
    std::optional<APIError> previousCheckTokenError_;
    bool cancelled_ = false;
    bool completed_ = false;
};

/// Downloads one remote file into a local file. The body goes to a private
/// temporary file beside the destination, renamed over it on success; a
/// failed or cancelled download leaves an existing destination as it was.
class KorvanaDownloadRequest : public KorvanaRequest {
public:
    /// Throws `APIError::unfulfilledRequirement` ("URL is required for the
    /// download request: " + relative path) unless the data type is `download`.
    static std::shared_ptr<KorvanaDownloadRequest>
    create(KorvanaRequestData requestData, std::optional<KorvanaRequestDataType> requestDataType, ResultType resultType,
           std::shared_ptr<KorvanaRequestTokenRefresherProvider> tokenRefresherProvider, Completion completion);

    KorvanaDownloadRequest(PrivateTag tag, KorvanaRequestData requestData, KorvanaDownloadRequestData downloadData,
                           ResultType resultType,
                           std::shared_ptr<KorvanaRequestTokenRefresherProvider> tokenRefresherProvider,
                           Completion completion);

    const KorvanaDownloadRequestData& downloadData() const noexcept { return downloadData_; }

protected:
    std::shared_ptr<platform::HttpTask> send() override;

private:
    const KorvanaDownloadRequestData downloadData_;
};

} // namespace korvana::api
