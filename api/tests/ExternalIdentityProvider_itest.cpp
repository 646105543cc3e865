// Sign-in through an external identity provider against two emulators: one
// plays the provider, the other the service that trusts the provider's id
// tokens. The client's calls to the provider's token and revocation end
// points pass a recording relay, so the test sees every header they carry.

#include <KorvanaAPI/KorvanaExternalIDMAuthenticationManager.h>
#include <KorvanaAPI/KorvanaExternalIDMConfig.h>
#include <KorvanaAPI/KvLoginWebViewController.h>

#include "support/EmulatorFixture.h"
#include "support/SettingsTokenPersistorDouble.h"
#include "support/TestHttpServer.h"

#include <KorvanaPlatform/HttpCookieStorage.h>
#include <KorvanaPlatform/HttpSession.h>
#include <KorvanaPlatform/RecordingBrowserLauncher.h>

#include <future>

using namespace std::chrono_literals;
using korvana::platform::RunLoop;

namespace korvana::api::testing {
namespace {

// The same pair registers the client at the provider, configures the client side and builds the
// expected Basic header, so the three cannot drift apart.
constexpr const char* providerClientId = "idp-desktop";
constexpr const char* providerClientSecret = "idp-desktop-secret";

/// The outcome the did-login block received, waited for with a deadline.
struct ProviderLoginOutcome {
    std::mutex lock;
    std::condition_variable changed;
    int calls = 0;
    bool success = false;
    std::optional<APIError> error;

    // The returned block holds a plain pointer to this object, so the outcome must outlive the
    // sign-in or the block must be cleared first.
    DidLoginBlock block()
    {
        return [this](bool ok, std::optional<APIError> failure, bool) {
            std::lock_guard guard(lock);
            ++calls;
            success = ok;
            error = std::move(failure);
            // Notifying under the lock keeps wait() from returning, and its caller from destroying
            // the outcome, before the notification is done.
            changed.notify_all();
        };
    }
    bool wait()
    {
        std::unique_lock guard(lock);
        // The predicate also accepts a call that arrived before the wait began. After 60 seconds
        // without one the result is false.
        return changed.wait_for(guard, 60s, [&] { return calls > 0; });
    }
};

class ExternalIdentityProviderTest : public EmulatorFixture {
protected:
    // Builds the chain from the far end: base fixture, provider, relay, token store, then browser.
    // Each step uses what the earlier ones created, such as the provider's port behind the relay
    // and the base fixture's server and folder.
    void SetUp() override
    {
        EmulatorFixture::SetUp();
        emulator::EmulatorOptions options;
        options.tls = false;
        options.identityProvider = true;
        provider.start(options);
        providerAlice = provider.addUser("alice"); // "alice" has a service account too
        provider.registerOAuthClient({providerClientId, providerClientSecret, {"http://127.0.0.1/callback"}, {"openid"}});
        // Gives the service the provider's secret so that it accepts the provider's id tokens;
        // without this the exchange after the provider sign-in could not succeed.
        server.trustIdentityProvider(provider.identityProviderSecret());

        // Created before the relay, whose handler sends through this session as soon as a request
        // arrives.
        relaySession = platform::HttpSession::create(plainConfiguration());
        relay = std::make_unique<TestHttpServer>(
            [this](const TestHttpServer::Request& request, std::size_t) { return forwardToProvider(request); });

        persistor = std::make_shared<SettingsTokenPersistorDouble>(folder / "suite.json", userId);
        KorvanaManager::setTokenPersistenceDelegate(persistor);

        browserSession = platform::HttpSession::create(plainConfiguration());
        browser = std::make_shared<platform::RecordingBrowserLauncher>();
        // The scripted browser: fetches the provider's authorize page and
        // follows its redirect to the loopback listener.
        browser->setHook([this](const std::string& url) {
            platform::HttpRequest request;
            request.url = url;
            // No status counts as a failure here. The response is dropped as well, because the
            // tests judge a sign-in by the did-login block and not by the page the browser
            // receives.
            request.acceptableStatusCodes = std::nullopt;
            browserSession->dataRequest(request, platform::DispatchQueue::global(), [](platform::HttpResult) {});
        });
        KvLoginWebViewController::Environment environment;
        environment.browser = browser;
        KvLoginWebViewController::setDefaultEnvironment(environment);
    }

