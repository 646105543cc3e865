/*
 * Checks how an endpoint case turns into a path, a result type per request family and a full
 * address, without sending a request. A table states the expected path and types for the relative
 * cases, and the family functions are then held to those types, throwing when the caller asks for
 * another. Address tests join paths to the configured hosts and refuse bases that are neither
 * HTTPS nor loopback. Those tests depend on whether a ManagerScope is alive, because relative
 * paths take their base from the configuration it installs.
 */
#include <KorvanaAPI/EndpointRequests.h>

#include "support/APITestSupport.h"

#include <gtest/gtest.h>

#include <unordered_set>

using namespace korvana::api;
using korvana::api::testing::ManagerScope;
using korvana::api::testing::makeConfig;
using C = Endpoint::Case;
using M = Endpoint::EndpointMethod;
using RT = ResultType;

namespace {

// The result columns stand in the order of the raw method values 0 to 8, because the table test
// indexes them by that number. Moving a column means moving the matching entry of its expected
// array.
struct Row {
    C value;
    const char* path;
    RT get, post, patch, patchMetaData, put, del, upload, patchUpload, download;
};

// One-letter names keep the table in readable columns. The file row, for instance, reads as bytes
// for get, an object for upload, a file URL for download and none for the other six.
constexpr RT N = RT::none, B = RT::bytes, O = RT::object, L = RT::objectList, F = RT::fileURL;

// Every relative case, with its path and the result type of each family.
const Row rows[] = {
    {C::user, "user", L, L, L, L, L, L, L, L, L},
    {C::userMe, "user/me", O, O, O, O, O, O, O, O, O},
    {C::directories, "dir", O, O, O, O, O, N, O, O, O},
    {C::directoryCopy, "dir/copy", O, O, O, O, O, O, O, O, O},
    {C::homeDirectory, "dir/home", O, O, O, O, O, O, O, O, O},
    {C::renameDirectory, "dir/rename", O, O, O, O, O, O, O, O, O},
    {C::moveDirectory, "dir/move", O, O, O, O, O, O, O, O, O},
    {C::file, "file", B, N, N, N, N, N, O, N, F},
    {C::copyFile, "file/copy", O, O, O, O, O, O, O, O, O},
    {C::hash, "file/hash", O, O, O, O, O, O, O, O, O},
    {C::moveFile, "file/move", O, O, O, O, O, O, O, O, O},
    {C::renameFile, "file/rename", O, O, O, O, O, O, O, O, O},
    {C::thumbnailFile, "file/thumbnail", B, B, B, B, B, B, B, B, B},
    {C::fileURL, "file/url", O, O, O, O, O, O, O, O, O},
    {C::rotateImage, "file/image/rotate", O, O, O, O, O, O, O, O, O},
    {C::inflateFileArchive, "file/archive/inflate", O, O, O, O, O, O, O, O, O},
    {C::truncate, "file/truncate", O, O, O, O, O, O, O, O, O},
    {C::copyFilesystem, "fs/copy", O, O, O, O, O, O, O, O, O},
    {C::deleteFilesystem, "fs/delete", O, O, O, O, O, O, O, O, O},
    {C::moveFilesystem, "fs/move", O, O, O, O, O, O, O, O, O},
    {C::zone, "zone", L, L, L, L, L, L, L, L, L},
    {C::metadata, "meta", O, N, N, N, N, N, N, N, N},
    {C::permission, "permission", O, O, O, O, O, O, O, O, O},
    {C::search, "search", O, O, O, O, O, O, O, O, O},
    {C::share, "share", O, O, O, O, O, N, O, O, O},
    {C::shareElements, "share", L, L, L, L, L, L, L, L, L},
    {C::shareExternal, "share/external", L, N, N, N, O, N, N, N, N},
    {C::shareToken, "share/token", O, O, O, O, O, O, O, O, O},
    {C::shareInfo, "share/info", O, O, O, O, O, O, O, O, O},
    {C::shareInvite, "share/invite", O, O, O, O, O, O, O, O, O},
    {C::shareLinkInvite, "sharelink/invite", O, O, O, O, O, O, O, O, O},
    {C::sharelink, "sharelink", O, O, O, O, O, N, O, O, O},
    {C::sharelinks, "sharelink", L, L, L, L, L, L, L, L, L},
    {C::sharelinkInfo, "sharelink/info", O, O, O, O, O, O, O, O, O},
    {C::sharelinkDownload, "sharelink/download", L, F, F, F, F, F, F, F, F},
    {C::sharelinkThumbnail, "sharelink/thumbnail", B, B, B, B, B, B, B, B, B},
    {C::application, "app/me", O, O, O, O, O, O, O, O, O},
    {C::features, "features", O, O, O, O, O, O, O, O, O},
};

} // namespace

