// Sign-in, token check and renewal, backup token and sign-out against the
// service emulator, with tokens kept in the settings store's keychain items.

#include <KorvanaAPI/KorvanaAuthenticationManager.h>
#include <KorvanaAPI/KorvanaBackupAuthenticationManager.h>
#include <KorvanaAPI/KorvanaClientCredentials.h>
#include <KorvanaAPI/KorvanaTokenRefresher.h>
#include <KorvanaAPI/KvLoginWebViewController.h>

#include "support/EmulatorFixture.h"
#include "support/SettingsTokenPersistorDouble.h"

#include <KorvanaPlatform/HttpSession.h>
#include <KorvanaPlatform/RecordingBrowserLauncher.h>

#include <atomic>
#include <future>

using namespace std::chrono_literals;
using korvana::platform::RunLoop;

namespace korvana::api::testing {
namespace {

/// The outcome the did-login block received, waited for with a deadline.
struct LoginOutcomeRecorder {
    std::mutex lock;
    std::condition_variable changed;
    int calls = 0;
    bool success = false;
    std::optional<APIError> error;
    bool cancelled = false;

    DidLoginBlock block()
    {
        return [this](bool ok, std::optional<APIError> failure, bool wasCancelled) {
            std::lock_guard guard(lock);
            ++calls;
            success = ok;
            error = std::move(failure);
            cancelled = wasCancelled;
            changed.notify_all();
        };
    }
    bool wait()
    {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, 60s, [&] { return calls > 0; });
    }
};

/// Holds the token checks of the refresher until released, so a test can
/// make many requests ask before the first check answers.
class GatedRefresherClient : public KorvanaTokenRefresherClient {
public:
    void isAccessTokenValid(std::optional<std::string> token, std::shared_ptr<const KorvanaAuthenticationConfigurable> config,
                            AccessTokenScope scope, Completion completion) override
    {
        std::unique_lock guard(lock_);
        if (!open_) {
            held_.push_back([this, token, config, scope, completion] {
                real_.isAccessTokenValid(token, config, scope, completion);
            });
            return;
        }
        guard.unlock();
        real_.isAccessTokenValid(std::move(token), std::move(config), std::move(scope), std::move(completion));
    }
    void refreshAuthentication(Completion completion) override { real_.refreshAuthentication(std::move(completion)); }
    void requestBackupToken(Completion completion) override { real_.requestBackupToken(std::move(completion)); }

    void open()
    {
        std::vector<std::function<void()>> held;
        {
            std::lock_guard guard(lock_);
            open_ = true;
            held.swap(held_);
        }
        for (auto& call : held) {
            call();
        }
    }

private:
    KorvanaTokenRefresherClientImplementation real_;
    std::mutex lock_;
    bool open_ = true;
    std::vector<std::function<void()>> held_;

public:
    void close()
    {
        std::lock_guard guard(lock_);
        open_ = false;
    }
};

class AuthenticationTest : public EmulatorFixture {
protected:
    void SetUp() override
    {
        EmulatorFixture::SetUp();
        persistor = std::make_shared<SettingsTokenPersistorDouble>(folder / "suite.json", userId);
        KorvanaManager::setTokenPersistenceDelegate(persistor);
        configure("user");
        refresherClient = std::make_shared<GatedRefresherClient>();
        KorvanaManager::setTokenRefresherProvider(KorvanaTokenRefresher::create(refresherClient));
        browserSession = platform::HttpSession::create(browserConfiguration());
        browser = std::make_shared<platform::RecordingBrowserLauncher>();
        KvLoginWebViewController::Environment environment;
        environment.browser = browser;
        KvLoginWebViewController::setDefaultEnvironment(environment);
    }

    void TearDown() override
    {
        if (controller) {
            controller->dismissAfterCompletedLogin();
            controller.reset();
        }
        KorvanaAuthenticationManageable::setDidLoginBlock({});
        KvLoginWebViewController::setDefaultEnvironment({});
        browserSession.reset();
        // Main-queue blocks of the sign-in (the busy indicator) run before the end.
        RunLoop::main().runFor(10ms);
        EmulatorFixture::TearDown();
    }

    platform::HttpSessionConfiguration browserConfiguration()
    {
        platform::HttpSessionConfiguration configuration;
        configuration.caFile = server.certificateFile();
        configuration.httpCookieStorage = nullptr;
        return configuration;
    }

