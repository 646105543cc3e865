// The facade holder's fatal stop, and the application's logging set-up.

#include <KorvanaAppCore/AppLog.h>
#include <KorvanaAppCore/BusinessFacadeHolder.h>

#include "LogTestSupport.h"

#include <KorvanaAPI/APILog.h>
#include <KorvanaBusiness/BusinessLog.h>
#include <KorvanaBusiness/KorvanaFacade.h>
#include <KorvanaPlatform/FileLogger.h>
#include <KorvanaPlatform/Keychain.h>
#include <KorvanaPlatform/Logger.h>
#include <KorvanaSync/core/SyncLog.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <unistd.h>

namespace korvana::app {
namespace {

// Each block builds a holder whose factory fails in a different way, and asking it for the facade
// has to end the process with a message that carries the reason.
TEST(BusinessFacadeHolderDeathTest, AFailingBuildStopsTheProgramWithTheFatalMessage)
{
    // In this style each death test runs in a freshly started copy of the test program, which
    // avoids forking while other threads are running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // No API environment could be configured.
    EXPECT_DEATH(
        {
            BusinessFacadeHolder holder([] { return makeBusinessFacade(BusinessFacadeInputs{}); });
            holder.businessFacade();
        },
        "Business framework cannot be setup: noConfig");
    // The group's settings suite cannot be named by the empty text.
    EXPECT_DEATH(
        {
            BusinessFacadeInputs inputs;
            inputs.appConfiguration = business::KvAppConfig{};
            inputs.keychain = platform::Keychain::inMemory();
            BusinessFacadeHolder holder([inputs] { return makeBusinessFacade(inputs); });
            holder.businessFacade();
        },
        "Business framework cannot be setup: the settings suite \"\" cannot be opened");
    // The factory returns an error text of its own, which has to appear unchanged after the
    // prefix. The expected message is a regular expression, hence the escaped brackets.
    EXPECT_DEATH(
        {
            BusinessFacadeHolder holder(
                [] { return common::Result<std::shared_ptr<business::BusinessFacade>, std::string>(
                         std::unexpected(std::string("setup(no REST client)"))); });
            holder.businessFacade();
        },
        "Business framework cannot be setup: setup\\(no REST client\\)");
}

// Keeps the log files of each test in a folder of its own and takes the process-wide file logger
// down again afterwards.
class AppLoggingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps test programs that run at the same time apart; a leftover folder
        // from an earlier process with the same id is deleted first.
        root = std::filesystem::temp_directory_path() / ("korvana-app-logging-" + std::to_string(::getpid()));
        std::filesystem::remove_all(root);
        platform::Logger::setLogRootForTesting(root);
    }
    // The logger is removed before its folder is deleted, so nothing writes there any more.
    void TearDown() override
    {
        if (const auto logger = platform::Logger::fileLogger()) {
            platform::Logger::removeFileLogger(logger);
        }
        platform::Logger::setLogRootForTesting(std::nullopt);
        std::filesystem::remove_all(root);
    }
    std::filesystem::path root;
};

// Follows one configuration through its effects: the verbosity of the channels, the content of the
// log, the place of the files and, last, the refusal of a bad name.
TEST_F(AppLoggingTest, TheGroupsRollingFilesGetEveryChannelAtItsLaunchedVerbosity)
{
    platform::testing::ScopedConsoleLogging quiet(false);
    // Read before the configuration, so that the 2 expected below is known to come from
    // configureLogging.
    EXPECT_EQ(AppLog::channel(AppLogChannel::framework).verbosity(), 1) << "as created";
    ASSERT_TRUE(configureLogging({"group.korvana", "org.korvana.app", root / "Library" / "Logs"}));
    const auto logger = platform::Logger::fileLogger();
    ASSERT_TRUE(logger);

    // Goes through the channels by index, so one added to the enumeration is covered too. The life
    // cycle channel gets 3 and the others 2.
    for (std::size_t index = 0; index < appLogChannelCount; ++index) {
        const auto channel = static_cast<AppLogChannel>(index);
        EXPECT_EQ(AppLog::channel(channel).verbosity(), channel == AppLogChannel::applicationLifeCycle ? 3 : 2)
            << AppLog::name(channel);
    }
    // The second argument is 0, yet the channel reports the 2 that the configuration gave it.
    EXPECT_EQ(platform::Logger::channel("FinderSync", 0)->verbosity(), 2);
    EXPECT_EQ(business::BusinessLog::channel(business::BusinessLogChannel::connectivity).verbosity(), 1);
    EXPECT_EQ(api::Log::Channel::API::response().verbosity(), 0);
    EXPECT_EQ(api::Log::Channel::API::calls().verbosity(), 2);
    EXPECT_EQ(sync::SyncLog::channel(sync::SyncLogChannel::hash)->verbosity(), 2);

    AppLog::channel(AppLogChannel::setup).warning("written to the group's files");
    // Reads back at most 1 << 20, that is 1048576, which is ample for this test's few lines.
    const auto content = platform::Logger::logFilesContent(1 << 20);
    EXPECT_NE(content.find("written to the group's files"), std::string::npos);
    const auto folder = root / "group.korvana" / "org.korvana.app";
    ASSERT_TRUE(std::filesystem::is_directory(folder));
    // One start and one warning must leave a single file; a second would mean that the log had
    // rolled over or been opened twice.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);

    // A folder name that cannot name one folder leaves the console alone.
    platform::testing::LogCapture log("Setup");
    // ".." would lead out of the group's folder, so the set-up is refused and leaves one line in
    // the "Setup" channel.
    EXPECT_FALSE(configureLogging({"group.korvana", "..", std::nullopt}));
    EXPECT_EQ(log.records().size(), 1U);
}

} // namespace
} // namespace korvana::app
