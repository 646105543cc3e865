/*
 * Decides whether a failed request is sent again. A request has to be registered first, which
 * stores its end point, method, scope and a retry count of zero under the request itself. On a
 * failure the rules are tried in order, and the first one that fits raises the count and sets the
 * delay. Requests that were not registered or have been deleted are not retried. One lock guards
 * the table of tracked requests.
 */
#include <KorvanaAPI/KorvanaAPIRequestRetrier.h>

#include <KorvanaPlatform/HttpError.h>
#include <KorvanaPlatform/HttpTask.h>

#include <algorithm>
#include <functional>
#include <string_view>

namespace korvana::api {

namespace KorvanaInternalConstants::RequestRetrier {

// Retries reading and writing a file with the backup token up to three times, half a second apart.
// Every status from 500 to 599 qualifies, as does the one listed URL error.
RetriableRequestDefinition backupGetAndPutFile()
{
    std::vector<int> serverErrors;
    for (int code = 500; code < 600; ++code) {
        serverErrors.push_back(code);
    }
    return RetriableRequestDefinition{
        .endPoints = std::vector<Endpoint>{Endpoint::Case::file},
        .methods = std::vector<HTTPMethod>{HTTPMethod::GET, HTTPMethod::PUT},
        .allowedNSURLErrorCodes = std::vector<int>{-1001},
        .allowedHTTPErrorCodes = std::move(serverErrors),
        .accessTokenScope = AccessTokenScope::backup(),
        .maxRetryCount = 3,
        .requestCoolDownTime = 0.5,
    };
}

// An absent list and an empty one mean opposite things here. The absent end points accept any end
// point, while the empty status list accepts no status, so an answer from the server is not
// retried under this rule.
RetriableRequestDefinition fetchUser()
{
    return RetriableRequestDefinition{
        .endPoints = std::nullopt,
        .methods = std::vector<HTTPMethod>{HTTPMethod::GET},
        .allowedNSURLErrorCodes = std::vector<int>{-1003},
        .allowedHTTPErrorCodes = std::vector<int>{},
        .accessTokenScope = AccessTokenScope::userSpace(),
        .maxRetryCount = 4,
        .requestCoolDownTime = 1.5,
    };
}

std::vector<RetriableRequestDefinition> retriableRequestDefinitions()
{
    return {backupGetAndPutFile(), fetchUser()};
}

} // namespace KorvanaInternalConstants::RequestRetrier

namespace {

// A missing filter lets everything through, and an empty one nothing.
template <class T>
bool accepts(const std::optional<std::vector<T>>& filter, const T& value)
{
    return !filter || std::find(filter->begin(), filter->end(), value) != filter->end();
}

// A failure with a status is judged by the status list alone, even if the URL error codes would
// accept it.
bool errorAllowed(const RetriableRequestDefinition& rule, const platform::HttpError& error)
{
    if (auto status = error.statusCode()) {
        return accepts(rule.allowedHTTPErrorCodes, *status);
    }
    if (!rule.allowedNSURLErrorCodes) {
        return true;
    }
    // The domain is tested too, because an error from another domain could have the same number
    // with another meaning.
    return error.domain() == platform::HttpError::urlErrorDomain && accepts(rule.allowedNSURLErrorCodes, error.code());
}

} // namespace

// Equal requests must get equal hashes, so only parts that the equality of requests also compares
// may go in. Requests that differ elsewhere merely share a hash, and the equality test of the map
// keeps them apart.
std::size_t KorvanaAPIRequestRetrier::RequestHash::operator()(const platform::HttpRequest& request) const noexcept
{
    const std::string_view body(reinterpret_cast<const char*>(request.body.data()), request.body.size());
    std::size_t hash = std::hash<std::string_view>{}(request.url);
    for (const std::string_view part : {std::string_view(request.method), body}) {
        hash ^= std::hash<std::string_view>{}(part) + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
    }
    return hash;
}

KorvanaAPIRequestRetrier::KorvanaAPIRequestRetrier(std::vector<RetriableRequestDefinition> definitions)
    : retriableRequestDefinitions_(std::move(definitions))
{
}

void KorvanaAPIRequestRetrier::addRequestInfo(const platform::HttpRequest& request,
                                              const KorvanaRequestData& requestData)
{
    std::lock_guard guard(lock_);
    // Registering a request that is already tracked changes nothing, so its retry count is not set
    // back to zero.
    trackedRequests_.try_emplace(request, RequestRetrierInfo{requestData.endpoint, requestData.method,
                                                             requestData.details.accessTokenScope, 0});
}

void KorvanaAPIRequestRetrier::deleteRequestInfo(const platform::HttpRequest& request)
{
    std::lock_guard guard(lock_);
    trackedRequests_.erase(request);
}

platform::HttpRetryDecision KorvanaAPIRequestRetrier::should(const platform::HttpRequest& request,
                                                             const platform::HttpError& error)
{
    std::lock_guard guard(lock_);
    // The whole request is the key, so one that was altered after its registration is not found
    // and gets no retry.
    auto entry = trackedRequests_.find(request);
    if (entry == trackedRequests_.end()) {
        return platform::HttpRetryDecision::doNotRetry();
    }
    auto& info = entry->second;
    for (const auto& rule : retriableRequestDefinitions_) {
        // The count belongs to the request and not to the rule. With a limit of three, the counts
        // 0, 1 and 2 pass and the fourth failure is final, unless a later rule with a higher limit
        // also fits.
        if (info.retryCount < rule.maxRetryCount && accepts(rule.methods, info.method) &&
            accepts(rule.endPoints, info.endPoint) &&
            (!rule.accessTokenScope || *rule.accessTokenScope == info.accessTokenScope) && errorAllowed(rule, error)) {
            ++info.retryCount;
            return platform::HttpRetryDecision::retryAfter(std::chrono::duration<double>(rule.requestCoolDownTime));
        }
    }
    return platform::HttpRetryDecision::doNotRetry();
}

void KorvanaAPIRequestRetrier::retry(const platform::HttpTask& task, const platform::HttpError& error,
                                     std::function<void(platform::HttpRetryDecision)> completion)
{
    // Decided under the lock, answered after it is released: the completion
    // may re-enter the HTTP client.
    completion(should(task.request(), error));
}

std::optional<KorvanaAPIRequestRetrier::RequestRetrierInfo>
KorvanaAPIRequestRetrier::trackedInfo(const platform::HttpRequest& request) const
{
    std::lock_guard guard(lock_);
    const auto entry = trackedRequests_.find(request);
    if (entry == trackedRequests_.end()) {
        return std::nullopt;
    }
    // Returns a copy, which stays valid after the lock is released and the entry erased.
    return entry->second;
}

std::size_t KorvanaAPIRequestRetrier::trackedCount() const
{
    std::lock_guard guard(lock_);
    return trackedRequests_.size();
}

} // namespace korvana::api
