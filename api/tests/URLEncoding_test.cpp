/*
 * Checks to the character how JSON parameters become form text, and where that text ends up: in
 * the body of a POST or PUT, in the query of a GET or DELETE. Tables of URLs then check that
 * URLEncoding::encode and addParameters build equal results and refuse the same input, and that
 * splitURL yields parts which join back into the URL they came from. Expected text is spelled out
 * in full, so a change in key order, escaping or bracket handling fails a comparison.
 */
#include <KorvanaAPI/URLEncoding.h>

#include "core/URLParts.h"

#include <gtest/gtest.h>

using namespace korvana::api;

namespace {
std::string bodyOf(const korvana::platform::HttpRequest& request)
{
    return std::string(request.body.begin(), request.body.end());
}
// The fixed URL has no query, so whatever follows a '?' in an encoded URL came from the
// parameters.
korvana::platform::HttpRequest requestFor(const char* method)
{
    korvana::platform::HttpRequest request;
    request.method = method;
    request.url = "https://api.example.com/file";
    return request;
}
} // namespace

TEST(URLEncoding, FormEncodingIsTextExact)
{
    // Keys are expected in sorted order, not in the order of the literal: t and f give "f=0&t=1",
    // and "deep" comes before "path". An array repeats its key with "[]", a nested object adds
    // "[key]" for each level, and the brackets are escaped as %5B and %5D. Booleans become 1 and
    // 0, a space becomes %20 rather than '+', and other text is escaped byte by byte in UTF-8, so
    // 'ü' takes two escapes, %C3%BC.
    const std::pair<JSONObject, std::string> cases[] = {
        {{{"a", "b"}}, "a=b"},
        {{{"ids", {"a", "b"}}}, "ids%5B%5D=a&ids%5B%5D=b"},
        {{{"dir", {{"path", "/x"}, {"deep", {{"k", 1}}}}}}, "dir%5Bdeep%5D%5Bk%5D=1&dir%5Bpath%5D=%2Fx"},
        {{{"t", true}, {"f", false}}, "f=0&t=1"},
        {{{"n", 12}, {"x", -1.5}}, "n=12&x=-1.5"},
        {{{"name", "a+b&c=d#e f"}}, "name=a%2Bb%26c%3Dd%23e%20f"},
        {{{"key&x=1", "v"}}, "key%26x%3D1=v"},
        {{{"name", "Grüße ✓"}}, "name=Gr%C3%BC%C3%9Fe%20%E2%9C%93"},
        {{{"safe", "A-z_0.9~"}}, "safe=A-z_0.9~"},
    };
    for (const auto& [parameters, expected] : cases) {
        EXPECT_EQ(formEncode(parameters), expected) << parameters.dump();
    }
}

TEST(URLEncoding, PostBodyCarriesPlainRepeatedKeysOtherMethodsKeepBrackets)
{
    // The key "odd[]" holds a plain string. The POST body still drops its brackets, giving
    // "odd=v", so the removal does not depend on the value being an array.
    const JSONObject parameters{{"ids", {"a", "b"}}, {"name", "n"}, {"odd[]", "v"}};

    auto post = KorvanaURLEncoding::encode(requestFor("POST"), parameters);
    ASSERT_TRUE(post);
    EXPECT_EQ(bodyOf(*post), "ids=a&ids=b&name=n&odd=v");
    EXPECT_EQ(post->url, "https://api.example.com/file");
    EXPECT_EQ(post->headers.value("Content-Type"), "application/x-www-form-urlencoded; charset=utf-8");

    auto get = KorvanaURLEncoding::encode(requestFor("GET"), parameters);
    ASSERT_TRUE(get);
    EXPECT_TRUE(get->body.empty());
    EXPECT_EQ(get->url, "https://api.example.com/file?ids%5B%5D=a&ids%5B%5D=b&name=n&odd%5B%5D=v");

    // PUT goes through URLEncoding here, not KorvanaURLEncoding, and its body keeps the escaped
    // brackets.
    auto put = URLEncoding::encode(requestFor("PUT"), parameters);
    ASSERT_TRUE(put);
    EXPECT_EQ(bodyOf(*put), "ids%5B%5D=a&ids%5B%5D=b&name=n&odd%5B%5D=v");

    auto del = URLEncoding::encode(requestFor("DELETE"), JSONObject{{"path", "/a b"}});
    ASSERT_TRUE(del);
    EXPECT_EQ(del->url, "https://api.example.com/file?path=%2Fa%20b");
}

