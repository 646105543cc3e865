// What the facade wires by default, as the program uses it without any test
// installing something in its place: the shared token refresher, the token
// store it is given, the login controller's reachability, no background
// sessions.

#include <KorvanaAPI/EndpointRequests.h>
#include <KorvanaAPI/KorvanaAuthenticationManager.h>
#include <KorvanaAPI/KorvanaConnectivityManager.h>
#include <KorvanaAPI/KorvanaTokenRefresher.h>
#include <KorvanaAPI/KvLoginWebViewController.h>

#include "support/APITestSupport.h"

#include <KorvanaPlatform/NetworkReachability.h>

#include <gtest/gtest.h>

using namespace korvana::api;
using korvana::api::testing::makeConfig;
using korvana::api::testing::MemoryTokenStore;

namespace {

/// Answers every check at once with "usable".
class InstalledRefresher : public KorvanaRequestTokenRefresherProvider {
public:
    // The completion runs before this call returns, and the token, configuration and error are
    // ignored. The wiring test only compares pointers, so these bodies exist to make the class
    // concrete.
    void checkAndRefreshUserToken(std::optional<std::string>, std::shared_ptr<const KorvanaAuthenticationConfigurable>,
                                  APIError, Completion completion) override
    {
        completion(true);
    }
    void checkAndRefreshBackupToken(std::optional<std::string>, std::shared_ptr<const KorvanaAuthenticationConfigurable>,
                                    APIError, Completion completion) override
    {
        completion(true);
    }
};

} // namespace

// Each expectation builds a fresh request, because the provider is a member of the request and the
// test looks at what a request built at that moment carries. Equality on shared pointers compares
// identity, so an equivalent but separate refresher would not pass.
TEST(KorvanaManagerWiring, BuildersHandTheSharedRefresherToEveryRequestUnlessAnotherIsInstalled)
{
    const std::shared_ptr<KorvanaRequestTokenRefresherProvider> shared = KorvanaTokenRefresher::shared();
    ASSERT_TRUE(shared);
    EXPECT_EQ(KorvanaManager::tokenRefresherProvider(), shared);
    EXPECT_EQ(Endpoint(Endpoint::Case::userMe).getRequest<JSONObject>()->tokenRefresherProvider, shared);
    EXPECT_EQ(Endpoint(Endpoint::Case::file).downloadRequest<FileURL>()->tokenRefresherProvider, shared);

    auto installed = std::make_shared<InstalledRefresher>();
    KorvanaManager::setTokenRefresherProvider(installed);
    EXPECT_EQ(Endpoint(Endpoint::Case::userMe).getRequest<JSONObject>()->tokenRefresherProvider, installed);
    // Null does not leave requests without a refresher: the next one built carries the shared
    // instance again. It also undoes the static installation, so later tests in this process start
    // from the default.
    KorvanaManager::setTokenRefresherProvider(nullptr);
    EXPECT_EQ(Endpoint(Endpoint::Case::userMe).getRequest<JSONObject>()->tokenRefresherProvider, shared);
}

TEST(KorvanaManagerWiring, TokenStoreStaysWhenItsCreatorLetsGoOfIt)
{
    // A weak pointer observes the store without owning it; a strong one here would keep it alive
    // and make both expiry checks meaningless.
    std::weak_ptr<MemoryTokenStore> watched;
    {
        auto store = std::make_shared<MemoryTokenStore>();
        store->write("access-1", TokenType::korvanaAccess);
        store->write("refresh-1", TokenType::korvanaRefresh);
        // Once the inner block ends, the reference taken here is what must keep the store alive.
        KorvanaManager::shared().setCurrentTokenPersistenceDelegate(store);
        watched = store;
    }
    // A store that vanished would read as "no token", which looks like a sign-out.
    EXPECT_FALSE(watched.expired());
    EXPECT_TRUE(KorvanaManager::shared().isUserLoggedIn());
    EXPECT_EQ(KorvanaManager::shared().accessToken(), "access-1");
    EXPECT_EQ(KorvanaManager::shared().refreshToken(), "refresh-1");
    // The user space scope has to resolve to the same store as the facade, hence the same
    // "access-1".
    EXPECT_EQ(AccessTokenScope::userSpace().accessToken(), "access-1");

    // Replacing it lets it go.
    KorvanaManager::setTokenPersistenceDelegate(nullptr);
    // Expiry shows that the facade held the last owning reference and that the reads above left no
    // copy behind.
    EXPECT_TRUE(watched.expired());
    EXPECT_FALSE(KorvanaManager::shared().isUserLoggedIn());
}

TEST(KorvanaManagerWiring, SetupAskedForBackgroundSessionsStillReportsNone)
{
    // The only set-up of this process (each suite runs in its own).
    auto config = std::make_shared<KorvanaConfig>(
        "client-id", "client-secret", KorvanaBackgroundSessionConfiguration{"group.korvana", "com.korvana.transfers"},
        "https://api.example.com/2.1", nullptr, nullptr, nullptr, nullptr);
    auto result = KorvanaManager::shared().setup(config, true, nullptr);
    // Only a refusal on an already initialized facade is skipped; a failure that leaves it
    // uninitialized goes on to the assertion and is reported.
    if (!result && KorvanaManager::shared().isInitialized()) {
        GTEST_SKIP() << "another test of this process set the facade up first";
    }
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(result) << result.error().description();
    EXPECT_FALSE(KorvanaManager::shared().useBackgroundSessionForDownloadsAndUploads());

    // And so nothing is waiting in a background session.
    std::optional<std::size_t> uploads;
    KorvanaManager::shared().fetchBackgroundUploads(
        [&](std::vector<std::shared_ptr<APICancelable>> found) { uploads = found.size(); });
    // An empty optional does not equal 0, so this also fails if the callback has not run by now. A
    // plain counter starting at 0 would hide that.
    EXPECT_EQ(uploads, 0U);
    KorvanaManager::shared().setKorvanaConfig(nullptr);
}

TEST(KorvanaManagerWiring, LoginControllerFollowsTheMachinesReachabilityByDefault)
{
    KvLoginWebViewController::setDefaultEnvironment(std::nullopt);
    KorvanaManager::shared().setKorvanaConfig(makeConfig("https://api.example.com/2.1"));
    // Not started: that would open the system browser.
    auto first = KorvanaAuthenticationManager::shared().loginViewController([](bool) {}, false, false);
    auto second = KorvanaAuthenticationManager::shared().loginViewController([](bool) {}, false, false);
    // Cleared ahead of the assertions, since a failing ASSERT returns from the test at once and
    // would leave the configuration set on the shared manager.
    KorvanaManager::shared().setKorvanaConfig(nullptr);
    ASSERT_TRUE(first && second);

    // The cast gives null both for a missing manager and for one of another type, so the next
    // assertion covers either case.
    auto connectivity = std::dynamic_pointer_cast<KorvanaConnectivityManager>(first->connectivityManager());
    ASSERT_TRUE(connectivity) << "without reachability the offline page never shows";
    EXPECT_NE(second->connectivityManager(), first->connectivityManager()) << "one manager per controller";
    // The expected value comes from the machine's current status rather than a constant, so the
    // test can pass both online and offline.
    const auto machine =
        KorvanaConnectivityManager::info(korvana::platform::NetworkReachability::makeDefault()->status());
    EXPECT_EQ(connectivity->isReachable(), machine.hasInternetConnection);
}
