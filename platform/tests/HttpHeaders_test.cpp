#include "http/UrlPolicy.h"

#include <KorvanaPlatform/HttpError.h>
#include <KorvanaPlatform/HttpHeaders.h>
#include <KorvanaPlatform/HttpPercentEncoding.h>

#include <gtest/gtest.h>

#include <tuple>

using namespace korvana::platform;

TEST(HttpHeaders, LookupIgnoresCaseAndSetReplacesInPlace)
{
    HttpHeaders headers{{"Accept", "a"}, {"X-One", "1"}};
    headers.add("set-cookie", "a=1");
    headers.add("Set-Cookie", "b=2");
    EXPECT_EQ(headers.value("ACCEPT"), "a");
    EXPECT_FALSE(headers.value("Accept-Language"));

    headers.set("SET-COOKIE", "c=3");
    headers.set("x-two", "2");
    const std::vector<HttpHeaders::Field> expected = {
        {"Accept", "a"}, {"X-One", "1"}, {"set-cookie", "c=3"}, {"x-two", "2"}};
    EXPECT_EQ(headers.fields(), expected);

    HttpHeaders overrides{{"x-one", "one"}, {"Content-Type", "t"}};
    headers.merge(overrides);
    headers.remove("ACCEPT");
    const std::vector<HttpHeaders::Field> merged = {
        {"X-One", "one"}, {"set-cookie", "c=3"}, {"x-two", "2"}, {"Content-Type", "t"}};
    EXPECT_EQ(headers.fields(), merged);
}

TEST(HttpPercentEncoding, EncodesAllButUnreservedCharacters)
{
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"AZaz09-._~", "AZaz09-._~"},
        {"a b+c&d=e/f?", "a%20b%2Bc%26d%3De%2Ff%3F"},
        {"\xC3\xA9", "%C3%A9"},
        {std::string_view("\0", 1), "%00"},
        {"", ""},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(percentEncode(plain), encoded);
        EXPECT_EQ(percentDecode(encoded), std::string(plain));
    }
    EXPECT_EQ(percentEncode("a/b c", "/"), "a/b%20c");
    // Runs that stay and runs that are escaped, at either end, after what is
    // already in the output; a NUL in the allowed set is still escaped.
    const std::tuple<std::string_view, std::string_view, std::string_view> allowing[] = {
        {"//a b//", "/", "//a%20b//"},
        {"  x  ", "", "%20%20x%20%20"},
        {std::string_view("a\0b", 3), std::string_view("\0", 1), "a%00b"},
        {"!$&'()*+,;=:@/?#", "!$&'()*+,;=:@/?", "!$&'()*+,;=:@/?%23"},
    };
    for (const auto& [plain, allowed, encoded] : allowing) {
        EXPECT_EQ(percentEncode(plain, allowed), encoded);
        std::string out = "k=";
        appendPercentEncoded(out, plain, allowed);
        EXPECT_EQ(out, "k=" + std::string(encoded));
    }
    EXPECT_EQ(percentDecode("%2b%2B+"), "++" "+");
    for (const char* broken : {"%", "%4", "%G0", "a%zz"}) {
        EXPECT_FALSE(percentDecode(broken)) << broken;
    }
}

TEST(HttpUrlPolicy, OnlyLoopbackHostsMayUsePlainHttp)
{
    const std::pair<const char*, bool> hosts[] = {
        {"127.0.0.1", true},   {"127.255.3.4", true},   {"localhost", true},      {"LOCALHOST.", true},
        {"[::1]", true},       {"::1", true},           {"128.0.0.1", false},     {"example.com", false},
        {"[::2]", false},      {"127.0.0.1.nip.io", false}, {"localhost.example.com", false},
    };
    for (const auto& [host, loopback] : hosts) {
        EXPECT_EQ(detail::isLoopbackHost(host), loopback) << host;
    }
    EXPECT_FALSE(detail::checkUrl("https://example.com/a?b=c").refusal);
    EXPECT_FALSE(detail::checkUrl("http://[::1]:8080/").refusal);
    EXPECT_EQ(detail::checkUrl("http://example.com/").refusal->kind(), HttpError::Kind::secureConnectionRequired);
    EXPECT_EQ(detail::checkUrl("https://exa\r\nmple.com/").refusal->kind(), HttpError::Kind::badURL);
}

TEST(HttpUrlPolicy, RedirectsFollowTheRuleOfRequestsAndNeverLeaveLoopbackInPlain)
{
    using Kind = HttpError::Kind;
    struct Case {
        const char* from;
        const char* location;
        std::optional<Kind> refusal;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8080/a/b", "c?d=e", std::nullopt},
        {"http://127.0.0.1:8080/a", "/elsewhere", std::nullopt},
        {"http://127.0.0.1:8080/a", "http://127.0.0.2:9/x", std::nullopt},
        {"http://localhost/a", "http://[::1]/x", std::nullopt},
        {"http://127.0.0.1:8080/a", "https://example.com/x", std::nullopt},
        {"https://127.0.0.1/a", "http://127.0.0.1:8080/x", std::nullopt},
        {"https://example.com/a", "/x", std::nullopt},
        {"https://example.com/a", "https://example.org/x", std::nullopt},
        {"http://127.0.0.1:8080/a", "http://example.com/x", Kind::secureConnectionRequired},
        {"http://127.0.0.1:8080/a", "//example.com/x", Kind::secureConnectionRequired},
        {"http://127.0.0.1:8080/a", "HTTP://0.0.0.0:8080/x", Kind::secureConnectionRequired},
        {"https://example.com/a", "http://127.0.0.1/x", Kind::secureConnectionRequired},
        {"https://example.com/a", "http://example.com/x", Kind::secureConnectionRequired},
        {"http://127.0.0.1/a", "ftp://127.0.0.1/x", Kind::unsupportedURL},
        {"http://127.0.0.1/a", "file:///etc/passwd", Kind::badURL},
        {"http://127.0.0.1/a", "http://exa\r\nmple.com/", Kind::badURL},
    };
    for (const auto& c : cases) {
        const auto refusal = detail::checkRedirect(c.from, c.location);
        EXPECT_EQ(refusal ? std::optional<Kind>(refusal->kind()) : std::nullopt, c.refusal)
            << c.from << " -> " << c.location << (refusal ? ": " + refusal->message() : std::string());
    }
}
