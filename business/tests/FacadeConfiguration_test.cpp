/*
 * Pins down the values KvFacadeConfiguration::make fills in, the raw form of ConnectAPIOptions,
 * and the rule that waitOnQueue must not be called from the very queue it waits on.
 */
#include <KorvanaBusiness/FacadeConfiguration.h>
#include <KorvanaBusiness/UserManager.h>

#include <KorvanaPlatform/DispatchQueue.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

namespace korvana::business {
namespace {

TEST(FacadeConfiguration, DefaultsFollowTheGivenValuesAndTheTarget)
{
    struct Case {
        TargetType target;
        // An absent lifetime becomes 432000.0 while an explicit 0.0 stays 0.0, so the default
        // depends on presence and not on the value.
        std::optional<double> cacheLifeTime;
        double expectedLifeTime;
        // Follows the target: of the three rows, fileProvider alone expects a configuration other
        // than standard.
        KvCryptoConfig expectedCrypto;
    };
    for (const auto& c : {Case{TargetType::mainApp, std::nullopt, 432000.0, KvCryptoConfig::standard},
                          Case{TargetType::otherExtension, 60.0, 60.0, KvCryptoConfig::standard},
                          Case{TargetType::fileProvider, 0.0, 0.0, KvCryptoConfig::fileProvider}}) {
        const auto configuration = KvFacadeConfiguration::make({AppType::korvana, c.target, nullptr}, std::nullopt,
                                                               "group.x", nullptr, c.cacheLifeTime, 5, "account",
                                                               std::filesystem::path("/tmp/container"));
        EXPECT_EQ(configuration.cacheLifeTime, c.expectedLifeTime);
        EXPECT_EQ(configuration.cryptoConfig, c.expectedCrypto);
        EXPECT_FALSE(configuration.appBundleIdentifier);
        EXPECT_EQ(configuration.containerDirectory, "/tmp/container");
        EXPECT_EQ(configuration.userDataDirectory, "/tmp/container/data") << "a given container keeps everything";
        EXPECT_EQ(configuration.userCachesDirectory, "/tmp/container/cache");
    }
    EXPECT_EQ(ConnectAPIOptions::all().rawValue(), 3);
    EXPECT_EQ(ConnectAPIOptions::fromRawValue(0), ConnectAPIOptions::none());
    // Raw value 1 sets the first flag alone; with all() at 3, the second flag accounts for 2.
    EXPECT_EQ(ConnectAPIOptions::fromRawValue(1), (ConnectAPIOptions{true, false}));
}

TEST(WaitOnQueueDeathTest, WaitingOnAQueueFromItselfIsAProgrammingError)
{
    // This style re-executes the test binary for the dying child instead of carrying on from a
    // bare fork, which matters once other threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto queue = platform::DispatchQueue::create("KorvanaDownloadManager");
    bool ran = false;
    waitOnQueue(queue, [&] { ran = queue->isCurrent(); });
    EXPECT_TRUE(ran);
    // The outer sync puts the caller on the queue before it waits on that same queue.
    EXPECT_DEBUG_DEATH(queue->sync([&] { waitOnQueue(queue, [] {}); }), "from that queue itself");
}

} // namespace
} // namespace korvana::business