    /// The service configuration of the emulator's OAuth2 server, with the
    /// built-in client and the authorize page asking for `scope`.
    void configure(const std::string& scope)
    {
        const auto oauth = server.oauthBaseURL();
        auto params = std::make_shared<KorvanaAuthenticationURLParams>("code", scope, "http://127.0.0.1/callback");
        auto credentials = KorvanaClientCredentials::builtIn();
        KorvanaManager::shared().setKorvanaConfig(std::make_shared<KorvanaConfig>(
            credentials.clientId, credentials.clientSecret, std::nullopt, server.baseURL(),
            std::make_shared<KorvanaAuthenticationEndPoint>(oauth + "/authorize", params),
            std::make_shared<KorvanaAuthenticationEndPoint>(oauth + "/token"),
            std::make_shared<KorvanaAuthenticationEndPoint>(oauth + "/tokeninfo"),
            std::make_shared<KorvanaAuthenticationEndPoint>(oauth + "/revoke")));
    }

    /// The scripted browser: fetches the authorize page, which redirects to
    /// the loopback listener, and follows that redirect as a browser does.
    void scriptBrowserToFollowRedirects()
    {
        browser->setHook([this](const std::string& url) {
            platform::HttpRequest request;
            request.url = url;
            request.acceptableStatusCodes = std::pair{100, 599};
            browserSession->dataRequest(request, platform::DispatchQueue::global(), [this](platform::HttpResult result) {
                std::lock_guard guard(browserLock);
                browserAnswers.push_back(result ? result->statusCode : -1);
                browserChanged.notify_all();
            });
        });
    }

    /// A GET of `url` (on the loopback listener); its status, -1 on failure.
    int fetchStatus(const std::string& url)
    {
        auto status = std::make_shared<std::promise<int>>();
        auto future = status->get_future();
        platform::HttpRequest request;
        request.url = url;
        request.acceptableStatusCodes = std::pair{100, 599};
        browserSession->dataRequest(request, platform::DispatchQueue::global(), [status](platform::HttpResult result) {
            status->set_value(result ? result->statusCode : -1);
        });
        if (future.wait_for(60s) != std::future_status::ready) {
            ADD_FAILURE() << "no answer from " << url;
            return -2;
        }
        return future.get();
    }

    /// Starts the sign-in of the service flow and waits for its outcome.
    void startSignIn(LoginOutcomeRecorder& outcome)
    {
        KorvanaAuthenticationManageable::setDidLoginBlock(outcome.block());
        controller = KorvanaAuthenticationManager::shared().loginViewController(
            [this](bool busy) { (busy ? busyOn : busyOff)++; }, false, false);
        ASSERT_TRUE(controller);
        controller->viewDidLoad();
    }

    void signIn()
    {
        scriptBrowserToFollowRedirects();
        LoginOutcomeRecorder outcome;
        startSignIn(outcome);
        ASSERT_TRUE(outcome.wait());
        ASSERT_TRUE(outcome.success) << (outcome.error ? outcome.error->description() : "");
    }

    void seedTokens()
    {
        for (auto type : SettingsTokenPersistorDouble::allTypes) {
            ASSERT_TRUE(persistor->write("seeded-" + std::to_string(static_cast<int>(type)), type));
        }
    }
    std::vector<std::optional<std::string>> storedTokens()
    {
        std::vector<std::optional<std::string>> all;
        for (auto type : SettingsTokenPersistorDouble::allTypes) {
            all.push_back(persistor->read(type));
        }
        return all;
    }

    common::Result<JSONObject, APIError> fetchMe(AccessTokenScope scope = AccessTokenScope::userSpace())
    {
        Results<JSONObject> results;
        auto builder = Endpoint(Endpoint::Case::userMe).getRequest<JSONObject>();
        builder->addAccessTokenScope(scope).addCompletion(results.completion());
        builder->build()->perform();
        return results.one();
    }