    // Takes things down from the user's side inwards: controller and static hooks first, then the
    // browser session, the relay with its session, the provider and the base fixture.
    void TearDown() override
    {
        if (controller) {
            controller->dismissAfterCompletedLogin();
            controller.reset();
        }
        // These settings are process-wide. The block may point at a test's local outcome and the
        // environment keeps the browser, so neither may survive into the next test.
        KorvanaAuthenticationManageable::setDidLoginBlock({});
        KvLoginWebViewController::setDefaultEnvironment({});
        // Removes the provider configuration, so that a later test does not start out with the
        // external flow as the active one.
        KorvanaManager::shared().setExternalIDMConfig(nullptr);
        browserSession.reset();
        RunLoop::main().runFor(10ms); // the sign-in's main-queue blocks
        // The relay goes before its session, because a handler still running would otherwise use a
        // session that is gone.
        relay.reset();
        relaySession.reset();
        provider.stop();
        EmulatorFixture::TearDown();
    }

    // Settings for the relay's and the browser's own sessions. Without a cookie store they add
    // nothing to the shared jar, whose size one test checks exactly.
    static platform::HttpSessionConfiguration plainConfiguration()
    {
        platform::HttpSessionConfiguration configuration;
        configuration.httpCookieStorage = nullptr;
        return configuration;
    }

    /// Sends what reached the relay on to the provider emulator, as it came.
    TestHttpServer::Response forwardToProvider(const TestHttpServer::Request& request)
    {
        platform::HttpRequest forwarded;
        forwarded.method = request.method;
        forwarded.url = "http://127.0.0.1:" + std::to_string(provider.port()) + request.target;
        // Accepts any status, so that a refusal by the provider returns to the client with its own
        // code instead of turning into a relay failure.
        forwarded.acceptableStatusCodes = std::nullopt;
        for (const auto& [name, value] : request.headers) {
            // These three headers describe the connection to the relay. The onward request has its
            // own host, length and connection, so copying them could contradict what the session
            // sends.
            if (name != "host" && name != "content-length" && name != "connection") {
                forwarded.headers.set(name, value);
            }
        }
        forwarded.body.assign(request.body.begin(), request.body.end());
        // Shared with the completion, because this function may return on a time-out while the
        // request is still running; a late answer then still has a promise to fill.
        auto answer = std::make_shared<std::promise<platform::HttpResult>>();
        auto future = answer->get_future();
        relaySession->dataRequest(forwarded, platform::DispatchQueue::global(),
                                  [answer](platform::HttpResult result) { answer->set_value(std::move(result)); });
        // A silent provider becomes a 504 and a failed transfer a 502, so the client gets an
        // answer in both cases and the test ends with an error instead of hanging.
        if (future.wait_for(60s) != std::future_status::ready) {
            return TestHttpServer::Response::json(R"({"error": "relay time-out"})", 504);
        }
        auto result = future.get();
        if (!result) {
            return TestHttpServer::Response::json(R"({"error": "relay failure"})", 502);
        }
        // Passes on the body and status only; the provider's response headers are not copied.
        return TestHttpServer::Response::json(std::string(result->body.begin(), result->body.end()),
                                              result->statusCode);
    }

    /// The provider's client: credentials as Basic or as parameters; its
    /// token end point supplies "redirect_uri", "scope" and "claims".
    void configureProvider(bool basic)
    {
        auto authorizeParams =
            std::make_shared<KorvanaAuthenticationURLParams>("code", "openid", "http://127.0.0.1/callback");
        // The fourth argument holds the claims that the renewal must send; the sign-in test looks
        // for "claims=" in the refresh request.
        auto tokenParams = std::make_shared<KorvanaAuthenticationURLParams>("code", "openid", "http://127.0.0.1/callback",
                                                                            R"({"id_token":{"email":null}})");
        // The authorize address points straight at the provider because the browser opens it. The
        // token and revocation addresses go through the relay, which is how the client's own calls
        // get recorded.
        KorvanaManager::shared().setExternalIDMConfig(std::make_shared<KorvanaExternalIDMConfig>(
            providerClientId, providerClientSecret,
            std::make_shared<KorvanaAuthenticationEndPoint>(provider.oauthBaseURL() + "/authorize", authorizeParams),
            std::make_shared<KorvanaAuthenticationEndPoint>(relay->url("/oauth2/token"), tokenParams), nullptr,
            std::make_shared<KorvanaAuthenticationEndPoint>(relay->url("/oauth2/revoke")), basic));
    }

