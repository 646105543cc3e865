// Sign-in through the browser, the login controller's reachability, the
// backup token and what the sign-in logs, against the service emulator.

#include <KorvanaAPI/APILog.h>
#include <KorvanaAPI/KorvanaBackupAuthenticationManager.h>

#include "support/APILogRecorder.h"
#include "support/SignInFixture.h"

#include <KorvanaPlatform/Logger.h>

using namespace std::chrono_literals;
using korvana::platform::RunLoop;

namespace korvana::api::testing {
namespace {

/// Reachability that the test switches; a change is reported at once.
class SwitchableConnectivity : public ConnectivityManagerProtocol {
public:
    bool isReachable() const override
    {
        std::lock_guard guard(lock_);
        return reachable_;
    }
    NetworkConnectivityInfo networkConnectivity() const override
    {
        return isReachable() ? NetworkConnectivityInfo{true, NetworkConnectivityInfo::ConnectionType::ethernetOrWiFi}
                             : NetworkConnectivityInfo{};
    }
    StatusChanged connectionStatusChanged() const override
    {
        std::lock_guard guard(lock_);
        return callback_;
    }
    void setConnectionStatusChanged(StatusChanged callback) override
    {
        std::lock_guard guard(lock_);
        callback_ = std::move(callback);
    }
    void stopListening() override
    {
        std::lock_guard guard(lock_);
        stopped_ = true;
    }

    // Changes the flag in a scope of its own and releases the lock before reporting. The callback
    // lookup and networkConnectivity() take the same non-recursive mutex, so holding it across the
    // call would deadlock.
    void set(bool reachable)
    {
        {
            std::lock_guard guard(lock_);
            reachable_ = reachable;
        }
        // The callback is a copy taken under the lock and runs on the calling thread. With no
        // callback registered only the flag changes, and a later isReachable() still sees the new
        // value.
        if (auto callback = connectionStatusChanged()) {
            callback(networkConnectivity());
        }
    }
    bool stopped() const
    {
        std::lock_guard guard(lock_);
        return stopped_;
    }

private:
    mutable std::mutex lock_;
    // Starts offline, so a sign-in begun before the first set(true) meets a missing network.
    bool reachable_ = false;
    bool stopped_ = false;
    StatusChanged callback_;
};

class AuthenticationTest : public SignInFixture {};

TEST_F(AuthenticationTest, SignInThroughTheBrowserStoresBothTokensInTheKeychain)
{
    tokens.reset();
    signIn();
    // Stops here when the count is wrong, because front() on an empty list is undefined.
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
    // Read after the wait for busyOff, so an indicator switched on twice during the sign-in would
    // show up here.
    EXPECT_EQ(busyOn.load(), 1);
    EXPECT_FALSE(KorvanaAuthenticationManageable::hasDidLoginBlock()) << "a finished sign-in keeps no completion";

    // The browser coming back again with the same redirect changes nothing.
    EXPECT_NE(fetchStatus(controller->redirectURI() + "?code=again&state=x"), -1);
    EXPECT_EQ(server.callCount("POST", "oauth2/token"), 1U);
}

// Plays the browser by hand against the loopback listener. Each forged redirect must be turned
// down without ending the sign-in, so the outcome stays uncalled and the listener stays open.
TEST_F(AuthenticationTest, RedirectWithWrongStateOrOnAnotherPathIsRefused)
{
    LoginOutcomeRecorder outcome;
    startSignIn(outcome); // the browser hook does nothing: the test plays it
    const auto redirect = controller->redirectURI();
    ASSERT_FALSE(redirect.empty());
    const auto opened = controller->openedAuthorizeURL();
    // Skips the six characters of "state=" so that the position points at the value itself.
    const auto stateAt = opened.find("state=") + 6;
    // Takes the value up to the next '&'. If state is the last parameter, find() gives npos, the
    // length becomes huge, and substr() cuts it at the end of the string.
    const auto state = opened.substr(stateAt, opened.find('&', stateAt) - stateAt);
    const auto origin = redirect.substr(0, redirect.find('/', 7));

    EXPECT_EQ(fetchStatus(redirect + "?code=forged&state=wrong"), 400);
    // Carries the right state on a wrong path, so the path alone causes this refusal.
    EXPECT_EQ(fetchStatus(origin + "/other?code=forged&state=" + state), 404);
    EXPECT_EQ(fetchStatus(redirect + "?code=forged"), 400);
    EXPECT_EQ(outcome.calls, 0);
    EXPECT_EQ(server.callCount("POST", "oauth2/token"), 0U);
    EXPECT_NE(controller->listeningPort(), 0);
}

// Runs three ways for a sign-in to fail through one loop. Each must report its own error kind and
// leave the tokens stored beforehand as they were.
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
             // A 200 answer gets past the status check, so the failure comes from the missing
             // refresh token and is reported as unwrapping rather than as an HTTP error.
             fault.status = 200;
             fault.body = R"({"access_token": "only-access", "token_type": "bearer"})";
             server.injectFault(fault);
         },
         APIError::Kind::unwrapping, false},
    };
    scriptBrowserToFollowRedirects();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts back the normal scope and drops injected faults before c.arrange() runs, since the
        // "unknown scope" case changes the configuration and the last case leaves a fault rule
        // behind.
        configure("user");
        server.clearFaults();
        seedTokens();
        // Taken after seeding and before the case is arranged, so the later comparison covers the
        // whole failed attempt.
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
    // Time moves only when the test advances this clock, so the five-minute limit is checked
    // without waiting for it.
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
    // Kept while the listener is open, to call the same address again after the time-out.
    const auto redirect = controller->redirectURI();
    // The time-out must already be scheduled, otherwise advancing the clock would have nothing to
    // fire.
    ASSERT_EQ(clock->pendingCount(), 1U);
    clock->advance(4min);
    EXPECT_EQ(outcome.calls, 0);
    // Four minutes were under the limit of five; two more make six, so the pending time-out is now
    // due.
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

