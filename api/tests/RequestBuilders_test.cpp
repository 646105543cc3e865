/*
 * Fixes what request builders produce and refuse, how access tokens become bearer headers, and
 * that secrets stay out of log lines. The builder tests stop at build(), which either returns a
 * request to inspect or throws an APIError; one logging test also performs its calls and cancels
 * them at once. Building reads the shared configuration and token storage, so a ManagerScope has
 * to exist before a request can get its address. Tests change its token store midway to see the
 * effect on the next build or bearer value.
 */
#include <KorvanaAPI/EndpointRequests.h>
#include <KorvanaAPI/APILog.h>
#include <KorvanaAPI/HttpSessionManager.h>

#include "support/APITestSupport.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

using namespace korvana::api;
using korvana::api::testing::ManagerScope;
using C = Endpoint::Case;

namespace {

// Holds two bytes in memory and no file address, so the method and on_exist are what decides
// whether a build accepts it.
std::shared_ptr<UploadElementsForRequest> elements(HTTPMethod method, std::optional<std::string> onExist = {})
{
    return std::make_shared<UploadElementsForRequest>(Bytes{1, 2}, std::nullopt, "n", "id", std::move(onExist),
                                                      method, nullptr);
}

// Runs the call and returns the APIError it throws. If nothing is thrown, the test is marked as
// failed but goes on with an unknown error, so the caller's comparisons still run. An exception of
// another type passes through.
template <class F>
APIError thrown(F&& call)
{
    try {
        call();
    } catch (const APIError& error) {
        return error;
    }
    ADD_FAILURE() << "nothing thrown";
    return APIError::unknown();
}

} // namespace

TEST(RequestBuilders, DefaultsAndMerging)
{
    auto builder = Endpoint(C::userMe).getRequest<JSONObject>();
    EXPECT_EQ(builder->accessTokenScope, AccessTokenScope::userSpace());
    EXPECT_FALSE(builder->parameters);
    EXPECT_TRUE(builder->headerFields.empty());
    EXPECT_FALSE(builder->timeoutInterval);
    EXPECT_FALSE(builder->completion);
    EXPECT_EQ(Endpoint(C::userMe).postRequest<JSONObject>()->apiHostType, APIHostType::korvana);

    // The null entry is dropped, yet the call still turns absent parameters into an empty object.
    builder->addParameters(JSONObject{{"gone", nullptr}});
    ASSERT_TRUE(builder->parameters);
    EXPECT_EQ(*builder->parameters, JSONObject::object());

    // The later value wins, but null neither sets nor removes anything: "k" becomes 1, then 2, and
    // stays 2.
    builder->addParameter("k", 1).addParameter("k", 2).addParameter("k", nullptr).addParameters({{"j", "x"}});
    EXPECT_EQ(*builder->parameters, (JSONObject{{"j", "x"}, {"k", 2}}));

    builder->addHeader("A", "1").addHeaders({{"A", "2"}, {"B", "3"}});
    EXPECT_EQ(builder->headerFields, (HeaderFields{{"A", "2"}, {"B", "3"}}));

    // What is not an object adds nothing; only nulls at the top are left out.
    builder->addParameters(JSONObject::array({1})).addParameters(JSONObject("text"));
    EXPECT_EQ(*builder->parameters, (JSONObject{{"j", "x"}, {"k", 2}}));
    // The null inside "o" survives because filtering does not descend, and the null for "j" leaves
    // the earlier "x" in place.
    builder->addParameters({{"o", {{"n", nullptr}}}, {"j", nullptr}});
    EXPECT_EQ(*builder->parameters, (JSONObject{{"j", "x"}, {"k", 2}, {"o", {{"n", nullptr}}}}));
    auto first = Endpoint(C::userMe).getRequest<JSONObject>();
    // A default-constructed value has no entries to add, but it still brings the parameters into
    // being as an empty object.
    first->addParameters(JSONObject());
    EXPECT_EQ(first->parameters, JSONObject::object());
}

