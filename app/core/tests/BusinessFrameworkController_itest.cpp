// Connecting the account at start-up and after failures: the connection over
// the program's business facade against the service emulator, its retries on
// a manual clock.

#include <KorvanaAppCore/BusinessFrameworkController.h>
#include <KorvanaAppCore/InterfaceModels.h>

#include "support/ForwardingFacade.h"
#include "support/ShellFacadeFixture.h"

#include <KorvanaPlatform/Clock.h>
#include <KorvanaPlatform/DispatchQueue.h>

#include <gtest/gtest.h>

#include <vector>

namespace korvana::app {
namespace {

using ConnectResult = common::Result<void, AppError>;

/// Every connect answers with a time-out, which the emulator cannot make
/// without a minute of real time.
class TimingOutFacade final : public testing::ForwardingFacade {
public:
    using ForwardingFacade::ForwardingFacade;

    int connects = 0;

    void connectAPI(business::ConnectAPIOptions, business::DoneCompletion completion) override
    {
        ++connects;
        platform::DispatchQueue::main()->async(
            [completion] { completion(std::unexpected(business::BusinessError::timeout())); });
    }
};

class ConnectionTest : public testing::ShellFacadeFixture {
protected:
    using ConnectCompletion_t = BusinessFrameworkController::ConnectCompletion;

    std::shared_ptr<BusinessFrameworkController> makeController(std::shared_ptr<business::BusinessFacade> over = {})
    {
        userController = makeUserController();
        BusinessFrameworkController::Dependencies dependencies;
        dependencies.facade = over ? std::move(over) : facade;
        dependencies.userController = userController;
        dependencies.clock = clock;
        dependencies.presentError = [this](const AppError& error) { alerts.push_back(error); };
        dependencies.resetUserSession = [this] { ++sessionResets; };
        dependencies.updateExtension = [this](bool loggedIn) { extensionStates.push_back(loggedIn); };
        dependencies.userSignedOut = [this] { ++signedOutLater; };
        return BusinessFrameworkController::make(std::move(dependencies));
    }

    ConnectCompletion_t record()
    {
        return [this](ConnectResult result) { results.push_back(std::move(result)); };
    }

    std::size_t userFetches() const { return server.callCount("GET", "user/me"); }

    /// Waits until the attempt under way has failed and its retry waits on
    /// the clock; checks that the retry is due 10 s from now.
    void expectRetryPending(const BusinessFrameworkController& connection, std::size_t pending = 1)
    {
        ASSERT_TRUE(runUntil([&] { return !connection.isConnecting() && clock->pendingCount() == pending; }));
        EXPECT_EQ(*clock->nextDeadline() - clock->now(), std::chrono::seconds(10));
    }

    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    std::shared_ptr<UserController> userController;
    std::vector<AppError> alerts;
    std::vector<ConnectResult> results;
    std::vector<bool> extensionStates;
    int sessionResets = 0;
    int signedOutLater = 0;
};

TEST_F(ConnectionTest, ServerErrorsAreTriedSixTimesTenSecondsApartAndShownOnceWithoutAKnownUser)
{
    storeTokens();
    server.injectFault({.method = "GET", .pathPattern = "user/me", .status = 500});
    const auto connection = makeController();

    connection->connect(record());
    // The second connect while the first is under way is refused at once.
    connection->connect(record());
    ASSERT_EQ(results.size(), 1U);
    ASSERT_FALSE(results.front());
    const auto* refused = results.front().error().businessError();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->kind(), business::BusinessError::Kind::unsupported);
    EXPECT_NE(refused->description().find("Connect already happening"), std::string::npos) << refused->description();
    results.clear();