TEST(Endpoint, TableOfPathsAndResultTypes)
{
    // Changing the number of rows must be deliberate: adding one without raising this count fails
    // here.
    EXPECT_EQ(std::size(rows), 38U);
    for (const auto& row : rows) {
        Endpoint endpoint(row.value);
        SCOPED_TRACE(endpoint.description());
        EXPECT_EQ(endpoint.relativePath(), row.path);
        EXPECT_FALSE(endpoint.absoluteURL());
        const RT expected[] = {row.get, row.post,   row.patch,       row.patchMetaData, row.put,
                               row.del, row.upload, row.patchUpload, row.download};
        // Dereferencing the optional is valid because 0 to 8 are the raw values that have a
        // method; 9 and -1 give none.
        for (int raw = 0; raw <= 8; ++raw) {
            EXPECT_EQ(endpoint.resultType(*Endpoint::endpointMethod(raw)), expected[raw]) << "family " << raw;
        }
    }
    // An external address keeps its text unchanged and declares no result type, even for get.
    EXPECT_EQ(Endpoint::externalURL("x/y").relativePath(), "x/y");
    EXPECT_EQ(Endpoint::externalURL("x/y").resultType(M::get), RT::none);
}

TEST(Endpoint, EqualityAndHashGoByRelativePath)
{
    std::unordered_set<Endpoint> set{Endpoint(C::share), Endpoint(C::sharelink)};
    EXPECT_EQ(Endpoint(C::share), Endpoint(C::shareElements));
    EXPECT_EQ(Endpoint(C::sharelink), Endpoint(C::sharelinks));
    // The set was filled with share, not shareElements. Finding it needs equal hashes as well as
    // equality, so both must go by the path "share".
    EXPECT_TRUE(set.contains(Endpoint(C::shareElements)));
    EXPECT_TRUE(set.contains(Endpoint(C::sharelinks)));
    EXPECT_NE(Endpoint(C::file), Endpoint(C::copyFile));
    // The two values are built by different factories and are still equal, since both have the
    // same address as their path.
    EXPECT_EQ(Endpoint::oAuth2(makeConfig("https://a")), Endpoint::externalURL("https://auth.example.com/oauth2/token"));
}

TEST(Endpoint, FamilyFunctionsCheckTheDeclaredType)
{
    // The directories row declares none for delete, which is what deleteRequest() asks for, so
    // this call is accepted.
    EXPECT_NO_THROW(Endpoint(C::directories).deleteRequest());
    EXPECT_NO_THROW(Endpoint(C::file).getRequest<Bytes>());
    EXPECT_NO_THROW(Endpoint(C::sharelinkDownload).downloadRequest<FileURL>());
    EXPECT_NO_THROW(Endpoint(C::file).uploadRequest<JSONObject>());
    EXPECT_NO_THROW(Endpoint(C::file).patchUploadRequest<EmptyResult>());

    struct Case {
        std::function<void()> call;
        std::string text;
    };
    // "expected" is the table's type and "got" the type the call asked for. deleteFilesystem
    // declares an object for delete while deleteRequest() asks for none, hence "[String: Any] got
    // ()".
    const Case refused[] = {
        {[] { Endpoint(C::deleteFilesystem).deleteRequest(); }, "Wrong type expected [String: Any] got ()"},
        {[] { Endpoint(C::directories).getRequest<EmptyResult>(); }, "Wrong type expected [String: Any] got ()"},
        {[] { Endpoint(C::file).getRequest<JSONObject>(); }, "Wrong type expected Data got [String: Any]"},
        {[] { Endpoint(C::user).getRequest<JSONObject>(); }, "Wrong type expected [[String: Any]] got [String: Any]"},
    };
    for (const auto& [call, text] : refused) {
        try {
            call();
            // Reached only if the call returned; without it a missing exception would pass
            // unnoticed.
            ADD_FAILURE() << "no throw for " << text;
        } catch (const APIError& error) {
            EXPECT_EQ(error.kind(), APIError::Kind::sanity);
            EXPECT_EQ(error.text(), text);
        }
    }
}

