/*
 * Checks sign-in at the emulator: authorization codes with and without PKCE, refresh, revocation,
 * expiry and the exchange of an id_token from a second server. The usual path is `authorize`,
 * whose redirect carries a code, then `exchange`, which turns the code into tokens, and then
 * `storageStatus`, which shows whether the storage routes accept them. Codes and replaced refresh
 * tokens are good for one use, so the tests fetch new ones or carry on with the latest. Two
 * further tests cover documents that are served without a token.
 */
#include "support/EmulatorFixture.h"

#include "Text.h"

#include <openssl/evp.h>

#include <array>

namespace korvana::emulator::testing {
namespace {

using nlohmann::json;

// Sent percent-encoded in the authorize query, and compared in this plain form with the start of
// the Location header.
const std::string kRedirect = "http://127.0.0.1:45678/callback";
const std::string kClientForm = "client_id=korvana-desktop&client_secret=korvana-emulator-secret";

// Makes the PKCE challenge from a verifier: SHA-256, then Base64 in its URL-safe form without
// padding. The array has room for the longest digest, so `length` is needed to take just the 32
// bytes that SHA-256 fills. These give 44 characters of Base64, of which the last is "=", so 43
// remain.
std::string s256(const std::string& verifier) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_Digest(verifier.data(), verifier.size(), digest.data(), &length, EVP_sha256(), nullptr);
    std::string text = encodeBase64(std::string_view(reinterpret_cast<const char*>(digest.data()), length));
    while (!text.empty() && text.back() == '=') text.pop_back();
    // "+" would be read as a space in a query, so it becomes "-", and "/" becomes "_". The
    // challenge can then be put into the URL without further encoding.
    for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return text;
}

// The value of a query key in a redirect Location.
std::string queryValue(const std::string& location, const std::string& key) {
    // Without a "?" the search gives `npos`, and adding 1 wraps it to 0, so the whole text is
    // parsed as a query. A query that does not parse or lacks the key gives an empty string, which
    // callers take as "not there".
    const auto question = location.find('?');
    const auto pairs = parseQuery(location.substr(question + 1));
    if (!pairs || !pairs->contains(key)) return {};
    return pairs->at(key);
}

class EmulatorOAuth : public EmulatorFixture {
protected:
    // `extra` is appended as it stands, so it has to begin with "&" and be percent-encoded
    // already. The redirect is not followed, since the tests read the Location header themselves.
    TestResponse authorize(const std::string& extra) {
        return client->send("GET", "/oauth2/authorize?client_id=korvana-desktop&response_type=code&scope=user"
                                   "&redirect_uri=" + percentEncode(kRedirect, false) + extra);
    }
    TestResponse form(const std::string& route, const std::string& body,
                      std::map<std::string, std::string> headers = {}) {
        // `emplace` does not replace an entry that is already there, so a caller can pass its own
        // Content-Type.
        headers.emplace("Content-Type", "application/x-www-form-urlencoded");
        return client->send("POST", "/oauth2/" + route, body, headers);
    }
    // A code from the authorize page, approved for alice.
    std::string code(const std::string& extra = {}) {
        // Each call asks the authorize page again, so a test that has used up or spoiled one code
        // can simply fetch another.
        const auto response = authorize(extra);
        EXPECT_EQ(response.status, 302) << response.body;
        return queryValue(response.header("location"), "code");
    }
    // The status is not checked here, because refusals are wanted as well: callers look for
    // `access_token` or for `error` in the result.
    json exchange(const std::string& code, const std::string& extra = {}) {
        const auto response = form("token", kClientForm + "&grant_type=authorization_code&code=" + code + extra);
        return json::parse(response.body, nullptr, false);
    }
    // Tries a token on a small storage request; the tests expect 200 for one that is accepted and
    // 401 for one that has expired or been revoked.
    int storageStatus(const std::string& accessToken) {
        return client->send("GET", "/2.1/dir?members=none", {}, {{"Authorization", bearer(accessToken)}}).status;
    }
};

TEST_F(EmulatorOAuth, CodeFlowEchoesStateAndChecksThePkceVerifier) {
    const auto redirect = authorize("&state=s%2Bt%20x");
    ASSERT_EQ(redirect.status, 302);
    EXPECT_TRUE(redirect.header("location").starts_with(kRedirect + "?code="));
    // The request carries s%2Bt%20x, which stands for "s+t x". The plus sign has to be encoded
    // again in the redirect, or it would come back as a space.
    EXPECT_EQ(queryValue(redirect.header("location"), "state"), "s+t x");

    // Without PKCE; the code is good once.
    const std::string plainCode = queryValue(redirect.header("location"), "code");
    const auto tokens = exchange(plainCode);
    ASSERT_TRUE(tokens.contains("access_token")) << tokens;
    EXPECT_TRUE(tokens.contains("refresh_token"));
    EXPECT_EQ(tokens["scope"], "user");
    EXPECT_EQ(tokens["expires_in"], 3600);
    EXPECT_EQ(storageStatus(tokens["access_token"]), 200);
    // A second exchange of the same code is refused, although nothing else about the request has
    // changed.
    EXPECT_EQ(exchange(plainCode)["error"], "invalid_grant");

    // With PKCE: a wrong or missing verifier is refused, the right one accepted.
    const std::string verifier = "a-verifier-of-forty-three-characters-0123456";
    const std::string challenge = "&code_challenge=" + s256(verifier) + "&code_challenge_method=S256";
    // Each attempt takes a fresh code, so a refusal is due to the verifier and not to a code that
    // was used before.
    EXPECT_EQ(exchange(code(challenge), "&code_verifier=wrong")["error"], "invalid_grant");
    EXPECT_EQ(exchange(code(challenge))["error"], "invalid_grant");
    EXPECT_TRUE(exchange(code(challenge), "&code_verifier=" + verifier).contains("access_token"));

    // Client credentials by HTTP Basic work as well; a wrong secret does not.
    const auto basic = form("token", "grant_type=authorization_code&code=" + code(),
                            {{"Authorization", "Basic " + encodeBase64("korvana-desktop:korvana-emulator-secret")}});
    EXPECT_EQ(basic.status, 200) << basic.body;
    const auto wrong = form("token", "client_id=korvana-desktop&client_secret=x&grant_type=authorization_code&code=" + code());
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(json::parse(wrong.body)["error"], "invalid_client");
    // Two exchanges of the plain code, three with PKCE, one by HTTP Basic and one with the wrong
    // secret make 7. Refused requests count as well.
    EXPECT_EQ(server.callCount("POST", "oauth2/token"), 7u);
}

TEST_F(EmulatorOAuth, AuthorizeRefusesAndRedirectsErrorsAsOAuthSays) {
    // A redirect that is not registered is never followed.
    auto response = client->send("GET", "/oauth2/authorize?client_id=korvana-desktop&response_type=code"
                                        "&redirect_uri=" + percentEncode("http://evil.test/callback", false));
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(response.header("location"), "");
    // The host is the loopback address again, but the port and the path differ from the redirect
    // used elsewhere, and this is refused too.
    response = client->send("GET", "/oauth2/authorize?client_id=korvana-desktop&response_type=code"
                                   "&redirect_uri=" + percentEncode("http://127.0.0.1:1/other", false));
    EXPECT_EQ(response.status, 400);

    // `authorize` already sends scope=user, so `scope` appears twice in this query. With a good
    // redirect the error travels in the Location, together with the state, and not as a 400.
    response = authorize("&scope=everything&state=1");
    EXPECT_EQ(queryValue(response.header("location"), "error"), "invalid_scope");
    EXPECT_EQ(queryValue(response.header("location"), "state"), "1");
    server.denyNextAuthorization();
    EXPECT_EQ(queryValue(authorize("").header("location"), "error"), "access_denied");
    EXPECT_FALSE(code().empty()); // denial was for one request only
}

TEST_F(EmulatorOAuth, PublishedSignInPageAndChunkSizeDocumentAnswerLikeTheirOwnRoutes) {
    // The application's form of the sign-in page: "admin,rw", display and
    // prompt, and a fragment a careless client sends along.
    const auto response = client->send("GET", "/client/authorize?client_id=korvana-desktop&response_type=code"
                                              "&scope=admin%2Crw&display=popup&prompt=login&state=7"
                                              "&redirect_uri=" + percentEncode(kRedirect, false) + "#login");
    // The fragment follows the redirect address directly and must not become part of that value,
    // or it would no longer be the address the other tests use.
    ASSERT_EQ(response.status, 302) << response.body;
    EXPECT_EQ(queryValue(response.header("location"), "state"), "7");
    const auto tokens = exchange(queryValue(response.header("location"), "code"));
    // The scope comes back exactly as it was asked for, with its comma.
    EXPECT_EQ(tokens["scope"], "admin,rw") << tokens;
    // The request went to /client/authorize and is counted under oauth2/authorize, so a test finds
    // both forms of the page under one name.
    EXPECT_EQ(server.callCount("GET", "oauth2/authorize"), 1u);

    server.setChunkSizeDocument(200, R"({"size": 9})");
    const auto document = client->send("GET", "/macos/chunksize.json");
    EXPECT_EQ(document.status, 200);
    EXPECT_EQ(document.body, R"({"size": 9})");
}

TEST_F(EmulatorOAuth, TheUpdateFeedAnswersWithoutATokenWhatTheTestSet) {
    const auto initial = client->send("GET", "/__emulator/updatefeed");
    EXPECT_EQ(initial.status, 200);
    // This is the document served until a test sets another one.
    EXPECT_EQ(initial.body, R"({"version": "0.0.0"})");
    // Status and body are both sent as given, and the body need not be JSON.
    server.setUpdateFeedDocument(404, "gone");
    const auto gone = client->send("GET", "/__emulator/updatefeed");
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(gone.body, "gone");
    EXPECT_NE(server.updateFeedURL().find("/__emulator/updatefeed"), std::string::npos);
}

TEST_F(EmulatorOAuth, RefreshRenewsBothTokensAndRevocationEndsTheSignIn) {
    const auto first = exchange(code());
    const std::string refresh = first["refresh_token"];
    // Renewing replaces the refresh token as well as the access token, so a caller has to store
    // the new pair each time.
    const auto renewed = form("token", kClientForm + "&grant_type=refresh_token&refresh_token=" + refresh);
    ASSERT_EQ(renewed.status, 200) << renewed.body;
    const auto second = json::parse(renewed.body);
    EXPECT_NE(second["access_token"], first["access_token"]);
    EXPECT_NE(second["refresh_token"], refresh);
    // The old refresh token is used up.
    const auto reused = form("token", kClientForm + "&grant_type=refresh_token&refresh_token=" + refresh);
    EXPECT_EQ(reused.status, 400);
    EXPECT_EQ(json::parse(reused.body)["error"], "invalid_grant");

    // Backup scope: one more access token; the refresh token stays good.
    const std::string current = second["refresh_token"];
    const auto backup = json::parse(
        form("token", kClientForm + "&grant_type=refresh_token&scope=backup&refresh_token=" + current).body);
    EXPECT_EQ(backup["scope"], "backup");
    // With no new refresh token in the answer, `current` stays the one to use, and the steps below
    // rely on that.
    EXPECT_FALSE(backup.contains("refresh_token"));
    EXPECT_EQ(storageStatus(backup["access_token"]), 200);

    // Token info: valid, then "unknown access token" once revoked.
    const auto info = form("tokeninfo", "access_token=" + second["access_token"].get<std::string>());
    // Token info is asked for with the access token alone, without the client's id and secret.
    EXPECT_EQ(info.status, 200);
    EXPECT_EQ(json::parse(info.body)["user_id"], userId);
    // Just the refresh token is named here, yet the access tokens issued under it end with it: the
    // checks below find both the renewed one and the backup one refused.
    EXPECT_EQ(form("revoke", kClientForm + "&token=" + current).status, 200);
    const auto after = form("tokeninfo", "access_token=" + second["access_token"].get<std::string>());
    EXPECT_EQ(after.status, 400);
    EXPECT_EQ(json::parse(after.body)["error_description"], "unknown access token");
    EXPECT_EQ(storageStatus(backup["access_token"]), 401);
    EXPECT_EQ(json::parse(form("token", kClientForm + "&grant_type=refresh_token&refresh_token=" + current).body)["error"],
              "invalid_grant");
}

TEST_F(EmulatorOAuth, SignInWithoutTheBrowserRefreshesAndEndsLikeOneThroughIt) {
    // Gives the same pair of tokens as the code flow, without a visit to the authorize page.
    const auto signIn = server.signIn(userId);
    EXPECT_EQ(storageStatus(signIn.accessToken), 200);
    const auto renewed = form("token", kClientForm + "&grant_type=refresh_token&refresh_token=" + signIn.refreshToken);
    ASSERT_EQ(renewed.status, 200) << renewed.body;
    const auto tokens = json::parse(renewed.body);
    EXPECT_EQ(storageStatus(tokens["access_token"]), 200);

    // Ending it refuses the refresh token and the access tokens issued under it.
    const std::string current = tokens["refresh_token"];
    // The renewed refresh token is passed, since the renewal above has replaced the first one.
    server.endSignIn(current);
    EXPECT_EQ(storageStatus(tokens["access_token"]), 401);
    EXPECT_EQ(json::parse(form("token", kClientForm + "&grant_type=refresh_token&refresh_token=" + current).body)["error"],
              "invalid_grant");
}

TEST_F(EmulatorOAuth, ExpiredAccessTokenGets401OnStorageCalls) {
    // A lifetime of zero makes the token expire as soon as it is issued, so the test does not have
    // to wait.
    server.setAccessTokenLifetime(std::chrono::seconds(0));
    const auto tokens = exchange(code());
    EXPECT_EQ(storageStatus(tokens["access_token"]), 401);
    // The same expired token gets 400 from token info, where storage routes answer 401.
    EXPECT_EQ(form("tokeninfo", "access_token=" + tokens["access_token"].get<std::string>()).status, 400);
}

TEST_F(EmulatorOAuth, ExternalProviderIdTokenIsExchangedAtTheService) {
    // A second emulator plays the identity provider, while the fixture's `server` is the service
    // that accepts its tokens. It runs without TLS, so its client is built from the port alone.
    EmulatorServer provider;
    EmulatorOptions options;
    options.tls = false;
    options.identityProvider = true;
    const auto providerPort = provider.start(options);
    provider.addUser("alice");
    provider.addUser("mallory");
    // The provider's secret is what lets the service tell a genuine id_token from a changed one.
    server.trustIdentityProvider(provider.identityProviderSecret());

    TestHttpClient providerClient(providerPort);
    // Runs the whole code flow at the provider for one user. The provider has two accounts, so
    // `login_hint` says which of them signs in.
    auto idTokenOf = [&](const std::string& name) {
        const auto redirect = providerClient.send(
            "GET", "/oauth2/authorize?client_id=korvana-desktop&response_type=code&scope=user&login_hint=" + name +
                       "&redirect_uri=" + percentEncode(kRedirect, false));
        const auto answer = providerClient.send(
            "POST", "/oauth2/token",
            kClientForm + "&grant_type=authorization_code&code=" + queryValue(redirect.header("location"), "code"),
            {{"Content-Type", "application/x-www-form-urlencoded"}});
        return json::parse(answer.body);
    };
    const auto providerTokens = idTokenOf("alice");
    ASSERT_TRUE(providerTokens.contains("id_token")) << providerTokens;
    EXPECT_TRUE(providerTokens.contains("refresh_token"));

    // The id_token travels in the `code` field, and the grant type tells the service how to read
    // it. The answer is an access token of the service's own, which the storage routes accept.
    const auto service = form("token", kClientForm + "&grant_type=id_token&code=" +
                                           providerTokens["id_token"].get<std::string>());
    ASSERT_EQ(service.status, 200) << service.body;
    EXPECT_EQ(storageStatus(json::parse(service.body)["access_token"]), 200);

    // A provider user without an account here is not authorised; a forged token is no grant.
    const auto stranger = form("token", kClientForm + "&grant_type=id_token&code=" +
                                            idTokenOf("mallory")["id_token"].get<std::string>());
    // The token is genuine, but the service has no account for mallory, so the status is 401 and
    // the description names the reason.
    EXPECT_EQ(stranger.status, 401);
    EXPECT_EQ(json::parse(stranger.body)["error_description"], "invalid id_token: not authorized for Quessa");
    std::string forged = providerTokens["id_token"];
    // A final "A" becomes "B" and any other character becomes "A", so the text differs from the
    // genuine token whatever it ended in.
    forged.back() = forged.back() == 'A' ? 'B' : 'A';
    EXPECT_EQ(json::parse(form("token", kClientForm + "&grant_type=id_token&code=" + forged).body)["error"],
              "invalid_grant");
}

} // namespace
} // namespace korvana::emulator::testing