    for (std::size_t attempt = 1; attempt <= 5; ++attempt) {
        expectRetryPending(*connection);
        EXPECT_EQ(userFetches(), attempt);
        EXPECT_TRUE(alerts.empty()) << "shown only after the last attempt";
        EXPECT_TRUE(results.empty()) << "a failure that is retried reaches no completion";
        clock->advance(std::chrono::seconds(10));
    }
    ASSERT_TRUE(runUntil([&] { return results.size() == 1; }));
    EXPECT_EQ(userFetches(), 6U);
    EXPECT_EQ(clock->pendingCount(), 0U) << "no seventh attempt";
    ASSERT_FALSE(results.front());
    ASSERT_EQ(alerts.size(), 1U);
    EXPECT_EQ(alerts.front().businessError()->kind(), business::BusinessError::Kind::apiError);
    EXPECT_EQ(sessionResets, 0);
    EXPECT_EQ(extensionStates, std::vector<bool>(6, false)) << "the extension follows every attempt";
}

TEST_F(ConnectionTest, AKnownUserOrATimeOutKeepsTheLastFailureFromTheUser)
{
    storeTokens();
    connectFacade();
    ASSERT_TRUE(currentUser());
    server.injectFault({.method = "GET", .pathPattern = "user/me", .status = 503});
    {
        const auto connection = makeController();
        // The user connection knows the user from an earlier connection.
        userController->update();
        connection->connect(record());
        for (int attempt = 1; attempt <= 5; ++attempt) {
            expectRetryPending(*connection);
            clock->advance(std::chrono::seconds(10));
        }
        ASSERT_TRUE(runUntil([&] { return results.size() == 1; }));
        EXPECT_EQ(userFetches(), 7U) << "one fetch of the direct connect, six of the connection";
        EXPECT_TRUE(alerts.empty()) << "a known user is not bothered";
    }

    // Time-outs on every attempt: the same six attempts, and no alert even
    // without a user.
    results.clear();
    const auto timingOut = std::make_shared<TimingOutFacade>(facade);
    server.clearFaults();
    const auto connection = makeController(timingOut);
    connection->connect(record());
    for (int attempt = 1; attempt <= 5; ++attempt) {
        expectRetryPending(*connection);
        clock->advance(std::chrono::seconds(10));
    }
    ASSERT_TRUE(runUntil([&] { return results.size() == 1; }));
    EXPECT_EQ(timingOut->connects, 6);
    EXPECT_FALSE(userController->user.get());
    EXPECT_TRUE(alerts.empty());
    EXPECT_EQ(results.front().error().businessError()->kind(), business::BusinessError::Kind::timeout);
}

TEST_F(ConnectionTest, ANewConnectCancelsThePendingRetryAndStartsAFreshSeries)
{
    storeTokens();
    server.injectFault({.method = "GET", .pathPattern = "user/me", .status = 500});
    const auto connection = makeController();
    std::vector<ConnectResult> first;
    connection->connect([&](ConnectResult result) { first.push_back(std::move(result)); });
    expectRetryPending(*connection);
    clock->advance(std::chrono::seconds(10));
    expectRetryPending(*connection);
    ASSERT_EQ(userFetches(), 2U);

    // During the wait: the pending retry is cancelled, a new series begins.
    connection->connect(record());
    expectRetryPending(*connection, 2);
    EXPECT_EQ(userFetches(), 3U);
    for (int attempt = 1; attempt <= 5; ++attempt) {
        clock->advance(std::chrono::seconds(10));
        if (attempt < 5) {
            expectRetryPending(*connection);
        }
    }
    ASSERT_TRUE(runUntil([&] { return results.size() == 1; }));
    EXPECT_EQ(userFetches(), 8U) << "two of the first series, six of the new one";
    EXPECT_TRUE(first.empty()) << "the first series never finishes";
    EXPECT_EQ(alerts.size(), 1U);
}

TEST_F(ConnectionTest, ARefusedSignInSignsOutOnlyWithoutAKnownUser)
{
    // Without a known user: the account's sign-in is refused and the user is
    // signed out through the application.
    storeTokens();
    server.injectFault({.method = "GET", .pathPattern = "user/me", .status = 401});
    {
        const auto connection = makeController();
        connection->connect(record());
        ASSERT_TRUE(runUntil([&] { return results.size() == 1; }));
        ASSERT_FALSE(results.front());
        EXPECT_EQ(sessionResets, 1);
        EXPECT_EQ(clock->pendingCount(), 0U) << "a refused sign-in is not retried";
        EXPECT_TRUE(userController->isAvailable.get());
        EXPECT_FALSE(userController->isLoggedIn.get());
        EXPECT_EQ(extensionStates, std::vector<bool>{false});
        EXPECT_TRUE(alerts.empty());
    }

    // With a known user: treated as connected. (A refused fetch of the user
    // itself makes the business layer forget the user; a refused fetch of
    // the features does not.)
    server.clearFaults();
    storeTokens();
    connectFacade();
    server.injectFault({.method = "GET", .pathPattern = "features", .status = 401});
    results.clear();
    extensionStates.clear();
    sessionResets = 0;
    const auto connection = makeController();
    connection->connect(record());
    ASSERT_TRUE(runUntil([&] { return results.size() == 1; }));
    EXPECT_TRUE(results.front());
    EXPECT_EQ(sessionResets, 0);
    EXPECT_TRUE(userController->isAvailable.get());
    EXPECT_TRUE(userController->isLoggedIn.get());
    ASSERT_TRUE(userController->user.get());
    EXPECT_EQ(userController->user.get()->accountId(), "alice");
    EXPECT_EQ(extensionStates, std::vector<bool>{true});

    // The user signing out later is noticed.
    facade->settings()->setPersistedAccountId(std::nullopt);
    userController->user.set(nullptr);
    userController->isLoggedIn.set(false);
    EXPECT_EQ(signedOutLater, 1);
}

TEST_F(ConnectionTest, NoConnectionWaitsForTheNetworkWhoseReturnStartsAnAttempt)
{
    storeTokens();
    const auto connection = makeController();
    reachability->report(platform::NetworkReachability::Status::notReachable);
    ASSERT_TRUE(runUntil([&] { return !facade->connectivity()->hasInternetConnection(); }));

    connection->connect(record());
    ASSERT_TRUE(runUntil([&] { return results.size() == 1; }));
    ASSERT_FALSE(results.front());
    EXPECT_EQ(results.front().error().businessError()->kind(), business::BusinessError::Kind::noConnection);
    EXPECT_EQ(clock->pendingCount(), 0U) << "no retry: the network's return starts the next attempt";
    EXPECT_EQ(userFetches(), 0U);

    // The network returns: an attempt starts without anyone asking, and
    // connects the user.
    reachability->report(platform::NetworkReachability::Status::reachableEthernetOrWiFi);
    ASSERT_TRUE(runUntil([&] { return userController->isLoggedIn.get(); }));
    EXPECT_EQ(userFetches(), 1U);
    EXPECT_TRUE(userController->isAvailable.get());
    EXPECT_TRUE(alerts.empty());
    EXPECT_EQ(extensionStates.back(), true);
}

} // namespace
} // namespace korvana::app
