#pragma once

#include <KorvanaAPI/AccessTokenScope.h>
#include <KorvanaAPI/Endpoint.h>
#include <KorvanaAPI/HTTPMethod.h>
#include <KorvanaAPI/KorvanaRequestData.h>

#include <KorvanaPlatform/HttpRequest.h>
#include <KorvanaPlatform/HttpRetrier.h>

#include <mutex>
#include <cstddef>
#include <optional>
#include <unordered_map>
#include <vector>

namespace korvana::api {

/// One retry rule. Every filter is optional: absent accepts everything, a
/// present but empty list accepts nothing.
struct RetriableRequestDefinition {
    std::optional<std::vector<Endpoint>> endPoints;
    std::optional<std::vector<HTTPMethod>> methods;
    /// Transport error codes ("NSURLErrorDomain") that allow a re-send.
    std::optional<std::vector<int>> allowedNSURLErrorCodes;
    /// HTTP status codes of refused answers that allow a re-send.
    std::optional<std::vector<int>> allowedHTTPErrorCodes;
    std::optional<AccessTokenScope> accessTokenScope;
    int maxRetryCount = 0;
    /// Seconds before each re-send.
    double requestCoolDownTime = 0;
};

/// The built-in rules, in order: `backupGetAndPutFile` (backup-scope GET and
/// PUT on `file`, 3 re-sends 0.5 s apart after a time-out or a 5xx) and
/// `fetchUser` (user-scope GET on any endpoint, 4 re-sends 1.5 s apart after
/// host-not-found).
namespace KorvanaInternalConstants::RequestRetrier {
RetriableRequestDefinition backupGetAndPutFile();
RetriableRequestDefinition fetchUser();
std::vector<RetriableRequestDefinition> retriableRequestDefinitions();
} // namespace KorvanaInternalConstants::RequestRetrier

/// The retry bookkeeping the request objects register their calls with.
class KorvanaRequestRetrierProtocol {
public:
    virtual ~KorvanaRequestRetrierProtocol() = default;
    /// Registers `request` (if not yet tracked) with the endpoint, method and
    /// scope of `requestData` and a count of 0.
    virtual void addRequestInfo(const platform::HttpRequest& request, const KorvanaRequestData& requestData) = 0;
    virtual void deleteRequestInfo(const platform::HttpRequest& request) = 0;
};

/// Decides, after every failed attempt on any session, whether the HTTP client
/// sends the same request again, by the first rule that matches the tracked
/// request; counts attempts per request. Thread-safe.
class KorvanaAPIRequestRetrier : public platform::HttpRetrier, public KorvanaRequestRetrierProtocol {
public:
    struct RequestRetrierInfo {
        Endpoint endPoint;
        HTTPMethod method;
        AccessTokenScope accessTokenScope;
        int retryCount = 0;
    };

    explicit KorvanaAPIRequestRetrier(std::vector<RetriableRequestDefinition> definitions =
                                          KorvanaInternalConstants::RequestRetrier::retriableRequestDefinitions());

    void addRequestInfo(const platform::HttpRequest& request, const KorvanaRequestData& requestData) override;
    void deleteRequestInfo(const platform::HttpRequest& request) override;

    /// The decision for a failed attempt of `request` (the retry hook calls this).
    platform::HttpRetryDecision should(const platform::HttpRequest& request, const platform::HttpError& error);

    void retry(const platform::HttpTask& task, const platform::HttpError& error,
               std::function<void(platform::HttpRetryDecision)> completion) override;

    /// The tracked entry of `request`, for diagnostics and tests.
    std::optional<RequestRetrierInfo> trackedInfo(const platform::HttpRequest& request) const;
    std::size_t trackedCount() const;

private:
    /// Equal requests hash alike (the method, URL and body decide).
    struct RequestHash {
        std::size_t operator()(const platform::HttpRequest& request) const noexcept;
    };

    const std::vector<RetriableRequestDefinition> retriableRequestDefinitions_;
    mutable std::mutex lock_;
    /// Equal requests share one entry.
    std::unordered_map<platform::HttpRequest, RequestRetrierInfo, RequestHash> trackedRequests_;
};

} // namespace korvana::api