    /// The service's configuration: its own OAuth2 server, built-in client.
    void configureService()
    {
        // The service's end points bypass the relay, so what the relay records is provider traffic
        // alone. The service's own client secret appearing there would mean that the two
        // configurations were mixed up.
        const auto oauth = server.oauthBaseURL();
        KorvanaManager::shared().setKorvanaConfig(std::make_shared<KorvanaConfig>(
            "korvana-desktop", "korvana-emulator-secret", std::nullopt, server.baseURL(),
            std::make_shared<KorvanaAuthenticationEndPoint>(oauth + "/authorize"),
            std::make_shared<KorvanaAuthenticationEndPoint>(oauth + "/token"),
            std::make_shared<KorvanaAuthenticationEndPoint>(oauth + "/tokeninfo"),
            std::make_shared<KorvanaAuthenticationEndPoint>(oauth + "/revoke")));
    }

    /// Starts the active flow's browser sign-in and waits for its outcome.
    void signIn(ProviderLoginOutcome& outcome)
    {
        // Ends an earlier sign-in of the same test first, as the loop over both credential styles
        // signs in twice.
        if (controller) {
            controller->dismissAfterCompletedLogin();
        }
        // Installed before viewDidLoad() starts the flow, so that even a very quick sign-in finds
        // its completion.
        KorvanaAuthenticationManageable::setDidLoginBlock(outcome.block());
        controller = KorvanaAuthenticationManageable::active().loginViewController([](bool) {}, false, false);
        ASSERT_TRUE(controller);
        controller->viewDidLoad();
        // A failed ASSERT leaves this helper only, not the calling test, so callers still check
        // the outcome themselves.
        ASSERT_TRUE(outcome.wait());
    }

    void seedTokens()
    {
        for (auto type : SettingsTokenPersistorDouble::allTypes) {
            // Each type gets a text of its own, "seeded-" and its number, so a token written under
            // the wrong type would differ from the expected one.
            ASSERT_TRUE(persistor->write("seeded-" + std::to_string(static_cast<int>(type)), type));
        }
    }

    // Calls the service with the stored access token and waits for the answer. It serves as proof
    // that the token is really accepted and not merely present.
    common::Result<JSONObject, APIError> fetchMe()
    {
        Results<JSONObject> results;
        auto builder = Endpoint(Endpoint::Case::userMe).getRequest<JSONObject>();
        builder->addCompletion(results.completion());
        builder->build()->perform();
        return results.one();
    }

    /// The relay's requests since `from`, checked for the credentials the
    /// configuration asks for and for the absence of any bearer token.
    void expectProviderCredentials(std::size_t from, bool basic)
    {
        const auto requests = relay->requests();
        // Without a new request the loop would check nothing and pass, so at least one is
        // demanded. With from = 4 and five requests recorded, the one at index 4 is checked.
        ASSERT_GT(requests.size(), from);
        // Basic credentials are "id:secret" in base64, built here independently of the client
        // code.
        const std::string expectedBasic =
            "Basic " + base64Encode(std::string(providerClientId) + ":" + providerClientSecret);
        for (std::size_t i = from; i < requests.size(); ++i) {
            const auto& request = requests[i];
            SCOPED_TRACE(request.target + " " + request.body);
            const auto authorization = request.header("authorization");
            EXPECT_FALSE(authorization.starts_with("Bearer")) << "the service's token reached the provider";
            // With parameters in use the header must be absent, which reads as an empty string.
            EXPECT_EQ(authorization, basic ? expectedBasic : std::string{});
            // Found must equal not basic, so credentials have to be in the body in one mode and
            // must be missing from it in the other. Sending them in both places fails.
            EXPECT_EQ(request.body.find("client_id=") != std::string::npos, !basic);
            EXPECT_EQ(request.body.find("client_secret=") != std::string::npos, !basic);
            EXPECT_EQ(request.body.find("korvana-emulator-secret"), std::string::npos);
        }
    }

