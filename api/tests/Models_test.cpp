/*
 * Checks plain value types without any network: the JSON parameters made from upload models, the
 * equality rules of upload elements, and the authorization address a configuration builds. Values
 * are constructed directly and compared exactly, so parameter names and their order in the address
 * are fixed here too.
 */
#include <KorvanaAPI/KorvanaConfig.h>
#include <KorvanaAPI/UploadModels.h>

#include <gtest/gtest.h>

using namespace korvana::api;
using namespace std::chrono_literals;

TEST(UploadModels, MtimeTruncatesTowardZero)
{
    const Date epoch{};
    EXPECT_EQ(mtimeSeconds(epoch + 1900ms), 1);
    // Minus 1.9 seconds becomes -1; rounding down would give -2.
    EXPECT_EQ(mtimeSeconds(epoch - 1900ms), -1);
    EXPECT_EQ(PatchMetadata::pid("p", epoch + 5s).parameters(), (JSONObject{{"pid", "p"}, {"mtime", 5}}));
    EXPECT_EQ(PatchMetadata::path("/a", epoch).parameters(), (JSONObject{{"path", "/a"}, {"mtime", 0}}));
    // Without a modification time the entry is left out rather than sent as null.
    EXPECT_EQ(TruncateFile::pid("p", "/r", 10, std::nullopt).parameters(),
              (JSONObject{{"pid", "p"}, {"path", "/r"}, {"size", 10}}));
    EXPECT_EQ(TruncateFile::path("/a", 3, epoch + 2s).parameters(),
              (JSONObject{{"path", "/a"}, {"size", 3}, {"mtime", 2}}));
}

TEST(UploadModels, EqualityIgnoresMethodProgressAndOnExist)
{
    UploadElementsForRequest a(Bytes{1}, FileURL("/f"), "n", "i", "overwrite", HTTPMethod::POST, nullptr);
    UploadElementsForRequest b(Bytes{1}, FileURL("/f"), "n", "i", std::nullopt, HTTPMethod::PUT,
                               [](const auto&, const auto&) {});
    UploadElementsForRequest c(Bytes{2}, FileURL("/f"), "n", "i", std::nullopt, HTTPMethod::PUT, nullptr);
    EXPECT_TRUE(a == b);
    // Equal elements must hash alike, or hashed containers would miss them.
    EXPECT_EQ(a.hashValue(), b.hashValue());
    EXPECT_FALSE(a == c);

    auto elements = std::make_shared<UploadElementsForRequest>(a);
    // The JSON values differ, yet the infos are equal: only whether there is one counts.
    EXPECT_TRUE(UploadedFileInfo(elements, JSONObject{{"x", 1}}) == UploadedFileInfo(elements, JSONObject{{"y", 2}}));
    EXPECT_FALSE(UploadedFileInfo(elements, JSONObject{{"x", 1}}) == UploadedFileInfo(elements, std::nullopt));
}

TEST(KorvanaConfig, AuthorizeURL)
{
    auto params = std::make_shared<KorvanaAuthenticationURLParams>(
        "code", "all", "korvana://redirect", std::nullopt, JSONObject{{"client_id", "again"}, {"scope", "s2"}, {"n", 5}});
    auto authorize = std::make_shared<KorvanaAuthenticationEndPoint>("https://auth.example.com/authorize?lang=de",
                                                                     params, "frag");
    KorvanaConfig config("cid", "secret", std::nullopt, "https://api.example.com", authorize, nullptr, nullptr, nullptr);
    // The address already has a query, so the additions start with "&" and follow in name order.
    // The extra client_id stands beside the configuration's own, while the extra scope "s2" takes
    // the place of "all".
    EXPECT_EQ(config.authenticationURL(), "https://auth.example.com/authorize?lang=de&client_id=cid&client_id=again&n=5"
                                          "&redirect_uri=korvana%3A%2F%2Fredirect&response_type=code&scope=s2#frag");
    EXPECT_EQ(config.accessCodeParameterName(), "korvana://redirect");

    KorvanaConfig none("cid", std::nullopt, std::nullopt, "https://api.example.com", nullptr, nullptr, nullptr, nullptr);
    EXPECT_FALSE(none.authenticationURL());
    EXPECT_FALSE(none.accessCodeParameterName());
    EXPECT_FALSE(KorvanaAuthenticationURLParams("code", "all").redirectURIString());
}
