// The in-memory cookie jar: cleared at sign-out while sessions keep using it.

#include "support/HttpTestServer.h"
#include "support/HttpTestSupport.h"

#include <KorvanaPlatform/HttpCookieStorage.h>
#include <KorvanaPlatform/HttpSession.h>

#include <gtest/gtest.h>

using namespace korvana::platform;
using namespace korvana::platform::testing;

namespace {

// Sends a request through the session, blocks until it completes and returns the body of `/echo`,
// in which the callers look for the Cookie header that was sent.
std::string echoedHeaders(HttpSession& session, const HttpTestServer& server)
{
    HttpRequest request;
    request.url = server.url("/echo");
    ResultBox echo;
    session.dataRequest(request, DispatchQueue::create("cookie-tests"), echo.completion());
    auto result = echo.wait();
    // The outer value is empty when no completion came, the inner one when the transfer failed.
    // The failure must be recorded here: the empty string returned would otherwise satisfy the
    // later check that no Cookie header is present.
    if (!result || !result->has_value()) {
        ADD_FAILURE() << "no answer from /echo";
        return {};
    }
    return std::string((*result)->body.begin(), (*result)->body.end());
}

} // namespace

TEST(HttpCookieStorage, RemovingAllCookiesEmptiesTheJarForEverySessionUsingIt)
{
    HttpTestServer server;
    auto storage = HttpCookieStorage::create();
    HttpSessionConfiguration configuration;
    // The test keeps its own pointer to the jar, so it can count and clear cookies while the
    // session uses it.
    configuration.httpCookieStorage = storage;
    auto session = HttpSession::create(configuration);
    EXPECT_EQ(storage->cookieCount(), 0U);
    storage->removeAllCookies(); // an empty jar stays empty

    HttpRequest set;
    set.url = server.url("/cookie/set");
    ResultBox setBox;
    session->dataRequest(set, DispatchQueue::create("cookie-tests"), setBox.completion());
    // This only waits for a completion; the count that follows shows that the cookie was stored.
    ASSERT_TRUE(setBox.wait());
    EXPECT_EQ(storage->cookieCount(), 1U);
    EXPECT_NE(echoedHeaders(*session, server).find("Cookie: session=s3cr3t"), std::string::npos);

    storage->removeAllCookies();
    EXPECT_EQ(storage->cookieCount(), 0U);
    // The session still uses the jar: nothing is sent now, and a cookie set
    // again is kept again.
    EXPECT_EQ(echoedHeaders(*session, server).find("Cookie:"), std::string::npos);
    ResultBox again;
    session->dataRequest(set, DispatchQueue::create("cookie-tests"), again.completion());
    ASSERT_TRUE(again.wait());
    EXPECT_EQ(storage->cookieCount(), 1U);
}