TEST(RequestBuilders, RequiredValuesOfTheFamilies)
{
    // build() also resolves the address, so without a configured host the builds expected to pass
    // below would throw for that reason.
    ManagerScope scope("https://api.example.com");
    auto patch = Endpoint(C::truncate).patchRequest<JSONObject>();
    patch->addData(Bytes{1});
    // The offset is required along with the data: data alone is refused with this text. An offset
    // of 0 counts as given.
    EXPECT_EQ(thrown([&] { patch->build(); }).text(), "Data is required for the patchRequestBuilder request: file/truncate");
    patch->addOffset(0);
    EXPECT_NO_THROW(patch->build());

    auto download = Endpoint(C::file).downloadRequest<FileURL>();
    EXPECT_EQ(thrown([&] { download->build(); }).text(), "URL is required for the download request: file");

    auto upload = Endpoint(C::file).uploadRequest<JSONObject>();
    EXPECT_EQ(thrown([&] { upload->build(); }).text(),
              "uploadElements are required for the UploadRequestBuilder request: file");
    upload->addUploadElements(elements(HTTPMethod::POST, "overwrite"));
    EXPECT_NO_THROW(upload->build());
    // Replaces the POST elements added before, so the same builder now describes a PUT. The same
    // on_exist value that POST accepts is then refused.
    upload->addUploadElements(elements(HTTPMethod::PUT, "overwrite"));
    auto put = thrown([&] { upload->build(); });
    EXPECT_EQ(put.kind(), APIError::Kind::sanity);
    EXPECT_EQ(put.text(), "PUT Upload do not allow `on_exist` parameter. (set to overwrite)");

    auto patchUpload = Endpoint(C::file).patchUploadRequest<EmptyResult>();
    const std::string text = "uploadElements are required for the PatchUploadRequestBuilder request: file";
    EXPECT_EQ(thrown([&] { patchUpload->build(); }).text(), text);
    patchUpload->addUploadElements(elements(HTTPMethod::POST));
    // Elements made for POST count as missing here, hence the same text as with none at all; the
    // PATCH elements below are accepted.
    EXPECT_EQ(thrown([&] { patchUpload->build(); }).text(), text);
    patchUpload->addUploadElements(elements(HTTPMethod::PATCH));
    EXPECT_NO_THROW(patchUpload->build());
}

TEST(RequestBuilders, RequestObjectCreationChecks)
{
    // No configuration: no address.
    auto error = thrown([] { Endpoint(C::user).getRequest<JSONObjectList>()->build(); });
    EXPECT_EQ(error.kind(), APIError::Kind::unwrapping);
    EXPECT_EQ(error.text(), "Could not unwrap the request URL for user");

    // Has to come after the build above, which relies on no configuration being set.
    ManagerScope scope("https://api.example.com", "token-1");
    // The cast reaches the concrete request type, which gives access to the address and the header
    // fields.
    auto built = std::dynamic_pointer_cast<KorvanaRequest>(Endpoint(C::userMe).getRequest<JSONObject>()->build());
    ASSERT_TRUE(built);
    EXPECT_EQ(built->requestURL(), "https://api.example.com/user/me");
    EXPECT_EQ(built->requestData().details.headerFields.at("Authorization"), "Bearer " + base64Encode("token-1"));

    // A caller's own Authorization is replaced by the scope's bearer value.
    auto own = Endpoint(C::userMe).getRequest<JSONObject>();
    own->addHeader("Authorization", "Bearer stale").addHeader("Range", "bytes=0-1");
    auto ownBuilt = std::dynamic_pointer_cast<KorvanaRequest>(own->build());
    EXPECT_EQ(ownBuilt->requestData().details.headerFields.at("Authorization"), "Bearer " + base64Encode("token-1"));

    // Without a stored token the caller's stale header is refused.
    scope.tokens->remove(TokenType::korvanaAccess);
    // The same builder is built a second time and looks the token up anew, so removing the token
    // after the first build changes the outcome.
    auto refused = thrown([&] { own->build(); });
    EXPECT_EQ(refused.kind(), APIError::Kind::badRequest);
    EXPECT_EQ(refused.text(), "validatedAuthorizationHeader failed");
    // A missing token alone is no error: a request without an Authorization header of its own
    // still builds.
    EXPECT_NO_THROW(Endpoint(C::userMe).getRequest<JSONObject>()->build());

    // The token-info call never carries the header.
    auto info = std::dynamic_pointer_cast<KorvanaRequest>(
        Endpoint::tokenInfo(korvana::api::testing::makeConfig("https://api.example.com"))
            .postRequest<JSONObject>()
            ->build());
    scope.tokens->write("token-2", TokenType::korvanaAccess);
    EXPECT_FALSE(info->requestData().details.headerFields.contains("Authorization"));
}

