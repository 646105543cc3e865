// Renewing the access token when the service refuses it: the token check and
// refresh shared by refused requests, refreshes that overlap with rotating
// refresh tokens, and a refresh token the service has ended.

#include <KorvanaAPI/KorvanaBackupAuthenticationManager.h>
#include <KorvanaAPI/KorvanaTokenRefresher.h>

#include "support/SignInFixture.h"

using namespace std::chrono_literals;

namespace korvana::api::testing {
namespace {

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

/// The settings store's token items behind a gate: while closed, writing a
/// refresh token waits until the test opens it again, as a slow keychain
/// would. Reads always pass.
class WriteGatedStore : public TokenPersistenceDelegate {
public:
    explicit WriteGatedStore(std::shared_ptr<TokenPersistenceDelegate> store)
        : store_(std::move(store))
    {
    }

    std::optional<std::string> read(TokenType type) override { return store_->read(type); }
    bool write(const std::string& token, TokenType type) override
    {
        if (type == TokenType::korvanaRefresh) {
            std::unique_lock guard(lock_);
            ++waitingWrites_;
            changed_.notify_all();
            EXPECT_TRUE(changed_.wait_for(guard, 60s, [&] { return open_; })) << "the gate was never opened";
        }
        return store_->write(token, type);
    }
    bool remove(TokenType type) override { return store_->remove(type); }
    bool deleteAll() override { return store_->deleteAll(); }

