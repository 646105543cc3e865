#include <KorvanaPlatform/WebSocketError.h>
#include <KorvanaPlatform/WebSocketRequest.h>

#include "websocket/WebSocketURL.h"

#include <gtest/gtest.h>

namespace korvana::platform {
namespace {

using detail::parseWebSocketURL;
using detail::WebSocketURL;

TEST(WebSocketRequest, SetValueReplacesCaseInsensitivelyKeepsOrderAndRemoves)
{
    WebSocketRequest request;
    request.headers = {{"Authorization", "Bearer old"}, {"Sec-WebSocket-Version", "13"}, {"authorization", "dup"}};

    request.setValue("Bearer new", "AUTHORIZATION");
    EXPECT_EQ(request.headers, (WebSocketHeaders{{"Authorization", "Bearer new"}, {"Sec-WebSocket-Version", "13"}}));
    EXPECT_EQ(request.value("authorization"), "Bearer new");

    request.setValue("x", "X-Extra");
    EXPECT_EQ(request.headers.back(), (std::pair<std::string, std::string>{"X-Extra", "x"}));

    request.setValue(std::nullopt, "authorization");
    EXPECT_EQ(request.value("Authorization"), std::nullopt);
    EXPECT_EQ(request.headers.size(), 2u);
}

TEST(WebSocketURL, ParsesGoodURLs)
{
    const struct {
        const char* url;
        WebSocketURL expected;
        const char* hostHeader;
    } cases[] = {
        {"wss://sync.example.com/2.1/subscribe", {true, "sync.example.com", 443, "/2.1/subscribe"}, "sync.example.com"},
        {"WSS://h.example:8443", {true, "h.example", 8443, "/"}, "h.example:8443"},
        {"wss://h.example/p?a=1#frag", {true, "h.example", 443, "/p?a=1"}, "h.example"},
        {"wss://h.example?q", {true, "h.example", 443, "/?q"}, "h.example"},
        {"ws://127.0.0.1:9000/x", {false, "127.0.0.1", 9000, "/x"}, "127.0.0.1:9000"},
        {"ws://localhost/x", {false, "localhost", 80, "/x"}, "localhost"},
        {"ws://[::1]:81/", {false, "::1", 81, "/"}, "[::1]:81"},
        {"wss://[2001:db8::1]/", {true, "2001:db8::1", 443, "/"}, "[2001:db8::1]"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.url);
        const auto parsed = parseWebSocketURL(testCase.url);
        ASSERT_TRUE(parsed.has_value()) << parsed.error();
        EXPECT_EQ(*parsed, testCase.expected);
        EXPECT_EQ(parsed->hostHeader(), testCase.hostHeader);
    }
}

TEST(WebSocketURL, RefusesBadURLsWithoutRepeatingThem)
{
    const char* cases[] = {
        "https://h.example/",         // not a WebSocket scheme
        "h.example/x",                // no scheme
        "ws://sync.example.com/",     // plain to a remote host
        "ws://10.0.0.1/",             // plain to a remote address
        "wss://user:secret@h.example/",
        "wss:///path",
        "wss://h.example:/",
        "wss://h.example:0/",
        "wss://h.example:65536/",
        "wss://h.example:12ab/",
        "wss://[::1/",
        "wss://[nothost]/",
        "wss://h ex/",
        "wss://h.example/a b",
        "wss://h.example/a\r\nX: y",
    };
    for (const char* url : cases) {
        SCOPED_TRACE(url);
        const auto parsed = parseWebSocketURL(url);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().find("secret"), std::string::npos);
    }
}

TEST(WebSocketURL, HeaderFieldsAreCheckedForInjection)
{
    EXPECT_EQ(detail::invalidHeaderFields({{"Authorization", "Bearer a.b-c"}}, {"sync.v1"}), std::nullopt);
    EXPECT_TRUE(detail::invalidHeaderFields({{"Authorization", "Bearer x\r\nX-Evil: 1"}}, {}).has_value());
    EXPECT_TRUE(detail::invalidHeaderFields({{"Bad Name", "v"}}, {}).has_value());
    EXPECT_TRUE(detail::invalidHeaderFields({{"", "v"}}, {}).has_value());
    EXPECT_TRUE(detail::invalidHeaderFields({}, {"two words"}).has_value());
    // The value never appears in the reason.
    EXPECT_EQ(detail::invalidHeaderFields({{"Authorization", "secret\n"}}, {})->find("secret"), std::string::npos);
}

TEST(WebSocketError, DescriptionNamesKindStatusAndCloseCode)
{
    WebSocketError refused{WebSocketError::Kind::upgradeFailed, "refused", 403, std::nullopt, ""};
    EXPECT_EQ(refused.description(), "upgradeFailed (HTTP 403): refused");
    WebSocketError closed{WebSocketError::Kind::closedByPeer, "", std::nullopt, 4001, "bye"};
    EXPECT_EQ(closed.description(), "closedByPeer (close code 4001: bye)");
}

} // namespace
} // namespace korvana::platform
