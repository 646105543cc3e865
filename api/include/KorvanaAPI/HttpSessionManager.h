#pragma once

#include <KorvanaAPI/APIError.h>
#include <KorvanaAPI/KorvanaAPIRequestRetrier.h>
#include <KorvanaAPI/KorvanaRequestData.h>
#include <KorvanaAPI/ResultType.h>

#include <KorvanaCommon/Result.h>

#include <KorvanaPlatform/HttpSession.h>
#include <KorvanaPlatform/HttpSessionConfiguration.h>

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace korvana::platform {
class DispatchQueue;
}

namespace korvana::api {

/// Supplies the retry hook every session of the manager shares.
class HttpSessionConfigurationProvider {
public:
    virtual ~HttpSessionConfigurationProvider() = default;
    virtual std::shared_ptr<KorvanaAPIRequestRetrier> requestRetrier() const = 0;
};

struct HttpSessionDefaultConfigurationProvider : HttpSessionConfigurationProvider {
    explicit HttpSessionDefaultConfigurationProvider(std::shared_ptr<KorvanaAPIRequestRetrier> retrier)
        : retrier_(std::move(retrier))
    {
    }
    std::shared_ptr<KorvanaAPIRequestRetrier> requestRetrier() const override { return retrier_; }

private:
    std::shared_ptr<KorvanaAPIRequestRetrier> retrier_;
};

/// An answer body before verification: the raw bytes, or the parsed JSON.
using AnswerValue = std::variant<Bytes, JSONValue>;
using VerifiedResult = common::Result<ResultValue, APIError>;

/// Owns the HTTP sessions of the REST client (one per kind of traffic),
/// chooses the session of each request, supplies the one serial queue every
/// response is handled on, and turns answers into values or `APIError`s.
class HttpSessionManager {
public:
    enum class SessionType { upload, download, request };

    /// `baseConfiguration` carries what every session shares (certificates to
    /// trust, cookie storage, headers); the time-outs come from the session
    /// table (request, upload, download: 60 s / 86400 s; backup: 86400 s /
    /// 86400 s; search: 180 s / 180 s).
    explicit HttpSessionManager(std::shared_ptr<HttpSessionConfigurationProvider> configurationProvider,
                                platform::HttpSessionConfiguration baseConfiguration = {});
    ~HttpSessionManager();
    HttpSessionManager(const HttpSessionManager&) = delete;
    HttpSessionManager& operator=(const HttpSessionManager&) = delete;

    const std::shared_ptr<HttpSessionConfigurationProvider>& configurationProvider() const noexcept
    {
        return configurationProvider_;
    }

    /// The backup session for the backup scope, the search session for the
    /// search endpoint, else the session of `type`. Backup and search
    /// sessions are made on first use.
    std::shared_ptr<platform::HttpSession> sessionManager(const KorvanaRequestData& requestData, SessionType type);
    /// The serial queue "KorvanaAPIFrameworkQueue" every response is handled on.
    const std::shared_ptr<platform::DispatchQueue>& responseQueue() const noexcept { return responseQueue_; }
    void replaceDownloadAndUploadSessionManagers(std::shared_ptr<platform::HttpSession> downloadSessionManager,
                                                 std::shared_ptr<platform::HttpSession> uploadSessionManager);
    /// One signal per session the manager holds now, each ready once that
    /// session is gone for good (`platform::HttpSession::ended`): what an
    /// orderly shutdown waits for after letting go of the manager.
    std::vector<std::shared_future<void>> sessionsEnded() const;

    /// Whether a user-scope request's "Authorization" header still carries the
    /// current bearer value (other scopes and requests without header fields
    /// always pass).
    bool validatedAuthorizationHeader(const KorvanaRequestData& requestData) const;

    // Response verification. Each returns the one result the call delivers.

    /// A failed answer: its JSON body may be an "invalid_grant" the token
    /// flows read (on the `oAuth2` endpoint only), a partner-cloud refusal, a
    /// share-link password demand or a share path too long; else the HTTP
    /// client's error mapped by `APIError::from`.
    static VerifiedResult verifyBadRequestWithUnathorizedResponse(const platform::HttpError& error,
                                                                  const KorvanaRequestData& requestData,
                                                                  ResultType resultType);
    /// A successful answer whose value is neither a JSON object nor a list.
    /// The value is moved into the result.
    static VerifiedResult handleSuccess(AnswerValue&& value, ResultType resultType);
    /// A successful answer carrying a JSON object: a "code" with a "msg" in
    /// `dictionary` (when there is one) is a failure, anything else goes on to
    /// `handleSuccess`. `dictionary` may point into `value`: it is read before
    /// anything is moved out of `value`.
    static VerifiedResult searchSuccessForErrors(const JSONObject* dictionary, AnswerValue&& value,
                                                 const std::optional<std::string>& url, ResultType resultType);
    static VerifiedResult handleVoidCompletion();

    /// Whether a refusal's message is the server's demand for a share link's
    /// password: the whole text matches "Unauthorized: Sharelink [^ ]+
    /// requires a password". Compared piece by piece rather than with a
    /// regular expression, whose matching recurses once per character and
    /// would let a long message from the server exhaust the stack.
    static bool isSharelinkPasswordDemand(std::string_view message);

private:
    std::shared_ptr<platform::HttpSession> makeSession(std::string identifier, double requestTimeout,
                                                       double resourceTimeout) const;

    const std::shared_ptr<HttpSessionConfigurationProvider> configurationProvider_;
    const platform::HttpSessionConfiguration baseConfiguration_;
    const std::shared_ptr<platform::DispatchQueue> responseQueue_;
    mutable std::mutex lock_;
    std::shared_ptr<platform::HttpSession> requestSessionManager_;
    std::shared_ptr<platform::HttpSession> uploadSessionManager_;
    std::shared_ptr<platform::HttpSession> downloadSessionManager_;
    std::shared_ptr<platform::HttpSession> backupSessionManager_;
    std::shared_ptr<platform::HttpSession> searchSessionManager_;
};

} // namespace korvana::api