TEST(URLEncoding, AddParametersAppendsAndEscapesEverythingReserved)
{
    // A parameter of the same name is not replaced: the old a=1 stays and a=2 follows it.
    EXPECT_EQ(addParameters("https://h/p?a=1", JSONObject{{"a", 2}}), "https://h/p?a=1&a=2");
    // Left unescaped, the '&' and '=' in this value would turn the rest of the name into a second
    // parameter, on_exist.
    EXPECT_EQ(addParameters("https://h/p", JSONObject{{"name", "x+y&on_exist=overwrite"}}),
              "https://h/p?name=x%2By%26on_exist%3Doverwrite");
    EXPECT_EQ(addParameters("https://h/p#frag", JSONObject{{"b", true}}), "https://h/p?b=1#frag");
    EXPECT_EQ(addParameters("https://h/p", JSONObject::object()), "https://h/p");
    EXPECT_FALSE(addParameters("not a url", JSONObject{{"a", 1}}));
    EXPECT_FALSE(addParameters("/relative/only", JSONObject{{"a", 1}}));

    EXPECT_EQ(addFragment("https://h/p?q=1", "frag"), "https://h/p?q=1#frag");
    EXPECT_FALSE(addFragment("::", "frag"));
}

TEST(URLEncoding, ParametersJoinTheQueryOfEveryShapeOfURL)
{
    struct Case {
        const char* url;
        std::optional<std::string> withParameters; // none: the URL is refused
    };
    // An empty query takes the parameters without a leading '&', while "q=0" needs one. A '?'
    // after '#' belongs to the fragment, so "#f?g" moves behind the parameters as it is. The
    // refused URLs have an unclosed bracket, a space, an empty host or no scheme.
    const Case cases[] = {
        {"https://h/p", "https://h/p?a=1&b=x%20y"},
        {"https://h/p?", "https://h/p?a=1&b=x%20y"},
        {"https://h/p?q=0", "https://h/p?q=0&a=1&b=x%20y"},
        {"https://h/p?q=0#f?g", "https://h/p?q=0&a=1&b=x%20y#f?g"},
        {"https://h/p#f", "https://h/p?a=1&b=x%20y#f"},
        {"https://h/p?#", "https://h/p?a=1&b=x%20y#"},
        {"https://h", "https://h?a=1&b=x%20y"},
        {"https://u:p@[::1]:8/p", "https://u:p@[::1]:8/p?a=1&b=x%20y"},
        {"https://[::1/p", std::nullopt},
        {"https://h/p q", std::nullopt},
        {"https:///p", std::nullopt},
        {"://h/p", std::nullopt},
        {"h/p", std::nullopt},
    };
    const JSONObject parameters{{"a", 1}, {"b", "x y"}};
    for (const auto& c : cases) {
        // The query of a GET and the helper that appends parameters agree.
        auto request = requestFor("GET");
        request.url = c.url;
        const auto encoded = URLEncoding::encode(request, parameters);
        // A refusal becomes nullopt before the comparison, so a refused URL is never dereferenced.
        EXPECT_EQ(encoded ? std::optional(encoded->url) : std::nullopt, c.withParameters) << c.url;
        EXPECT_EQ(addParameters(c.url, parameters), c.withParameters) << c.url;
        // No parameters leave an accepted URL as it is.
        EXPECT_EQ(addParameters(c.url, JSONObject::object()),
                  c.withParameters ? std::optional<std::string>(c.url) : std::nullopt)
            << c.url;
    }
}

TEST(URLEncoding, SplitURLNamesEachPartOnce)
{
    struct Case {
        const char* url;
        const char* scheme;
        const char* host;
        const char* beforeQuery;
        std::optional<std::string> query;
        std::optional<std::string> fragment;
    };
    const Case cases[] = {
        {"HTTPS://Host.Example/p", "https", "host.example", "HTTPS://Host.Example/p", std::nullopt, std::nullopt},
        {"https://h:8/p?a=1&b#x", "https", "h", "https://h:8/p", "a=1&b", "x"},
        {"https://h?#", "https", "h", "https://h", "", ""},
        {"http://u@[::1]:8/p#f?g", "http", "::1", "http://u@[::1]:8/p", std::nullopt, "f?g"},
        {"x-y://a@b@c/d", "x-y", "c", "x-y://a@b@c/d", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parts = korvana::api::detail::splitURL(c.url);
        ASSERT_TRUE(parts) << c.url;
        EXPECT_EQ(parts->scheme, c.scheme) << c.url;
        EXPECT_EQ(parts->host, c.host) << c.url;
        EXPECT_EQ(parts->beforeQuery, c.beforeQuery) << c.url;
        EXPECT_EQ(parts->query, c.query) << c.url;
        EXPECT_EQ(parts->fragment, c.fragment) << c.url;
        EXPECT_EQ(parts->joined(), c.url);
    }
    for (const char* refused : {"", "https://", "https://:8/p", "https://u@/p", "https://[::1", "https://h/\x7f",
                                "https://h/\tp", "no scheme", "://h", "a?b://c", "a#b://c/d", "h?://x", "https?://h/p",
                                "#://h"}) {
        EXPECT_FALSE(korvana::api::detail::splitURL(refused)) << refused;
        EXPECT_FALSE(korvana::api::detail::isAllowedServiceURL(refused)) << refused;
    }
}