    emulator::EmulatorServer provider;
    std::string providerAlice;
    std::shared_ptr<platform::HttpSession> relaySession;
    std::unique_ptr<TestHttpServer> relay;
    std::shared_ptr<SettingsTokenPersistorDouble> persistor;
    std::shared_ptr<platform::HttpSession> browserSession;
    std::shared_ptr<platform::RecordingBrowserLauncher> browser;
    std::shared_ptr<KvLoginWebViewController> controller;
};

// Runs the whole life of a provider sign-in twice, once per credential style: sign-in, renewal,
// revocation. The second round uses the same servers, so counts are compared with values taken at
// its start or adjusted for the first round.
TEST_F(ExternalIdentityProviderTest, SignInRefreshAndRevocationGoThroughTheProvider)
{
    auto& flow = KorvanaExternalIDMAuthenticationManager::shared();
    configureService();
    for (bool basic : {true, false}) {
        SCOPED_TRACE(basic ? "Basic credentials" : "credentials as parameters");
        configureProvider(basic);
        ASSERT_EQ(&KorvanaAuthenticationManageable::active(), &flow);
        ASSERT_TRUE(persistor->deleteAll());
        // A service token left from before must not travel to the provider.
        ASSERT_TRUE(persistor->write("stale-service-token", TokenType::korvanaAccess));
        // Position of this round's first relayed request; the credential checks start from here
        // and skip the previous round.
        const auto relayed = relay->requestCount();
        const auto serviceGrants = server.callCount("POST", "oauth2/token");

        ProviderLoginOutcome outcome;
        signIn(outcome);
        // Checked before the outcome, so wrongly placed credentials are reported even when they
        // are the reason the sign-in failed.
        expectProviderCredentials(relayed, basic);
        ASSERT_TRUE(outcome.success) << (outcome.error ? outcome.error->description() : "");
        // The list grows over both rounds, so the last entry is the page opened in this one.
        const auto opened = browser->openedURLs().back();
        EXPECT_TRUE(opened.starts_with(provider.oauthBaseURL() + "/authorize?")) << opened;
        EXPECT_NE(opened.find(std::string("client_id=") + providerClientId), std::string::npos) << opened;
        EXPECT_EQ(opened.find("client_secret"), std::string::npos) << opened;

        // Provider tokens and the service's access token; no service refresh token.
        for (auto type : {TokenType::externalIdmAccess, TokenType::externalIdmTokenId, TokenType::externalIdmRefresh}) {
            EXPECT_TRUE(persistor->read(type)) << static_cast<int>(type);
        }
        const auto access = persistor->read(TokenType::korvanaAccess);
        ASSERT_TRUE(access);
        EXPECT_NE(*access, "stale-service-token");
        EXPECT_FALSE(persistor->read(TokenType::korvanaRefresh));
        auto me = fetchMe();
        ASSERT_TRUE(me) << me.error().description();
        // Counted after fetchMe(), so a hidden extra token request made by that call would show as
        // well.
        EXPECT_EQ(server.callCount("POST", "oauth2/token"), serviceGrants + 1) << "one id-token exchange";

        // The code exchange at the provider: PKCE verifier and the listener's redirect.
        ASSERT_EQ(relay->requestCount(), relayed + 1);
        const auto exchange = relay->requests().back();
        EXPECT_EQ(exchange.path(), "/oauth2/token");
        for (const char* item : {"grant_type=authorization_code", "code_verifier=", "scope=openid",
                                 "redirect_uri=http%3A%2F%2F127.0.0.1%3A"}) {
            EXPECT_NE(exchange.body.find(item), std::string::npos) << item << " in " << exchange.body;
        }

        // Refresh: the provider's tokens first, then the service's from the new id token.
        const auto providerRefresh = persistor->read(TokenType::externalIdmRefresh);
        Results<bool> refreshed;
        flow.refreshAuthentication(refreshed.completion());
        auto renewal = refreshed.one();
        ASSERT_TRUE(renewal && *renewal) << (renewal ? "not renewed" : renewal.error().description());
        const auto refreshRequest = relay->requests().back();
        for (const char* item : {"grant_type=refresh_token", "scope=openid", "claims=", "refresh_token="}) {
            EXPECT_NE(refreshRequest.body.find(item), std::string::npos) << item << " in " << refreshRequest.body;
        }
        EXPECT_NE(persistor->read(TokenType::externalIdmRefresh), providerRefresh);
        EXPECT_NE(persistor->read(TokenType::korvanaAccess), access);
        // One grant from the sign-in and one from the renewal: each new provider id token is
        // exchanged once at the service.
        EXPECT_EQ(server.callCount("POST", "oauth2/token"), serviceGrants + 2);
        me = fetchMe();
        EXPECT_TRUE(me) << me.error().description();

        // Sign-out: the provider's refresh token is revoked, every token forgotten.
        const auto lastRefresh = persistor->read(TokenType::externalIdmRefresh);
        std::promise<common::Result<void, APIError>> revocation;
        flow.revokeAuthentication([&](common::Result<void, APIError> result) { revocation.set_value(result); });
        // The promise keeps a result that was set before the future was taken, so it does not
        // matter how early the block ran.
        auto revocationDone = revocation.get_future();
        // Must stop on a time-out, since get() would then block without limit.
        ASSERT_EQ(revocationDone.wait_for(60s), std::future_status::ready);
        EXPECT_TRUE(revocationDone.get());
        // The provider's counter runs on across the loop: one revocation after the Basic round,
        // two after the second.
        EXPECT_EQ(provider.callCount("POST", "oauth2/revoke"), basic ? 1U : 2U);
        const auto revokeRequest = relay->requests().back();
        EXPECT_EQ(revokeRequest.path(), "/oauth2/revoke");
        ASSERT_TRUE(lastRefresh);
        // The token is searched for as plain text, which works because its characters are not
        // changed by form encoding.
        for (const auto& item : {std::string("type=refresh"), "token=" + *lastRefresh}) {
            EXPECT_NE(revokeRequest.body.find(item), std::string::npos) << item << " in " << revokeRequest.body;
        }
        for (auto type : SettingsTokenPersistorDouble::allTypes) {
            EXPECT_FALSE(persistor->read(type)) << static_cast<int>(type);
        }

        // Repeats the check over the whole round, now including the renewal and the revocation as
        // well as the code exchange.
        expectProviderCredentials(relayed, basic);
    }
}

// Fills the shared jar through ordinary calls, shows that calls and tokens withstand it, then
// signs out through the facade and expects both jar and token store to be empty.
TEST_F(ExternalIdentityProviderTest, SignOutForgetsEveryCookieOfTheSharedJar)
{
    // The REST sessions keep cookies in the process-wide jar, as in the program.
    auto jar = platform::HttpCookieStorage::shared();
    platform::HttpSessionConfiguration base;
    base.caFile = server.certificateFile();
    ASSERT_TRUE(dropSessions(base));
    // The jar is process-wide and may hold cookies from earlier tests, while the count below is
    // exact.
    jar->removeAllCookies();
    configureService();
    configureProvider(false);
    ProviderLoginOutcome outcome;
    signIn(outcome);
    ASSERT_TRUE(outcome.success) << (outcome.error ? outcome.error->description() : "");

    // The service sets hundreds of cookies, fifty in each of six answers:
    // calls go on working with a full jar, and no token is touched.
    constexpr int answers = 6;
    constexpr int perAnswer = 50;
    for (int answer = 0; answer < answers; ++answer) {
        emulator::FaultRule rule;
        rule.method = "GET";
        rule.pathPattern = "user/me";
        // Each rule serves one call, so the six rules are used up by six successive calls, with
        // fifty cookies apiece.
        rule.times = 1;
        for (int i = 0; i < perAnswer; ++i) {
            // Numbers run on across the answers so that no cookie replaces another: answer 2 with
            // i = 7 gives c107, and the last one is c299.
            const auto n = std::to_string(answer * perAnswer + i);
            rule.headers.emplace_back("Set-Cookie", "c" + n + "=value-" + n + "; Path=/");
        }
        server.injectFault(rule);
    }
    std::vector<std::optional<std::string>> before;
    for (auto type : SettingsTokenPersistorDouble::allTypes) {
        before.push_back(persistor->read(type));
    }
    // The <= makes seven calls. Six collect the cookies, and the seventh has to succeed while the
    // jar is already full.
    for (int call = 0; call <= answers; ++call) {
        auto me = fetchMe();
        ASSERT_TRUE(me) << me.error().description();
    }
    // Six times fifty is 300: fewer would mean that cookies were dropped, more that something else
    // wrote to the jar.
    EXPECT_EQ(jar->cookieCount(), static_cast<std::size_t>(answers * perAnswer));
    // The saved values were pushed in the order of allTypes, so the same index finds the token
    // type again.
    for (std::size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(persistor->read(SettingsTokenPersistorDouble::allTypes[i]), before[i]) << i;
    }

    // Sign-out through the facade: the provider's refresh token is revoked,
    // then every token and every cookie is forgotten.
    Results<void> signedOut;
    KorvanaManager::shared().logout(signedOut.completion());
    auto result = signedOut.one();
    EXPECT_TRUE(result) << result.error().description();
    EXPECT_EQ(jar->cookieCount(), 0U);
    for (auto type : SettingsTokenPersistorDouble::allTypes) {
        EXPECT_FALSE(persistor->read(type)) << static_cast<int>(type);
    }
}

// Renews once to make the first refresh token invalid, puts that token back and renews again. The
// provider's refusal must be treated as the end of the sign-in, with nothing left in the store.
TEST_F(ExternalIdentityProviderTest, EndedProviderRefreshTokenSignsOutWithEveryTokenDeleted)
{
    configureService();
    configureProvider(false);
    ProviderLoginOutcome outcome;
    signIn(outcome);
    ASSERT_TRUE(outcome.success) << (outcome.error ? outcome.error->description() : "");
    auto& flow = KorvanaExternalIDMAuthenticationManager::shared();
    // Taken before the first renewal, which replaces the stored token.
    const auto oldRefresh = persistor->read(TokenType::externalIdmRefresh);
    Results<bool> first;
    flow.refreshAuthentication(first.completion());
    ASSERT_TRUE(first.one().value_or(false));

    // The refresh ended the old provider refresh token: using it again is
    // "invalid_grant" at the provider, which signs out.
    ASSERT_TRUE(persistor->write(*oldRefresh, TokenType::externalIdmRefresh));
    // Counted after the sign-in and the successful renewal, so a single further exchange at the
    // service would break the comparison below.
    const auto serviceGrants = server.callCount("POST", "oauth2/token");
    Results<bool> second;
    flow.refreshAuthentication(second.completion());
    auto result = second.one();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), APIError::Kind::unauthorized) << result.error().description();
    for (auto type : SettingsTokenPersistorDouble::allTypes) {
        EXPECT_FALSE(persistor->read(type)) << static_cast<int>(type);
    }
    EXPECT_EQ(server.callCount("POST", "oauth2/token"), serviceGrants) << "no id-token exchange after the refusal";
    EXPECT_EQ(refresher->checks(), 0U);
}

