#include "support/HttpTestServer.h"
#include "support/HttpTestSupport.h"

#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/HttpPercentEncoding.h>
#include <KorvanaPlatform/HttpSession.h>

#include <gtest/gtest.h>

#include <optional>

using namespace korvana::platform;
using namespace korvana::platform::testing;

namespace {

HttpRequest redirectTo(const HttpTestServer& server, const std::string& location)
{
    HttpRequest request;
    request.url = server.url("/redirect?to=" + percentEncode(location));
    return request;
}

} // namespace

// A server on loopback answers with a redirect; the session follows it only
// where it would send a request itself: plain HTTP stays on loopback, and
// leaving loopback takes https with the certificate verified.
TEST(HttpRedirects, PlainHttpNeverLeavesLoopback)
{
    HttpTestServer origin;
    HttpTestServer neighbour(HttpTestServer::Mode::plain, "127.0.0.2");
    HttpTestServer secure(HttpTestServer::Mode::tls);
    HttpSessionConfiguration configuration;
    configuration.httpCookieStorage = nullptr;
    auto session = HttpSession::create(configuration);

    // "0.0.0.0" is no loopback name, yet Linux connects it to this machine:
    // it stands for a plain-HTTP server elsewhere, and its answer (the origin
    // server's own "/status/203") must never become the result.
    struct Case {
        const char* name;
        std::string location;
        std::optional<HttpError::Kind> failure; ///< none: followed
        std::string body;
    };
    const std::vector<Case> cases = {
        {"a path on the same server", "/status/200", std::nullopt, "status 200"},
        {"another loopback address", neighbour.url("/status/201"), std::nullopt, "status 201"},
        {"plain HTTP to another host", origin.url("0.0.0.0", "/status/203"),
         HttpError::Kind::secureConnectionRequired, ""},
        {"plain HTTP to a name elsewhere", "http://redirect-target.invalid/x",
         HttpError::Kind::secureConnectionRequired, ""},
        {"another scheme", "ftp://127.0.0.1/x", HttpError::Kind::unsupportedURL, ""},
        // Allowed to go, and refused by the certificate check.
        {"https to another host", secure.url("0.0.0.0", "/status/200"),
         HttpError::Kind::serverCertificateUntrusted, ""},
    };
    for (const auto& c : cases) {
        ResultBox box;
        session->dataRequest(redirectTo(origin, c.location), DispatchQueue::create("redirects"), box.completion());
        const auto result = box.wait();
        ASSERT_TRUE(result) << c.name;
        EXPECT_EQ(box.calls(), 1) << c.name;
        if (!c.failure) {
            ASSERT_TRUE(result->has_value()) << c.name << ": " << result->error().message();
            EXPECT_EQ(text((*result)->body), c.body) << c.name;
            continue;
        }
        ASSERT_FALSE(result->has_value()) << c.name << " was followed: " << text((*result)->body);
        EXPECT_EQ(result->error().kind(), *c.failure) << c.name << ": " << result->error().message();
        if (*c.failure == HttpError::Kind::secureConnectionRequired) {
            EXPECT_NE(result->error().message().find("redirect to " + c.location), std::string::npos)
                << result->error().message();
        }
    }
    EXPECT_EQ(origin.hits("/redirect"), static_cast<int>(cases.size()));
    EXPECT_EQ(origin.hits("/status/200"), 1);
    EXPECT_EQ(neighbour.hits("/status/201"), 1);
    EXPECT_EQ(origin.hits("/status/203"), 0);
    EXPECT_EQ(secure.hits("/status/200"), 0);
}
