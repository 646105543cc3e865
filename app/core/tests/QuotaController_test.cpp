// The quota controller's answers that the service emulator cannot produce: a
// fetch the business layer reports as cancelled, and one it reports on a
// thread of its own.

#include <KorvanaAppCore/QuotaController.h>

#include <KorvanaBusiness/ConnectivityManager.h>
#include <KorvanaBusiness/QuotaManager.h>
#include <KorvanaBusiness/UserManager.h>
#include <KorvanaPlatform/Clock.h>
#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/MainThread.h>
#include <KorvanaPlatform/RunLoop.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace korvana::app {
namespace {

/// A signed-in user whose quota requests the test answers by hand.
class HandAnsweredUser final : public business::User {
public:
    std::optional<business::Features> features() const override { return std::nullopt; }
    const std::string& name() const override { return name_; }
    const std::string& accountId() const override { return name_; }
    const std::optional<std::string>& mailAddress() const override { return mail_; }
    business::UserRoles roles() const override { return {}; }
    std::shared_ptr<business::CryptoKey> cryptoKey() const override { return nullptr; }
    std::shared_ptr<business::KorvanaDirectory> homeDirectory() const override { return nullptr; }
    std::shared_ptr<business::KorvanaDirectory> rootDirectory() const override { return nullptr; }
    business::CancelHandle quota(business::BusinessCompletion<business::Quota> completion) override
    {
        // Each request is kept in the order it was made, so the index passed to answer() is the
        // number of the fetch, counting from 0. Nothing is answered until the test calls the
        // stored completion, which leaves the fetch running for as long as a test needs.
        requests.push_back(std::move(completion));
        return nullptr;
    }
    bool importCryptoUserKey(const std::string&, const std::string&) override { return false; }
    common::Result<void, business::BusinessError> generateCryptoUserKey(const std::string&) override { return {}; }
    void deleteCryptoUserKey() override {}

    std::vector<business::BusinessCompletion<business::Quota>> requests;

private:
    // Serves as both name() and accountId().
    std::string name_ = "alice";
    std::optional<std::string> mail_;
};

// Hands out the same user for its whole life; a null pointer stands for nobody signed in.
class FixedUser final : public UserProvider {
public:
    explicit FixedUser(std::shared_ptr<business::User> user) : user_(std::move(user)) {}
    std::shared_ptr<business::User> user() const override { return user_; }

private:
    std::shared_ptr<business::User> user_;
};

// Reports a connection at all times. Subscribers are accepted but not kept, so no connectivity
// change is ever reported to them.
class AlwaysOnline final : public business::ConnectivityManager {
public:
    bool hasInternetConnection() const override { return true; }
    business::ConnectionType connectionType() const override { return business::ConnectionType::ethernetOrWiFi; }
    common::Result<void, business::MultiDelegateError> add(
        std::shared_ptr<business::ConnectivityChangeSubscriber>) override
    {
        return {};
    }
    common::Result<void, business::MultiDelegateError> remove(const business::ConnectivityChangeSubscriber&) override
    {
        return {};
    }
};

class HandAnsweredQuota : public ::testing::Test {
protected:
    std::shared_ptr<HandAnsweredUser> user = std::make_shared<HandAnsweredUser>();
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    // Built from `user` and `clock`, so both must stay declared above it: members are initialised
    // in the order of their declaration.
    std::shared_ptr<QuotaController> controller = QuotaController::make(
        {std::make_shared<FixedUser>(user), std::make_shared<AlwaysOnline>(), clock});
    std::vector<QuotaController::QuotaResult> results;

    QuotaController::Completion record()
    {
        return [this](QuotaController::QuotaResult result) { results.push_back(std::move(result)); };
    }