// The provider accepts this user but the service does not know the account. The sign-in must fail
// at the id-token exchange and leave the earlier service tokens in place.
TEST_F(ExternalIdentityProviderTest, ProviderUserWithoutServiceAccountIsRefusedAndGetsNoServiceToken)
{
    configureService();
    configureProvider(true);
    provider.setApprovingUser(provider.addUser("mallory")); // unknown to the service
    // Seeded before the attempt, so an overwritten token can be told from an untouched one.
    seedTokens();
    // The three service-side tokens are compared afterwards; the provider's own tokens are left
    // out of the comparison.
    const auto serviceAccess = persistor->read(TokenType::korvanaAccess);
    const auto serviceRefresh = persistor->read(TokenType::korvanaRefresh);
    const auto backup = persistor->read(TokenType::backupAccess);

    ProviderLoginOutcome outcome;
    signIn(outcome);
    EXPECT_FALSE(outcome.success);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->kind(), APIError::Kind::qzNotAuthorized) << outcome.error->description();
    EXPECT_EQ(server.callCount("POST", "oauth2/token"), 1U) << "the refusal is not retried";
    EXPECT_EQ(refresher->checks(), 0U);
    EXPECT_EQ(persistor->read(TokenType::korvanaAccess), serviceAccess);
    EXPECT_EQ(persistor->read(TokenType::korvanaRefresh), serviceRefresh);
    EXPECT_EQ(persistor->read(TokenType::backupAccess), backup);
    // A failed sign-in gives up its completion just as a successful one does, so it cannot be
    // called again by a later flow.
    EXPECT_FALSE(KorvanaAuthenticationManageable::hasDidLoginBlock());
}

} // namespace
} // namespace korvana::api::testing
