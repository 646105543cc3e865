#include <KorvanaAPI/URLEncoding.h>

#include <gtest/gtest.h>

using namespace korvana::api;

namespace {
std::string bodyOf(const korvana::platform::HttpRequest& request)
{
    return std::string(request.body.begin(), request.body.end());
}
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

    auto put = URLEncoding::encode(requestFor("PUT"), parameters);
    ASSERT_TRUE(put);
    EXPECT_EQ(bodyOf(*put), "ids%5B%5D=a&ids%5B%5D=b&name=n&odd%5B%5D=v");

    auto del = URLEncoding::encode(requestFor("DELETE"), JSONObject{{"path", "/a b"}});
    ASSERT_TRUE(del);
    EXPECT_EQ(del->url, "https://api.example.com/file?path=%2Fa%20b");
}

TEST(URLEncoding, AddParametersAppendsAndEscapesEverythingReserved)
{
    EXPECT_EQ(addParameters("https://h/p?a=1", JSONObject{{"a", 2}}), "https://h/p?a=1&a=2");
    EXPECT_EQ(addParameters("https://h/p", JSONObject{{"name", "x+y&on_exist=overwrite"}}),
              "https://h/p?name=x%2By%26on_exist%3Doverwrite");
    EXPECT_EQ(addParameters("https://h/p#frag", JSONObject{{"b", true}}), "https://h/p?b=1#frag");
    EXPECT_EQ(addParameters("https://h/p", JSONObject::object()), "https://h/p");
    EXPECT_FALSE(addParameters("not a url", JSONObject{{"a", 1}}));
    EXPECT_FALSE(addParameters("/relative/only", JSONObject{{"a", 1}}));

    EXPECT_EQ(addFragment("https://h/p?q=1", "frag"), "https://h/p?q=1#frag");
    EXPECT_FALSE(addFragment("::", "frag"));
}
