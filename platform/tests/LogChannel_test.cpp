/*
 * Drives channels obtained by name from Logger and checks which records come out and what they
 * hold. Most tests read them back through a LogCapture made for the channel's name; the others
 * redirect standard error to a file or add sinks of their own. Logger keeps channels by name for
 * the whole process and hands back an existing one with its verbosity unchanged, so each test uses
 * names that no other test here takes. The console switch is shared in the same way and is put
 * back or held by a scoped object. Tests with threads join them before they judge the results.
 */
#include "LogTestSupport.h"

#include <KorvanaPlatform/LogChannel.h>
#include <KorvanaPlatform/LogFormatter.h>
#include <KorvanaPlatform/Logger.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

using namespace korvana::platform;
using korvana::platform::testing::LogCapture;
using korvana::platform::testing::readFile;
using korvana::platform::testing::TemporaryFolder;

namespace {

/// Counts how often it was formatted, to show that disabled levels skip formatting.
struct FormatCounter {
    int value = 0;
    // Points to a counter owned by the test, so a copy of the struct still counts in the same
    // place. The formatter follows it without a null check, so it has to be set before the value
    // is formatted.
    mutable int* formatted = nullptr;
};

} // namespace

// Inherits the parsing of the format spec from the int formatter and adds the count. It has to
// stand before the first call that formats a FormatCounter, because a specialization may not
// follow its own implicit instantiation.
template <>
struct fmt::formatter<FormatCounter> : fmt::formatter<int> {
    auto format(const FormatCounter& counter, fmt::format_context& context) const
    {
        ++*counter.formatted;
        return fmt::formatter<int>::format(counter.value, context);
    }
};

TEST(LogChannel, IsCreatedOncePerNameEvenFromManyThreads)
{
    std::vector<std::thread> threads;
    // Sized before the threads start, so that each thread writes its own element without a lock
    // and the vector never reallocates under them.
    std::vector<std::shared_ptr<LogChannel>> seen(8);
    std::atomic<bool> go{false};
    for (std::size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&, i] {
            // Holds the threads back until all are started, so that their calls for the new name
            // overlap as closely as possible.
            while (!go.load()) {
                std::this_thread::yield();
            }
            // The threads ask for different verbosities (i = 0 gives 1, i = 3 gives 4, i = 4 gives
            // 1 again), yet they must all get the same channel.
            seen[i] = Logger::channel("Concurrent creation", static_cast<std::uint8_t>(1 + i % 4));
        });
    }
    go = true;
    for (auto& thread : threads) {
        thread.join();
    }
    for (const auto& channel : seen) {
        EXPECT_EQ(channel.get(), seen.front().get());
    }

    // A second call neither makes another channel nor changes the verbosity.
    const auto first = Logger::channel("Created once", 3);
    const auto second = Logger::channel("Created once", 1);
    EXPECT_EQ(first.get(), second.get());
    EXPECT_EQ(second->name(), "Created once");
    EXPECT_EQ(second->verbosity(), 3);
}

TEST(LogChannel, VerbosityLetsThroughTheLevelsOfItsTable)
{
    const auto channel = Logger::channel("Verbosity table", 0);
    LogCapture capture(channel->name());
    // Verbosity 0 silences even errors, each step up to 4 adds one level, and a larger number such
    // as 9 acts like 4.
    const std::vector<std::pair<std::uint8_t, std::vector<LogLevel>>> table{
        {0, {}},
        {1, {LogLevel::error}},
        {2, {LogLevel::warning, LogLevel::error}},
        {3, {LogLevel::info, LogLevel::warning, LogLevel::error}},
        {4, {LogLevel::debug, LogLevel::info, LogLevel::warning, LogLevel::error}},
        {9, {LogLevel::debug, LogLevel::info, LogLevel::warning, LogLevel::error}},
    };
    // The capture keeps the records of earlier rounds, so this marks where the current round
    // starts. Verbosity 1 adds one record, for example, so the round for verbosity 2 reads from
    // index 1 and finds two.
    std::size_t seenBefore = 0;
    for (const auto& [verbosity, expected] : table) {
        // Cast to int because a std::uint8_t would be printed as a character.
        SCOPED_TRACE(static_cast<int>(verbosity));
        channel->setVerbosity(verbosity);
        channel->debug("d");
        channel->info("i");
        channel->warning("w");
        channel->error("e");
        const auto records = capture.records();
        std::vector<LogLevel> levels;
        for (std::size_t i = seenBefore; i < records.size(); ++i) {
            levels.push_back(records[i].level);
        }
        seenBefore = records.size();
        EXPECT_EQ(levels, expected);
        for (const LogLevel level : {LogLevel::debug, LogLevel::info, LogLevel::warning, LogLevel::error}) {
            EXPECT_EQ(channel->isEnabled(level), std::find(expected.begin(), expected.end(), level) != expected.end());
        }
    }
}

