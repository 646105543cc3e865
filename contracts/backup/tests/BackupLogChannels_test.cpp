/*
 * Checks the two log channels of the backup library: their names and verbosity, replacing them,
 * and reading one while another thread replaces it. The channels are state shared by the whole
 * process, so both tests end by setting null, which brings back the default channel for whatever
 * runs next.
 */
#include <KorvanaBackup/BackupLogChannels.h>

#include <KorvanaPlatform/Logger.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using korvana::backup::Log::Channel::Backup;
using korvana::platform::Logger;

TEST(BackupLogChannels, AreTheNamedPlatformChannelsAndCanBeReplaced)
{
    const auto flow = Backup::flow();
    const auto engine = Backup::backupEngineSDK();
    ASSERT_NE(flow, nullptr);
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(flow->name(), "Backup Flow");
    EXPECT_EQ(engine->name(), "BackupEngine");
    EXPECT_EQ(flow->verbosity(), 0);
    EXPECT_EQ(engine->verbosity(), 0);
    EXPECT_EQ(Backup::flow(), flow);
    // The name alone selects the channel: asking again with verbosity 3 must return the object
    // that already exists with verbosity 0, not a second one.
    EXPECT_EQ(Logger::channel("Backup Flow", 3), flow);
    EXPECT_EQ(Logger::channel("BackupEngine", 3), engine);

    const auto replacement = Logger::channel("Backup test replacement", 1);
    Backup::setFlow(replacement);
    EXPECT_EQ(Backup::flow(), replacement);
    EXPECT_EQ(Backup::backupEngineSDK(), engine);
    Backup::setBackupEngineSDK(replacement);
    EXPECT_EQ(Backup::backupEngineSDK(), replacement);

    Backup::setFlow(nullptr);
    Backup::setBackupEngineSDK(nullptr);
    EXPECT_EQ(Backup::flow(), flow);
    EXPECT_EQ(Backup::backupEngineSDK(), engine);
}

TEST(BackupLogChannels, ReplacingWhileOtherThreadsLogIsSafe)
{
    const auto original = Backup::flow();
    const auto replacement = Logger::channel("Backup test concurrent", 0);
    std::atomic<int> unexpected{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // `t` is captured by value because the loop changes it while threads start. The other
        // locals can be captured by reference, since every thread is joined before they go out of
        // scope.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                if (t == 0) {
                    // Even rounds install the replacement and odd rounds the default. The last
                    // round is i = 499, which is odd.
                    Backup::setFlow(i % 2 == 0 ? replacement : nullptr);
                } else {
                    const auto channel = Backup::flow();
                    channel->debug("concurrent use");
                    if (channel != original && channel != replacement) {
                        ++unexpected;
                    }
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(unexpected.load(), 0);
    Backup::setFlow(nullptr);
    EXPECT_EQ(Backup::flow(), original);
}
