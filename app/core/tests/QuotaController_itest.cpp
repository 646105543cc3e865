// The account's quota for the windows: the quota controller over the
// program's business facade against the service emulator, its ten-second
// pause on a manual clock.

#include <KorvanaAppCore/QuotaController.h>

#include "support/ShellFacadeFixture.h"

#include <KorvanaEmulator/FaultRule.h>
#include <KorvanaPlatform/Clock.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace korvana::app {
namespace {

using namespace std::chrono_literals;

class QuotaOverService : public testing::ShellFacadeFixture {
protected:
    void SetUp() override
    {
        ShellFacadeFixture::SetUp();
        server.setQuota(userId, 5000);
        storeTokens();
        connectFacade();
        ASSERT_NE(currentUser(), nullptr);
        controller = QuotaController::make(
            {std::make_shared<KvFacadeUserProvider>(facade), facade->connectivity(), clock});
    }

    QuotaController::Completion record()
    {
        return [this](QuotaController::QuotaResult result) { results.push_back(std::move(result)); };
    }

    /// The quota comes with the metadata of the storage root.
    std::size_t fetches() const { return server.callCount("GET", "meta"); }

    /// The overall bytes of each answer; none for a failure.
    std::vector<std::optional<std::int64_t>> answers() const
    {
        std::vector<std::optional<std::int64_t>> overall;
        for (const auto& result : results) {
            overall.push_back(result ? std::optional<std::int64_t>((*result)->overall) : std::nullopt);
        }
        return overall;
    }

    /// A first fetch, answered and cached.
    void fetchOnce()
    {
        controller->updateQuota(false, record());
        ASSERT_TRUE(controller->isFetchingQuota.get());
        ASSERT_TRUE(runUntil([&] { return !results.empty(); }));
        ASSERT_TRUE(results[0]) << results[0].error().description();
        results.clear();
    }

    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    std::shared_ptr<QuotaController> controller;
    std::vector<QuotaController::QuotaResult> results;
};

TEST_F(QuotaOverService, FetchesAtMostOnceInTenSecondsAndAnswersFromTheCacheBetween)
{
    const auto before = fetches();
    fetchOnce();
    EXPECT_EQ(fetches(), before + 1);
    EXPECT_FALSE(controller->isFetchingQuota.get());
    ASSERT_NE(controller->cachedQuota(), nullptr);
    EXPECT_EQ(controller->cachedQuota()->overall, 5000);

    server.setQuota(userId, 7000);
    clock->advance(5s);
    controller->updateQuota(false, record());
    EXPECT_FALSE(controller->isFetchingQuota.get());
    EXPECT_EQ(answers(), (std::vector<std::optional<std::int64_t>>{5000}));
    EXPECT_EQ(fetches(), before + 1);

    clock->advance(5s);
    results.clear();
    controller->updateQuota(false, record());
    EXPECT_TRUE(controller->isFetchingQuota.get());
    ASSERT_TRUE(runUntil([&] { return !results.empty(); }));
    EXPECT_EQ(answers(), (std::vector<std::optional<std::int64_t>>{7000}));
    EXPECT_EQ(fetches(), before + 2);
}

TEST_F(QuotaOverService, ContinuousCallsDeliverTheCacheAndThenTheFreshQuotaOrTheCacheTwice)
{
    // Nothing cached while the first fetch runs: one quotaUnavailable, and a
    // one-off call is left without an answer.
    controller->updateQuota(true, record());
    ASSERT_TRUE(controller->isFetchingQuota.get());
    controller->updateQuota(true, record());
    controller->updateQuota(false, record());
    ASSERT_EQ(results.size(), 1U);
    ASSERT_NE(results[0].error().quotaError(), nullptr);
    EXPECT_EQ(*results[0].error().quotaError(), QuotaError::quotaUnavailable);
    ASSERT_TRUE(runUntil([&] { return results.size() == 2; }));
    EXPECT_EQ(answers()[1], std::optional<std::int64_t>(5000));

    // Within ten seconds: the cache twice, no fetch.
    results.clear();
    const auto before = fetches();
    clock->advance(3s);
    controller->updateQuota(true, record());
    EXPECT_EQ(answers(), (std::vector<std::optional<std::int64_t>>{5000, 5000}));

    // Later: the cache now and the fresh quota when it comes; a continuous
    // call while that fetch runs gets the cache twice.
    results.clear();
    server.setQuota(userId, 9000);
    clock->advance(10s);
    controller->updateQuota(true, record());
    controller->updateQuota(true, record());
    EXPECT_EQ(answers(), (std::vector<std::optional<std::int64_t>>{5000, 5000, 5000}));
    ASSERT_TRUE(runUntil([&] { return results.size() == 4; }));
    EXPECT_EQ(answers()[3], std::optional<std::int64_t>(9000));
    EXPECT_EQ(fetches(), before + 1);
}

TEST_F(QuotaOverService, OfflineAnswersFromTheCacheWithoutFetching)
{
    fetchOnce();
    reachability->report(platform::NetworkReachability::Status::notReachable);
    ASSERT_TRUE(runUntil([&] { return !facade->connectivity()->hasInternetConnection(); }));
    const auto before = fetches();
    clock->advance(20s);

    controller->updateQuota(true, record());
    EXPECT_EQ(answers(), (std::vector<std::optional<std::int64_t>>{5000, 5000}));
    EXPECT_FALSE(controller->isFetchingQuota.get());
    EXPECT_EQ(fetches(), before);
}

TEST_F(QuotaOverService, AFailedFetchDeliversItsErrorAndThenTheCache)
{
    fetchOnce();
    clock->advance(10s);
    emulator::FaultRule fault;
    fault.method = "GET";
    fault.pathPattern = "meta";
    fault.status = 500;
    server.injectFault(fault);

    controller->updateQuota(false, record());
    ASSERT_TRUE(runUntil([&] { return results.size() == 2; }));
    EXPECT_FALSE(results[0]);
    EXPECT_EQ(answers()[1], std::optional<std::int64_t>(5000));
    // No pause after a failure: the next call fetches again.
    server.clearFaults();
    controller->updateQuota(false, record());
    EXPECT_TRUE(controller->isFetchingQuota.get());
    ASSERT_TRUE(runUntil([&] { return results.size() == 3; }));
    EXPECT_EQ(answers()[2], std::optional<std::int64_t>(5000));
}

} // namespace
} // namespace korvana::app