    std::shared_ptr<SettingsTokenPersistorDouble> persistor;
    std::shared_ptr<GatedRefresherClient> refresherClient;
    std::shared_ptr<platform::HttpSession> browserSession;
    std::shared_ptr<platform::RecordingBrowserLauncher> browser;
    std::shared_ptr<KvLoginWebViewController> controller;
    std::atomic<int> busyOn{0};
    std::atomic<int> busyOff{0};
    std::mutex browserLock;
    std::condition_variable browserChanged;
    std::vector<int> browserAnswers;
};

TEST_F(AuthenticationTest, SignInThroughTheBrowserStoresBothTokensInTheKeychain)
{
    tokens.reset();
    signIn();
    ASSERT_EQ(browser->openedURLs().size(), 1U);
    const auto opened = browser->openedURLs().front();
    for (const char* item : {"client_id=korvana-desktop", "response_type=code", "code_challenge_method=S256",
                             "code_challenge=", "state=", "redirect_uri=http%3A%2F%2F127.0.0.1%3A"}) {
        EXPECT_NE(opened.find(item), std::string::npos) << item << " in " << opened;
    }
    EXPECT_EQ(opened.find("client_secret"), std::string::npos);

    auto access = persistor->read(TokenType::korvanaAccess);
    auto refresh = persistor->read(TokenType::korvanaRefresh);
    ASSERT_TRUE(access && refresh);
    // The items are the settings store's keychain items of the account.
    EXPECT_EQ(persistor->settings()->korvanaAccess(userId), access);
    EXPECT_EQ(persistor->settings()->korvanaRefresh(userId), refresh);
    EXPECT_TRUE(fetchMe().has_value());

    // The busy indicator went on with the code and off on the main queue.
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return busyOff.load() == 1; }, 60s));
    EXPECT_EQ(busyOn.load(), 1);
    EXPECT_FALSE(KorvanaAuthenticationManageable::hasDidLoginBlock()) << "a finished sign-in keeps no completion";

    // The browser coming back again with the same redirect changes nothing.
    EXPECT_NE(fetchStatus(controller->redirectURI() + "?code=again&state=x"), -1);
    EXPECT_EQ(server.callCount("POST", "oauth2/token"), 1U);
}

TEST_F(AuthenticationTest, RedirectWithWrongStateOrOnAnotherPathIsRefused)
{
    LoginOutcomeRecorder outcome;
    startSignIn(outcome); // the browser hook does nothing: the test plays it
    const auto redirect = controller->redirectURI();
    ASSERT_FALSE(redirect.empty());
    const auto opened = controller->openedAuthorizeURL();
    const auto stateAt = opened.find("state=") + 6;
    const auto state = opened.substr(stateAt, opened.find('&', stateAt) - stateAt);
    const auto origin = redirect.substr(0, redirect.find('/', 7));

    EXPECT_EQ(fetchStatus(redirect + "?code=forged&state=wrong"), 400);
    EXPECT_EQ(fetchStatus(origin + "/other?code=forged&state=" + state), 404);
    EXPECT_EQ(fetchStatus(redirect + "?code=forged"), 400);
    EXPECT_EQ(outcome.calls, 0);
    EXPECT_EQ(server.callCount("POST", "oauth2/token"), 0U);
    EXPECT_NE(controller->listeningPort(), 0);
}

TEST_F(AuthenticationTest, RefusedSignInsEndWithClearErrorsAndKeepTheTokens)
{
    struct Case {
        const char* name;
        std::function<void()> arrange;
        APIError::Kind kind;
        bool cancelled;
    };
    const std::vector<Case> cases{
        {"denied", [&] { server.denyNextAuthorization(); }, APIError::Kind::unauthorized, true},
        {"unknown scope", [&] { configure("everything"); }, APIError::Kind::badRequest, false},
        {"token answer without refresh token",
         [&] {
             emulator::FaultRule fault;
             fault.method = "POST";
             fault.pathPattern = "oauth2/token";
             fault.status = 200;
             fault.body = R"({"access_token": "only-access", "token_type": "bearer"})";
             server.injectFault(fault);
         },
         APIError::Kind::unwrapping, false},
    };
    scriptBrowserToFollowRedirects();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        configure("user");
        server.clearFaults();
        seedTokens();
        const auto before = storedTokens();
        c.arrange();
        LoginOutcomeRecorder outcome;
        startSignIn(outcome);
        ASSERT_TRUE(outcome.wait());
        EXPECT_FALSE(outcome.success);
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(outcome.error->kind(), c.kind) << outcome.error->description();
        EXPECT_EQ(outcome.cancelled, c.cancelled);
        EXPECT_EQ(storedTokens(), before);
        controller->dismissAfterCompletedLogin();
    }
}

TEST_F(AuthenticationTest, BrowserNeverComingBackTimesOutAndClosesTheListener)
{
    auto clock = std::make_shared<platform::ManualClock>();
    KvLoginWebViewController::Environment environment;
    environment.browser = browser;
    environment.clock = clock;
    environment.timeout = 5min;
    KvLoginWebViewController::setDefaultEnvironment(environment);
    seedTokens();
    const auto before = storedTokens();
    LoginOutcomeRecorder outcome;
    startSignIn(outcome);
    const auto redirect = controller->redirectURI();
    ASSERT_EQ(clock->pendingCount(), 1U);
    clock->advance(4min);
    EXPECT_EQ(outcome.calls, 0);
    clock->advance(2min);
    ASSERT_TRUE(outcome.wait());
    EXPECT_FALSE(outcome.success);
    ASSERT_TRUE(outcome.error && outcome.error->underlyingError());
    EXPECT_EQ(outcome.error->underlyingError()->code,
              platform::HttpError::codeFor(platform::HttpError::Kind::timedOut));
    EXPECT_EQ(controller->listeningPort(), 0);
    EXPECT_EQ(fetchStatus(redirect + "?code=late"), -1) << "the listener is closed";
    EXPECT_EQ(storedTokens(), before);
}