TEST(LogChannel, RecordsTheCallSiteOfPlainAndFormattedCalls)
{
    const auto channel = Logger::channel("Call site", 4);
    LogCapture capture(channel->name());
    // Counts on the log call standing on the very next line; a line put between them breaks the
    // comparison below.
    const std::uint32_t plainLine = __LINE__ + 1;
    channel->warning("plain");
    const std::uint32_t formattedLine = __LINE__ + 1;
    channel->info("{} of {}", 2, "formatted");

    const auto records = capture.records();
    ASSERT_EQ(records.size(), 2U);
    EXPECT_EQ(records[0].message, "plain");
    EXPECT_EQ(records[0].line, plainLine);
    EXPECT_EQ(records[1].message, "2 of formatted");
    EXPECT_EQ(records[1].line, formattedLine);
    for (const auto& record : records) {
        EXPECT_TRUE(record.file.ends_with("LogChannel_test.cpp")) << record.file;
        // The TEST macro turns the test's code into a method named TestBody, which is the function
        // the call site reports.
        EXPECT_NE(record.function.find("TestBody"), std::string::npos) << record.function;
        EXPECT_NE(record.formatted.find(" LogChannel_test.cpp:"), std::string::npos) << record.formatted;
    }
    // A ready message with braces is written as it is, not used as a format.
    channel->info("{not a format}");
    EXPECT_EQ(capture.records().back().message, "{not a format}");
}

TEST(LogChannel, FormatsOnlyWhenTheLevelIsEnabled)
{
    const auto channel = Logger::channel("Lazy formatting", 2);
    LogCapture capture(channel->name());
    int formatted = 0;
    // The channel's verbosity of 2 lets warnings and errors through, so the debug and info calls
    // must return before this value is formatted.
    const FormatCounter counter{42, &formatted};

    channel->debug("value {}", counter);
    channel->info("value {}", counter);
    EXPECT_EQ(formatted, 0);
    EXPECT_TRUE(capture.records().empty());

    channel->warning("value {}", counter);
    EXPECT_EQ(formatted, 1);
    ASSERT_EQ(capture.records().size(), 1U);
    EXPECT_EQ(capture.records()[0].message, "value 42");
}

TEST(LogChannel, MasksSecretsBeforeAnySinkSeesThem)
{
    const auto channel = Logger::channel("Secrets", 4);
    LogCapture capture(channel->name());
    // The word refresh_token appears both as a key and as the value of grant_type. The key's value
    // is masked, the grant type has to stay readable.
    channel->info("POST /token refresh_token=r-9f8e7d&grant_type=refresh_token");
    // Here the secret arrives as a format argument, so masking has to work on the finished text,
    // not on the format string.
    channel->error("header {}", "Authorization: Bearer abc.def.ghi");

    const auto records = capture.records();
    ASSERT_EQ(records.size(), 2U);
    EXPECT_EQ(records[0].message, "POST /token refresh_token=<redacted>&grant_type=refresh_token");
    EXPECT_EQ(records[1].message, "header Authorization: Bearer <redacted>");
    // The formatted line is built separately from the message, so it is searched for the secrets
    // as well.
    for (const auto& record : records) {
        EXPECT_EQ(record.formatted.find("r-9f8e7d"), std::string::npos);
        EXPECT_EQ(record.formatted.find("abc.def.ghi"), std::string::npos);
    }
}