TEST_F(AuthenticationTest, OfflineSignInShowsThePlaceholderUntilTheNetworkReturns)
{
    auto connectivity = std::make_shared<SwitchableConnectivity>();
    // Guards the page list, because the placeholder block may run on a different thread from the
    // one that reads it.
    std::mutex pagesLock;
    std::vector<std::string> pages;
    KvLoginWebViewController::Environment environment;
    environment.browser = browser;
    environment.connectivityManager = connectivity;
    environment.placeholderBlock = [&](const std::string& html) {
        std::lock_guard guard(pagesLock);
        pages.push_back(html);
    };
    KvLoginWebViewController::setDefaultEnvironment(environment);
    scriptBrowserToFollowRedirects();

    LoginOutcomeRecorder outcome;
    startSignIn(outcome);
    {
        std::lock_guard guard(pagesLock);
        EXPECT_EQ(pages, std::vector<std::string>{"Keine Verbindung"});
    }
    EXPECT_TRUE(browser->openedURLs().empty());
    // Offline, neither the browser nor the listener is started; port 0 means that nothing is
    // listening.
    EXPECT_EQ(controller->listeningPort(), 0);

    // Back online: the authorize page opens and the sign-in completes; the
    // same report once more changes nothing.
    connectivity->set(true);
    ASSERT_TRUE(outcome.wait());
    EXPECT_TRUE(outcome.success) << (outcome.error ? outcome.error->description() : "");
    connectivity->set(true);
    // Still one opened page after the second report, so a repeated "reachable" does not start
    // another sign-in.
    EXPECT_EQ(browser->openedURLs().size(), 1U);
    controller->dismissAfterCompletedLogin();
    // Gives up the test's own reference; the wait below covers the one still held by the queued
    // main-queue block.
    controller.reset();
    // The busy indicator's main-queue block holds the controller until it ran.
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return connectivity->stopped(); }, 60s))
        << "a controller that goes away stops following reachability";
}

TEST_F(AuthenticationTest, SignInAndRenewalLogNoSecret)
{
    // Created before signIn() so that the lines of the code exchange are recorded as well.
    APILogRecorder log;
    signIn();
    const auto verifier = controller->codeVerifier();
    // The first pair is read before the renewal replaces it, so the search below covers the old
    // tokens as well as the new ones.
    const auto firstAccess = persistor->read(TokenType::korvanaAccess);
    const auto firstRefresh = persistor->read(TokenType::korvanaRefresh);
    Results<bool> refreshed;
    KorvanaAuthenticationManager::shared().refreshAuthentication(refreshed.completion());
    ASSERT_TRUE(refreshed.one().value_or(false));
    Results<bool> backup;
    KorvanaBackupAuthenticationManager::requestBackupToken(backup.completion());
    ASSERT_TRUE(backup.one().value_or(false));

    const auto lines = log.lines();
    bool verifierNamed = false;
    for (const auto& line : lines) {
        // Requires the parameter's name in at least one line. Without this, a log that left out
        // the exchange altogether would pass the search for secrets.
        verifierNamed = verifierNamed || line.find("code_verifier") != std::string::npos;
        for (const auto& secret :
             {std::optional<std::string>(verifier), firstAccess, firstRefresh, persistor->read(TokenType::korvanaAccess),
              persistor->read(TokenType::korvanaRefresh), persistor->read(TokenType::backupAccess)}) {
            // An empty secret would be found in every line and a very short one by chance, so a
            // missing or short value stops the test before the search.
            ASSERT_TRUE(secret && secret->size() >= 16);
            EXPECT_EQ(line.find(*secret), std::string::npos) << line;
        }
    }
    EXPECT_TRUE(verifierNamed) << "the code exchange's parameters are logged, with the verifier masked";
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

    auto answer = fetchApplication(AccessTokenScope::backup());
    // The message after << is evaluated only when the check fails, so error() is not called on a
    // successful answer.
    EXPECT_TRUE(answer.has_value()) << answer.error().description();

    KorvanaBackupAuthenticationManager::revokeBackupAuthentication();
    EXPECT_FALSE(persistor->read(TokenType::backupAccess));
    // Revoking the backup token must leave the main sign-in intact, which the remaining refresh
    // token shows.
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
            // The type test comes first and short-circuits: a backup token returns false without
            // reaching the base store, while other types are written normally.
            return type != TokenType::backupAccess && MemoryTokenStore::write(token, type);
        }
    };
    auto store = std::make_shared<RefusingStore>();
    (void)store->write(*persistor->read(TokenType::korvanaRefresh), TokenType::korvanaRefresh);
    // The store already holds the refresh token when it is installed, so the backup request has a
    // signed-in account to work from and fails at the write.
    KorvanaManager::setTokenPersistenceDelegate(store);
    Results<bool> obtained;
    KorvanaBackupAuthenticationManager::requestBackupToken(obtained.completion());
    auto result = obtained.one();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), APIError::Kind::unfulfilledRequirement);
}

} // namespace
} // namespace korvana::api::testing