TEST_F(AuthenticationTest, TenRefusedRequestsShareOneTokenCheckAndOneRefresh)
{
    signIn();
    const auto tokenCalls = server.callCount("POST", "oauth2/token");
    ASSERT_TRUE(persistor->write("stale-access-token", TokenType::korvanaAccess));
    refresherClient->close();

    constexpr std::size_t count = 10;
    Results<JSONObject> results;
    for (std::size_t i = 0; i < count; ++i) {
        auto builder = Endpoint(Endpoint::Case::userMe).getRequest<JSONObject>();
        builder->addCompletion(results.completion());
        builder->build()->perform();
    }
    auto shared = std::dynamic_pointer_cast<KorvanaTokenRefresher>(KorvanaManager::tokenRefresherProvider());
    ASSERT_TRUE(shared);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (shared->waitingUserChecks() < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    ASSERT_EQ(shared->waitingUserChecks(), count);
    refresherClient->open();

    auto all = results.waitFor(count);
    ASSERT_EQ(all.size(), count);
    for (const auto& result : all) {
        EXPECT_TRUE(result.has_value()) << result.error().description();
    }
    EXPECT_EQ(server.callCount("POST", "oauth2/tokeninfo"), 1U);
    EXPECT_EQ(server.callCount("POST", "oauth2/token"), tokenCalls + 1);
    EXPECT_NE(persistor->read(TokenType::korvanaAccess), std::optional<std::string>("stale-access-token"));
}

TEST_F(AuthenticationTest, RevokedRefreshTokenSignsOutWithEveryTokenDeleted)
{
    signIn();
    const auto oldRefresh = persistor->read(TokenType::korvanaRefresh);
    Results<bool> refreshed;
    KorvanaAuthenticationManager::shared().refreshAuthentication(refreshed.completion());
    auto renewal = refreshed.one();
    ASSERT_TRUE(renewal.has_value() && *renewal);
    // The old refresh token was ended by that refresh; put it back with a
    // stale access token, and the other token types a sign-in may hold.
    seedTokens();
    ASSERT_TRUE(persistor->write(*oldRefresh, TokenType::korvanaRefresh));

    auto answer = fetchMe();
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().kind(), APIError::Kind::unauthorized);
    for (const auto& stored : storedTokens()) {
        EXPECT_FALSE(stored.has_value()) << *stored;
    }
}

TEST_F(AuthenticationTest, BackupTokenIsObtainedStoredAndUsed)
{
    signIn();
    Results<bool> obtained;
    KorvanaBackupAuthenticationManager::requestBackupToken(obtained.completion());
    auto got = obtained.one();
    ASSERT_TRUE(got.has_value() && *got) << (got ? "" : got.error().description());
    auto backup = persistor->read(TokenType::backupAccess);
    ASSERT_TRUE(backup);
    EXPECT_NE(backup, persistor->read(TokenType::korvanaAccess));

    Results<JSONObject> app;
    auto builder = Endpoint(Endpoint::Case::application).getRequest<JSONObject>();
    builder->addAccessTokenScope(AccessTokenScope::backup()).addCompletion(app.completion());
    builder->build()->perform();
    auto answer = app.one();
    EXPECT_TRUE(answer.has_value()) << answer.error().description();

    KorvanaBackupAuthenticationManager::revokeBackupAuthentication();
    EXPECT_FALSE(persistor->read(TokenType::backupAccess));
    EXPECT_TRUE(persistor->read(TokenType::korvanaRefresh));
}

TEST_F(AuthenticationTest, BackupTokenThatCannotBeStoredIsReportedAsFailure)
{
    signIn();
    /// A store that refuses the backup token only.
    class RefusingStore : public MemoryTokenStore {
    public:
        bool write(const std::string& token, TokenType type) override
        {
            return type != TokenType::backupAccess && MemoryTokenStore::write(token, type);
        }
    };
    auto store = std::make_shared<RefusingStore>();
    (void)store->write(*persistor->read(TokenType::korvanaRefresh), TokenType::korvanaRefresh);
    KorvanaManager::setTokenPersistenceDelegate(store);
    Results<bool> obtained;
    KorvanaBackupAuthenticationManager::requestBackupToken(obtained.completion());
    auto result = obtained.one();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), APIError::Kind::unfulfilledRequirement);
}

} // namespace
} // namespace korvana::api::testing