TEST(AccessTokenScope, BearerValuesAndHeaderValidation)
{
    ManagerScope scope("https://api.example.com");
    EXPECT_EQ(base64Encode(""), "");
    // Input is encoded in groups of three bytes: one byte left over gives two padding signs, two
    // give one, and a full group gives none.
    EXPECT_EQ(base64Encode("f"), "Zg==");
    EXPECT_EQ(base64Encode("fo"), "Zm8=");
    EXPECT_EQ(base64Encode("foo"), "Zm9v");
    // The letter is two bytes in UTF-8, C3 BC, so this shows that bytes are encoded and not
    // characters.
    EXPECT_EQ(base64Encode("ü"), "w7w=");

    EXPECT_FALSE(AccessTokenScope::userSpace().bearerAccessToken());
    scope.tokens->write("u", TokenType::korvanaAccess);
    scope.tokens->write("b", TokenType::backupAccess);
    EXPECT_EQ(AccessTokenScope::userSpace().bearerAccessToken(), "Bearer dQ==");
    EXPECT_EQ(AccessTokenScope::backup().bearerAccessToken(), "Bearer Yg==");
    EXPECT_EQ(AccessTokenScope::custom("c").bearerAccessToken(), "Bearer Yw==");
    // The last pair is not valid UTF-8 and its result contains "/", so arbitrary bytes pass
    // through and the standard alphabet is used, not the URL variant.
    for (const auto& [token, encoded] : {std::pair{"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
                                         {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe", "//4="}}) {
        EXPECT_EQ(AccessTokenScope::custom(token).bearerAccessToken(), std::string("Bearer ") + encoded) << token;
        EXPECT_EQ(base64Encode(token), encoded) << token;
    }
    EXPECT_EQ(AccessTokenScope::custom("x"), AccessTokenScope::custom("x"));
    EXPECT_FALSE(AccessTokenScope::userSpace() == AccessTokenScope::backup());
    // A custom scope carries the token itself, so its printable form must not show it.
    EXPECT_EQ(AccessTokenScope::custom("secret").description().find("secret"), std::string::npos);

    HttpSessionManager manager(nullptr);
    auto data = [](AccessTokenScope tokenScope, HeaderFields fields) {
        KorvanaRequestData requestData{Endpoint(C::user), std::nullopt, HTTPMethod::GET,
                                       KorvanaRequestDataDetails(APIHostType::korvana, Endpoint(C::user), {},
                                                                 std::nullopt, tokenScope, std::nullopt)};
        // Assigned after construction, so the request holds exactly the given fields, whatever the
        // constructor derived from the scope.
        requestData.details.headerFields = std::move(fields);
        return requestData;
    };
    // No fields at all pass, but fields without an Authorization entry fail.
    EXPECT_TRUE(manager.validatedAuthorizationHeader(data(AccessTokenScope::userSpace(), {})));
    EXPECT_FALSE(manager.validatedAuthorizationHeader(data(AccessTokenScope::userSpace(), {{"X", "1"}})));
    EXPECT_TRUE(manager.validatedAuthorizationHeader(data(AccessTokenScope::userSpace(), {{"Authorization", "Bearer dQ=="}})));
    // The stored token is "u", so its encoded form "dQ==" matches and the raw token does not.
    EXPECT_FALSE(manager.validatedAuthorizationHeader(data(AccessTokenScope::userSpace(), {{"Authorization", "Bearer u"}})));
    // A custom scope accepts a value that does not match its own token.
    EXPECT_TRUE(manager.validatedAuthorizationHeader(data(AccessTokenScope::custom("c"), {{"Authorization", "old"}})));

    // Session choice: the backup scope first, then the search endpoint.
    auto backupSearch = data(AccessTokenScope::backup(), {});
    // This request meets both conditions, the backup scope and the search endpoint, so the timeout
    // of the session it gets tells which one decided.
    backupSearch.endpoint = Endpoint(C::search);
    auto userSearch = data(AccessTokenScope::userSpace(), {});
    userSearch.endpoint = Endpoint(C::search);
    auto backupSession = manager.sessionManager(backupSearch, HttpSessionManager::SessionType::request);
    auto searchSession = manager.sessionManager(userSearch, HttpSessionManager::SessionType::download);
    EXPECT_EQ(backupSession->configuration().timeoutIntervalForRequest.count(), 86400);
    EXPECT_EQ(searchSession->configuration().timeoutIntervalForRequest.count(), 180);
    // Uploads and downloads of the same scope and endpoint run on separate sessions.
    EXPECT_NE(manager.sessionManager(data(AccessTokenScope::userSpace(), {}), HttpSessionManager::SessionType::upload),
              manager.sessionManager(data(AccessTokenScope::userSpace(), {}), HttpSessionManager::SessionType::download));
}

#include <KorvanaPlatform/Logger.h>

TEST(RequestLogging, SecretsInParametersNeverReachALogLine)
{
    ManagerScope scope("http://127.0.0.1:1", "user-access-token");
    std::mutex lock;
    std::string lines;
    // Log lines can come from other threads while calls are in flight, so the collected text is
    // guarded by the lock.
    auto sink = korvana::platform::Logger::addSink([&](const auto&, std::string_view line) {
        std::lock_guard guard(lock);
        lines += std::string(line) + "\n";
    });
    // Raises both channels so that detailed lines are written; a search for secrets in an empty
    // log would prove nothing.
    for (auto* channel : {&Log::Channel::API::calls(), &Log::Channel::API::accessToken()}) {
        channel->setVerbosity(4);
    }
    auto post = Endpoint(C::userMe).postRequest<JSONObject>();
    post->addParameters({{"client_secret", "s3cr3t-value"},
                         {"refresh_token", "refresh-value"},
                         {"code", "auth-code-value"},
                         {"password", "pass word value"},
                         {"access_token", "query-token-value"}});
    // Both calls are waited for, so that nothing is logged after the test.
    std::condition_variable answered;
    int answers = 0;
    // Takes any result, since only the end of the call matters here. The count changes under the
    // lock that the wait below also uses, so no wake-up is lost.
    auto count = [&](const auto&) {
        std::lock_guard guard(lock);
        ++answers;
        answered.notify_all();
    };
    post->addCompletion(count);
    post->build()->perform()->cancel();
    auto custom = Endpoint(C::userMe).getRequest<JSONObject>();
    custom->addAccessTokenScope(AccessTokenScope::custom("share-token-value"))
        .addParameters({{"access_token", "query-token-value"}})
        .addCompletion(count);
    custom->build()->perform()->cancel();
    {
        std::unique_lock guard(lock);
        ASSERT_TRUE(answered.wait_for(guard, std::chrono::seconds(20), [&] { return answers == 2; }));
    }
    sink.reset();
    std::lock_guard guard(lock);
    // Shows that parameters were in fact logged, which gives the absence of the secrets its
    // meaning.
    EXPECT_NE(lines.find("user/me parameters:"), std::string::npos) << lines;
    // The user's token is searched for both raw and encoded, because the bearer header carries it
    // in Base64.
    const std::vector<std::string> secrets{"s3cr3t-value",      "refresh-value",     "auth-code-value",
                                           "pass word value",   "query-token-value", "share-token-value",
                                           "user-access-token", base64Encode("user-access-token")};
    for (const auto& secret : secrets) {
        EXPECT_EQ(lines.find(secret), std::string::npos) << secret << " in\n" << lines;
    }
}

TEST(RequestLogging, TheAnswersChannelMasksEmailAddressesAndSecrets)
{
    std::mutex lock;
    std::string lines;
    auto sink = korvana::platform::Logger::addSink([&](const auto& record, std::string_view line) {
        // Lines of other channels are ignored, so the comparison sees the answers channel alone.
        if (record.channel == "JSON") {
            std::lock_guard guard(lock);
            lines += std::string(line) + "\n";
        }
    });
    auto& answers = Log::Channel::API::response();
    // The channel is shared by the whole process, so its level is put back after the one line.
    const auto verbosity = answers.verbosity();
    answers.setVerbosity(4);
    answers.debug(R"(https://host/2.1/user: [{"id":7,"email":"ann.lee@example.com","otp":"123456"}])");
    answers.setVerbosity(verbosity);
    sink.reset();
    std::lock_guard guard(lock);
    // Of an email address the part before the "@" is masked and the domain stays readable, while
    // the one-time code is masked completely.
    EXPECT_NE(lines.find(R"("email":"<redacted>@example.com","otp":"<redacted>")"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("ann.lee"), std::string::npos) << lines;
}