    void close()
    {
        std::lock_guard guard(lock_);
        open_ = false;
    }
    void open()
    {
        std::lock_guard guard(lock_);
        open_ = true;
        changed_.notify_all();
    }
    /// Waits until a refresh token waits at the closed gate.
    bool waitForWaitingWrite()
    {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, 60s, [&] { return waitingWrites_ > 0; });
    }

private:
    std::shared_ptr<TokenPersistenceDelegate> store_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool open_ = true;
    int waitingWrites_ = 0;
};

class TokenRenewalTest : public SignInFixture {};

TEST_F(TokenRenewalTest, TenRefusedRequestsShareOneTokenCheckAndOneRefresh)
{
    // A refresher of its own whose token checks wait at a gate, so that all
    // ten requests have asked before the first check answers.
    auto refresherClient = std::make_shared<GatedRefresherClient>();
    KorvanaManager::setTokenRefresherProvider(KorvanaTokenRefresher::create(refresherClient));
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

TEST_F(TokenRenewalTest, RefusedRequestIsCheckedRenewedAndRepeatedThroughTheSharedRefresher)
{
    // Nothing installed by the test: the builders hand every request the
    // shared refresher, as in the program.
    signIn();
    const auto staleAccess = persistor->read(TokenType::korvanaAccess);
    const auto staleRefresh = persistor->read(TokenType::korvanaRefresh);
    ASSERT_TRUE(staleAccess && staleRefresh);
    server.expireToken(*staleAccess);
    const auto checks = server.callCount("POST", "oauth2/tokeninfo");
    const auto grants = server.callCount("POST", "oauth2/token");

    auto me = fetchMe();
    ASSERT_TRUE(me) << me.error().description();
    EXPECT_EQ(server.callCount("POST", "oauth2/tokeninfo"), checks + 1) << "one token check";
    EXPECT_EQ(server.callCount("POST", "oauth2/token"), grants + 1) << "one refresh grant";
    EXPECT_EQ(server.callCount("GET", "user/me"), 2U) << "the refused call and its repeat";
    EXPECT_NE(persistor->read(TokenType::korvanaAccess), staleAccess);
    EXPECT_NE(persistor->read(TokenType::korvanaRefresh), staleRefresh);

    // The backup scope: the user token is renewed first, then a new backup
    // token is fetched, and the call is repeated with it.
    Results<bool> obtained;
    KorvanaBackupAuthenticationManager::requestBackupToken(obtained.completion());
    ASSERT_TRUE(obtained.one().value_or(false));
    const auto staleBackup = persistor->read(TokenType::backupAccess);
    ASSERT_TRUE(staleBackup);
    server.expireToken(*staleBackup);
    const auto backupChecks = server.callCount("POST", "oauth2/tokeninfo");
    const auto backupGrants = server.callCount("POST", "oauth2/token");
    auto app = fetchApplication(AccessTokenScope::backup());
    ASSERT_TRUE(app) << app.error().description();
    EXPECT_EQ(server.callCount("POST", "oauth2/tokeninfo"), backupChecks + 1);
    EXPECT_EQ(server.callCount("POST", "oauth2/token"), backupGrants + 2) << "a refresh and a backup token";
    EXPECT_NE(persistor->read(TokenType::backupAccess), staleBackup);
}

TEST_F(TokenRenewalTest, OverlappingRefreshesKeepTheWinnersTokensAndTheUserSignedIn)
{
    signIn();
    auto gate = std::make_shared<WriteGatedStore>(persistor);
    KorvanaManager::setTokenPersistenceDelegate(gate);
    const auto firstRefresh = persistor->read(TokenType::korvanaRefresh);
    const auto firstAccess = persistor->read(TokenType::korvanaAccess);
    ASSERT_TRUE(firstRefresh && firstAccess);
    server.expireToken(*firstAccess);

    // A refused request renews the token through the refresher; the service
    // rotates the refresh token, and the new tokens wait at the gate.
    gate->close();
    Results<JSONObject> refused;
    auto builder = Endpoint(Endpoint::Case::userMe).getRequest<JSONObject>();
    builder->addCompletion(refused.completion());
    builder->build()->perform();
    ASSERT_TRUE(gate->waitForWaitingWrite());
    const auto grants = server.callCount("POST", "oauth2/token");

    // Meanwhile a renewal outside the refresher's rounds starts with the
    // refresh token still stored, which the service has just ended.
    Results<bool> overlapping;
    KorvanaManager::shared().refreshAuthentication(overlapping.completion());
    gate->open();

    auto repeated = refused.one();
    ASSERT_TRUE(repeated) << repeated.error().description();
    auto loser = overlapping.one();
    ASSERT_TRUE(loser.has_value()) << loser.error().description();
    EXPECT_FALSE(*loser) << "refused with invalid_grant: nothing renewed";
    EXPECT_EQ(server.callCount("POST", "oauth2/token"), grants + 1);

    // The winner's tokens stay, and they work.
    const auto winnerRefresh = persistor->read(TokenType::korvanaRefresh);
    const auto winnerAccess = persistor->read(TokenType::korvanaAccess);
    ASSERT_TRUE(winnerRefresh && winnerAccess) << "signed out by the refused refresh";
    EXPECT_NE(winnerRefresh, firstRefresh);
    EXPECT_NE(winnerAccess, firstAccess);
    EXPECT_TRUE(KorvanaManager::shared().isUserLoggedIn());
    auto me = fetchMe();
    EXPECT_TRUE(me) << me.error().description();
    Results<bool> again;
    KorvanaManager::shared().refreshAuthentication(again.completion());
    EXPECT_TRUE(again.one().value_or(false)) << "the winner's refresh token renews";
}

TEST_F(TokenRenewalTest, RevokedRefreshTokenEndsTheCallUnauthorisedAndKeepsTheTokens)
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
    const auto before = storedTokens();

    // The refresh is refused: the call fails, and signing out is left to
    // the business layer, which decides on a refused refresh token.
    auto answer = fetchMe();
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().kind(), APIError::Kind::unauthorized);
    EXPECT_EQ(storedTokens(), before);
    Results<bool> direct;
    KorvanaAuthenticationManager::shared().refreshAuthentication(direct.completion());
    auto refusal = direct.one();
    ASSERT_TRUE(refusal.has_value()) << refusal.error().description();
    EXPECT_FALSE(*refusal);
    EXPECT_EQ(storedTokens(), before);
}

} // namespace
} // namespace korvana::api::testing