    // Calls the stored completion on the test's own thread and then drains the main queue, so that
    // whatever the controller queued there has run before the test looks at `results`. An index
    // without a request makes at() throw, which fails the test when an expected fetch was never
    // started.
    void answer(std::size_t request, business::BusinessResult<business::Quota> result)
    {
        user->requests.at(request)(std::move(result));
        platform::DispatchQueue::drainMainQueue();
    }
};

TEST_F(HandAnsweredQuota, ACancelledFetchDeliversOnlyItsErrorWhileOtherFailuresAddTheCache)
{
    controller->updateQuota(false, record());
    // Fills the cache. The 40 used bytes are the mark by which the last check of this test
    // recognises the cached quota.
    answer(0, business::Quota{100, 40, 60});
    ASSERT_EQ(results.size(), 1U);

    // Steps past the pause that follows a successful fetch. Without it the next call would be
    // answered from the cache, and there would be no request 1 to answer.
    clock->advance(std::chrono::seconds(10));
    controller->updateQuota(false, record());
    answer(1, std::unexpected(business::BusinessError::cancelled()));
    // One result more than before: the cancelled fetch brought its error and no cached quota,
    // although one is stored.
    ASSERT_EQ(results.size(), 2U);
    ASSERT_FALSE(results[1]);
    ASSERT_NE(results[1].error().businessError(), nullptr);
    EXPECT_EQ(results[1].error().businessError()->kind(), business::BusinessError::Kind::cancelled);
    EXPECT_FALSE(controller->isFetchingQuota.get());

    // A failed fetch leaves no ten-second pause: the next call fetches.
    controller->updateQuota(false, record());
    answer(2, std::unexpected(business::BusinessError::noConnection()));
    // This single call added two results, the error at index 2 and the cached quota at index 3.
    ASSERT_EQ(results.size(), 4U);
    EXPECT_EQ(results[2].error().businessError()->kind(), business::BusinessError::Kind::noConnection);
    ASSERT_TRUE(results[3]);
    // Still the value from request 0, so neither failure cleared or replaced the cache.
    EXPECT_EQ((*results[3])->used, 40);
}

TEST_F(HandAnsweredQuota, AFetchReportedOnAnotherThreadIsAppliedOnTheMainThread)
{
    std::vector<bool> fetchingChangesOnMain;
    // Records the thread of each change and not the new value.
    const auto token =
        controller->isFetchingQuota.observe([&](bool) { fetchingChangesOnMain.push_back(platform::isMainThread()); });
    std::vector<bool> completionsOnMain;
    controller->updateQuota(false, [&](QuotaController::QuotaResult result) {
        completionsOnMain.push_back(platform::isMainThread());
        results.push_back(std::move(result));
    });
    // The request is made before updateQuota() returns, so the thread below can index it without
    // waiting.
    ASSERT_EQ(user->requests.size(), 1U);

    // Calls the completion directly and not through answer(), which would also drain the main
    // queue from the wrong thread. A controller that delivered straight from here would leave
    // false in `completionsOnMain`.
    std::thread reporter([&] { user->requests[0](business::Quota{100, 40, 60}); });
    reporter.join();
    // After the join only the main thread is left to deliver, so the result arrives while this
    // loop runs. The ten seconds are just an upper limit for a failing run.
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return !results.empty(); }, std::chrono::seconds(10)));
    EXPECT_EQ(completionsOnMain, std::vector<bool>{true});
    // Two changes, one when the fetch starts and one when it ends; the second shows that the end
    // is moved to the main thread as well.
    EXPECT_EQ(fetchingChangesOnMain, (std::vector<bool>{true, true}));
    ASSERT_NE(controller->cachedQuota(), nullptr);
    EXPECT_EQ(controller->cachedQuota()->free, 60);
}

TEST(QuotaControllerUser, NobodySignedInGetsInvalidUserOnce)
{
    const auto controller = QuotaController::make({std::make_shared<FixedUser>(nullptr),
                                                   std::make_shared<AlwaysOnline>(),
                                                   std::make_shared<platform::ManualClock>()});
    std::vector<QuotaController::QuotaResult> results;
    // Asks for continuous answers, which can bring two results when a quota is cached, yet only
    // one error comes. It arrives before the call returns, as nothing drains the main queue here,
    // and there is no handle because no fetch was started.
    EXPECT_EQ(controller->updateQuota(true, [&](auto result) { results.push_back(std::move(result)); }), nullptr);
    ASSERT_EQ(results.size(), 1U);
    ASSERT_FALSE(results[0]);
    ASSERT_NE(results[0].error().quotaError(), nullptr);
    EXPECT_EQ(*results[0].error().quotaError(), QuotaError::invalidUser);
}

} // namespace
} // namespace korvana::app