TEST(Endpoint, MethodsFromRawValues)
{
    EXPECT_EQ(Endpoint::endpointMethod(0), M::get);
    EXPECT_EQ(Endpoint::endpointMethod(8), M::download);
    EXPECT_FALSE(Endpoint::endpointMethod(9));
    EXPECT_FALSE(Endpoint::endpointMethod(-1));
}

TEST(Endpoint, AddressesOfTheConfigurationCases)
{
    auto config = makeConfig("https://api.example.com/v1");
    EXPECT_EQ(Endpoint::oAuth2(config).relativePath(), "https://auth.example.com/oauth2/token");
    EXPECT_EQ(Endpoint::oAuth2(config).description(), "oAuth2(https://auth.example.com/oauth2/token)");

    // No facade configuration: relative paths have no address, the token
    // endpoint (whose configuration travels in the case) still has.
    EXPECT_FALSE(baseURLWithPath(APIHostType::korvana, Endpoint(C::user)));
    // The token endpoint brings an absolute address, so the host type makes no difference to the
    // result.
    for (auto host : {APIHostType::korvana, APIHostType::authorization, APIHostType::externalIDM}) {
        EXPECT_EQ(baseURLWithPath(host, Endpoint::oAuth2(config)), "https://auth.example.com/oauth2/token");
    }

    // A configuration without the end point gives no address at all, rather
    // than the API root.
    auto bare = makeConfig("https://api.example.com/v1", "", false);
    EXPECT_EQ(Endpoint::oAuth2(bare).relativePath(), "");
    // The configuration is installed before the next check, so the missing address there comes
    // from the empty end point and not from a missing base. The trailing slash also shows that
    // joining does not double it: "v1/" and "user/me" give "v1/user/me".
    ManagerScope scope("https://api.example.com/v1/");
    EXPECT_FALSE(baseURLWithPath(APIHostType::korvana, Endpoint::oAuth2(bare)));
    EXPECT_EQ(baseURLWithPath(APIHostType::korvana, Endpoint(C::userMe)), "https://api.example.com/v1/user/me");
    // For the authorization host the base is the authorize end point itself, so the path is
    // appended behind "/authorize".
    EXPECT_EQ(baseURLWithPath(APIHostType::authorization, Endpoint(C::user)),
              "https://auth.example.com/oauth2/authorize/user");
}

TEST(Endpoint, ServiceIsReachedOnlyOverHttpsOrLoopback)
{
    // The refused entries are near misses: a name that merely begins with "127.", an unclosed IPv6
    // bracket, user information without a host, a private but not loopback address, and a scheme
    // that only starts with "http". Upper-case schemes and hosts are accepted like lower-case
    // ones.
    const std::pair<const char*, bool> bases[] = {
        {"https://api.example.com", true},  {"http://127.0.0.1:8080", true}, {"http://localhost:1", true},
        {"http://[::1]:80/api", true},      {"http://api.example.com", false}, {"ftp://api.example.com", false},
        {"http://127.example.com", false},  {"HTTPS://API.example.com", true}, {"HTTP://LOCALHOST:1", true},
        {"Http://127.0.0.1", true},         {"http://[::1", false},           {"https://user@", false},
        {"http://10.0.0.1", false},         {"httpx://127.0.0.1", false},
    };
    for (const auto& [base, allowed] : bases) {
        // Lives for one round, so each base is judged under its own configuration.
        ManagerScope scope(base);
        EXPECT_EQ(baseURLWithPath(APIHostType::korvana, Endpoint(C::user)).has_value(), allowed) << base;
    }
    // The scheme rule also holds for absolute addresses: the API base is HTTPS here, but the token
    // end point is plain HTTP on a remote host.
    auto plain = makeConfig("https://api.example.com", "http://auth.example.com");
    EXPECT_FALSE(baseURLWithPath(APIHostType::korvana, Endpoint::oAuth2(plain)));
}