TEST(LogChannel, ConsoleWritesToStandardErrorUntilSwitchedOff)
{
    const auto channel = Logger::channel("Console", 3);
    // The switch holds for the whole process; the old value is put back after the redirect so that
    // later tests are not affected.
    const bool wasEnabled = Logger::isConsoleLoggingEnabled();
    TemporaryFolder folder;
    const auto capturePath = folder.path() / "stderr.txt";

    {
        // Standard error goes to a file while the channel logs.
        const korvana::platform::testing::StandardErrorToFile redirected(capturePath);
        Logger::setConsoleLoggingEnabled(true);
        channel->info("shown on the console");
        Logger::setConsoleLoggingEnabled(false);
        channel->info("kept off the console");
        // Flushed inside the block, while standard error still goes to the file that is read
        // afterwards.
        Logger::flush();
    }
    Logger::setConsoleLoggingEnabled(wasEnabled);

    const std::string written = readFile(capturePath);
    EXPECT_NE(written.find("[Console] INFO LogChannel_test.cpp:"), std::string::npos) << written;
    EXPECT_NE(written.find(" - shown on the console\n"), std::string::npos) << written;
    EXPECT_EQ(written.find("kept off the console"), std::string::npos) << written;
}

TEST(LogChannel, LogsFromManyThreadsWhileTheVerbosityChanges)
{
    const auto channel = Logger::channel("Many threads", 4);
    LogCapture capture(channel->name());
    constexpr int threadCount = 4;
    constexpr int perThread = 250;
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                channel->error("thread {} message {}", t, i);
                // Whether a debug message gets through depends on the verbosity at that moment, so
                // these calls only add load and are not counted.
                channel->debug("debug {}", i);
            }
        });
    }
    std::thread toggler([&] {
        for (int i = 0; i < 200; ++i) {
            // Switches between 1 and 4. Both let errors through, which is why the number of errors
            // can be predicted.
            channel->setVerbosity(i % 2 == 0 ? 1 : 4);
        }
    });
    for (auto& thread : threads) {
        thread.join();
    }
    toggler.join();

    // Every error gets through whatever the verbosity; each exactly once.
    std::set<std::string> errors;
    for (const auto& record : capture.records()) {
        if (record.level == LogLevel::error) {
            // insert reports false for a message that is already in the set, which exposes a
            // record delivered twice.
            EXPECT_TRUE(errors.insert(record.message).second) << record.message;
        }
    }
    // 4 threads with 250 errors each make 1000 different messages.
    EXPECT_EQ(errors.size(), static_cast<std::size_t>(threadCount * perThread));
}

namespace {

/// Writes "<channel>|<message>" and counts its calls.
class CountingFormatter final : public LogFormatter {
public:
    std::string format(const LogRecord& record) const override
    {
        ++calls;
        return std::string(record.channel) + "|" + std::string(record.message);
    }
    // Mutable because format is const, atomic so that calls from several threads would be counted
    // correctly.
    mutable std::atomic<int> calls{0};
};

} // namespace

TEST(LogChannel, SinksSharingAFormatterGetOneLineFormattedOnce)
{
    const auto channel = Logger::channel("Shared formatter", 4);
    const korvana::platform::testing::ScopedConsoleLogging quiet(false);
    const auto shared = std::make_shared<CountingFormatter>();
    const auto other = std::make_shared<CountingFormatter>();
    std::vector<std::string> first;
    std::vector<std::string> second;
    std::vector<std::string> third;
    std::mutex mutex;
    const auto collect = [&](std::vector<std::string>& lines) {
        return [&](const LogRecord& record, std::string_view line) {
            // Keeps records of other channels out of the collected lines.
            if (record.channel == channel->name()) {
                std::lock_guard lock(mutex);
                lines.emplace_back(line);
            }
        };
    };
    // The handles are declared after the vectors and the mutex that the callbacks refer to, so
    // they are destroyed first.
    const auto firstSink = Logger::addSink(collect(first), shared);
    const auto secondSink = Logger::addSink(collect(second), shared);
    const auto thirdSink = Logger::addSink(collect(third), other);

    channel->info("one");
    // The argument is itself a pair of braces and must be inserted as text, not expanded a second
    // time.
    channel->error("two {}", "{}");
    const std::vector<std::string> expected{"Shared formatter|one", "Shared formatter|two {}"};
    EXPECT_EQ(first, expected);
    EXPECT_EQ(second, expected);
    EXPECT_EQ(third, expected);
    // Two messages reach two sinks with this formatter, yet it runs twice and not four times: the
    // finished line is reused. The other formatter has one sink and runs twice as well.
    EXPECT_EQ(shared->calls.load(), 2);
    EXPECT_EQ(other->calls.load(), 2);
}
