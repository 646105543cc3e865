/*
 * Pins down which failed requests are sent again, how often and after what delay. A request has to
 * be registered together with its endpoint, method and token scope; `should` then weighs those
 * against the error and counts each re-send it grants. The tests walk through the rules by table,
 * then check that registration starts and ends the tracking, and that requests differing in URL,
 * headers, body or time-out keep separate counters.
 */
#include <KorvanaAPI/KorvanaAPIRequestRetrier.h>

#include <KorvanaPlatform/HttpError.h>

#include <gtest/gtest.h>

using namespace korvana::api;
using korvana::platform::HttpError;
using korvana::platform::HttpRequest;
using korvana::platform::HttpResponse;

namespace {

// Only endpoint, method and scope vary between the cases; the remaining details are the same
// filler for each.
KorvanaRequestData dataFor(Endpoint endpoint, HTTPMethod method, AccessTokenScope scope)
{
    return KorvanaRequestData{endpoint, std::nullopt, method,
                              KorvanaRequestDataDetails(APIHostType::korvana, Endpoint::tokenInfo(nullptr), {},
                                                        std::nullopt, scope, std::nullopt)};
}

HttpError status(int code)
{
    HttpResponse response;
    response.statusCode = code;
    return HttpError::unacceptableStatus(response);
}

HttpRequest requestTo(const std::string& url, const std::string& method)
{
    HttpRequest request;
    request.url = url;
    request.method = method;
    return request;
}

} // namespace

TEST(KorvanaAPIRequestRetrier, BuiltInRules)
{
    const auto backup = AccessTokenScope::backup();
    const auto user = AccessTokenScope::userSpace();
    const Endpoint file(Endpoint::Case::file);
    const HttpError timeout(HttpError::Kind::timedOut, "t");
    const HttpError noHost(HttpError::Kind::cannotFindHost, "h");

    struct Case {
        const char* name;
        Endpoint endpoint;
        HTTPMethod method;
        AccessTokenScope scope;
        HttpError error;
        // Zero means the very first failure is already final, and the delay of such a row is not
        // looked at.
        int retries;      // re-sends granted in a row
        double delay;     // seconds before each
    };
    const Case cases[] = {
        {"backup PUT file 503", file, HTTPMethod::PUT, backup, status(503), 3, 0.5},
        {"backup GET file time-out", file, HTTPMethod::GET, backup, timeout, 3, 0.5},
        {"backup GET file 404", file, HTTPMethod::GET, backup, status(404), 0, 0},
        {"backup POST file 503", file, HTTPMethod::POST, backup, status(503), 0, 0},
        {"user GET file 500", file, HTTPMethod::GET, user, status(500), 0, 0},
        {"user GET any host-not-found", Endpoint(Endpoint::Case::zone), HTTPMethod::GET, user, noHost, 4, 1.5},
        {"user GET time-out", Endpoint(Endpoint::Case::zone), HTTPMethod::GET, user, timeout, 0, 0},
        {"user POST host-not-found", Endpoint(Endpoint::Case::zone), HTTPMethod::POST, user, noHost, 0, 0},
        {"custom GET host-not-found", Endpoint(Endpoint::Case::zone), HTTPMethod::GET, AccessTokenScope::custom("x"),
         noHost, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets its own retrier, because the URL is the same throughout and a count left
        // by one row would use up the next one's re-sends.
        KorvanaAPIRequestRetrier retrier;
        auto request = requestTo("https://h/x", std::string(httpMethodName(c.method)));
        retrier.addRequestInfo(request, dataFor(c.endpoint, c.method, c.scope));
        for (int attempt = 0; attempt < c.retries; ++attempt) {
            auto decision = retrier.should(request, c.error);
            EXPECT_TRUE(decision.shouldRetry) << attempt;
            EXPECT_DOUBLE_EQ(decision.delay.count(), c.delay);
        }
        // One call past the limit must be refused, and the refusal must leave the count alone:
        // after three grants and this call it is still 3.
        EXPECT_FALSE(retrier.should(request, c.error).shouldRetry);
        EXPECT_EQ(retrier.trackedInfo(request)->retryCount, c.retries);
    }
}

TEST(KorvanaAPIRequestRetrier, OnlyRegisteredRequestsAndFirstRegistrationCounts)
{
    KorvanaAPIRequestRetrier retrier;
    auto request = requestTo("https://h/file", "GET");
    auto data = dataFor(Endpoint(Endpoint::Case::file), HTTPMethod::GET, AccessTokenScope::backup());
    // The same error on the same request is granted three lines below, so what decides here is the
    // missing registration.
    EXPECT_FALSE(retrier.should(request, status(503)).shouldRetry);

    retrier.addRequestInfo(request, data);
    EXPECT_TRUE(retrier.should(request, status(503)).shouldRetry);
    // Registering again must not reset the counter to 0, or a request registered anew on each send
    // would be retried without end.
    retrier.addRequestInfo(request, data);
    EXPECT_EQ(retrier.trackedInfo(request)->retryCount, 1);

    EXPECT_EQ(retrier.trackedCount(), 1U);
    retrier.deleteRequestInfo(request);
    EXPECT_EQ(retrier.trackedCount(), 0U);
    EXPECT_FALSE(retrier.should(request, status(503)).shouldRetry);
}

TEST(KorvanaAPIRequestRetrier, RequestsThatDifferInAnyPartAreTrackedApart)
{
    KorvanaAPIRequestRetrier retrier;
    const auto data = dataFor(Endpoint(Endpoint::Case::file), HTTPMethod::GET, AccessTokenScope::backup());
    const auto base = requestTo("https://h/file?name=a", "GET");
    auto header = base;
    header.headers.set("Range", "bytes=0-1");
    auto body = base;
    body.body = {'x'};
    auto timeout = base;
    timeout.timeoutInterval = std::chrono::seconds(5);
    // Each entry departs from `base` in exactly one part, so a key that left that part out would
    // merge two of them and lower the tracked count.
    const std::vector<HttpRequest> requests = {base, header, body, timeout, requestTo("https://h/file?name=b", "GET")};
    for (const auto& request : requests) {
        retrier.addRequestInfo(request, data);
    }
    EXPECT_EQ(retrier.trackedCount(), requests.size());

    // Only the counter of the variant that failed may move, although the data registered for all
    // five is identical.
    EXPECT_TRUE(retrier.should(header, status(503)).shouldRetry);
    EXPECT_EQ(retrier.trackedInfo(header)->retryCount, 1);
    EXPECT_EQ(retrier.trackedInfo(base)->retryCount, 0);

    retrier.deleteRequestInfo(body);
    EXPECT_EQ(retrier.trackedCount(), requests.size() - 1);
    EXPECT_FALSE(retrier.trackedInfo(body));
    for (const auto& request : {base, header, timeout}) {
        EXPECT_TRUE(retrier.trackedInfo(request));
    }
}
