/*
 * Exercises file loggers on real files: names, permissions, headers, rolling, limits, reading
 * back, masking and what is on disk at exit. The fixture points Logger at a root inside a
 * temporary folder, adds loggers through one helper and removes them before that folder goes away.
 * A test logs through the shared channel, flushes where it depends on the bytes on disk, and then
 * reads the files directly or through Logger::logFilesContent. The log root, the console switch
 * and the list of file loggers belong to the whole process, so whatever a test changes there has
 * to be undone before the next one runs.
 */
#include "LogTestSupport.h"

#include <KorvanaPlatform/DetailedLogFormatter.h>
#include <KorvanaPlatform/FileLogger.h>
#include <KorvanaPlatform/Logger.h>
#include <KorvanaPlatform/Redaction.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <set>
#include <regex>
#include <thread>

using namespace korvana::platform;
using korvana::platform::testing::readFile;
using korvana::platform::testing::readLines;
using korvana::platform::testing::ScopedConsoleLogging;
using korvana::platform::testing::TemporaryFolder;
namespace fs = std::filesystem;

namespace {

// The tests pass 0 for a limit that is to play no part: configuration(700, 0, 2500) limits the
// file size and the folder's total but not the number of files. The rolling frequency keeps its
// default unless a test sets it.
Logger::FileConfiguration configuration(std::uint64_t maximumFileSize, std::size_t maximumNumberOfLogFiles,
                                        std::uint64_t quota, std::vector<LogHeaderElement> headers = {})
{
    Logger::FileConfiguration result;
    result.folderName = "com.korvana.test";
    result.maximumFileSize = maximumFileSize;
    result.maximumNumberOfLogFiles = maximumNumberOfLogFiles;
    result.logFilesDiskQuota = quota;
    result.includedLogHeaders = std::move(headers);
    return result;
}

std::uint64_t totalSize(const std::vector<fs::path>& files)
{
    std::uint64_t total = 0;
    for (const auto& file : files) {
        total += fs::file_size(file);
    }
    return total;
}

// The mask drops the file type but keeps the set-id and sticky bits, so a comparison with 0700
// also fails if one of those is set. If stat fails, the test is marked as failed and the zeroed
// struct gives 0.
unsigned permissions(const fs::path& path)
{
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777U;
}

} // namespace

// Gives each test a fresh log root and a quiet console. TearDown runs before the members are
// destroyed, so the loggers are gone and the root is reset by the time the temporary folder is
// released.
class FileLoggerTest : public ::testing::Test {
protected:
    void SetUp() override { Logger::setLogRootForTesting(root()); }

    void TearDown() override
    {
        // Some tests have already removed or replaced a logger in this list, so removing one a
        // second time has to do no harm.
        for (const auto& logger : added_) {
            Logger::removeFileLogger(logger);
        }
        // Without an override the root follows the environment again.
        Logger::setLogRootForTesting(std::nullopt);
    }

    // Neither of the two lower folders is created here, so adding a logger has to create the path
    // itself.
    fs::path root() const { return folder_.path() / "state" / "korvana"; }

    // Adds a logger and remembers it for TearDown; a logger added past this helper would stay
    // registered for later tests. Returns null if Logger refuses the names, and then nothing is
    // remembered.
    std::shared_ptr<FileLogger> add(std::string appGroup, Logger::FileConfiguration fileConfiguration)
    {
        auto logger = Logger::addFileLogger(std::move(appGroup), std::move(fileConfiguration),
                                            DetailedLogFormatter::shared());
        if (logger) {
            added_.push_back(logger);
        }
        return logger;
    }

    // Verbosity 4 lets all four levels through, so no test here loses a line to the channel's own
    // filter.
    const std::shared_ptr<LogChannel> channel_ = Logger::channel("File tests", 4);

private:
    TemporaryFolder folder_;
    ScopedConsoleLogging quiet_{false};
    std::vector<std::shared_ptr<FileLogger>> added_;
};

TEST_F(FileLoggerTest, WritesTimeNamedPrivateFilesInTheGroupFolder)
{
    const auto logger = add("group.com.korvana", configuration(0, 0, 0));
    ASSERT_TRUE(logger);
    EXPECT_EQ(Logger::fileLogger(), logger);
    EXPECT_EQ(logger->logFolder(), root() / "group.com.korvana" / "com.korvana.test");
    // The folders above the log folder are checked too, since the logger had to create them on the
    // way.
    for (const auto& folder : {root(), root() / "group.com.korvana", logger->logFolder()}) {
        EXPECT_EQ(permissions(folder), 0700U) << folder;
    }

    channel_->info("hello file");
    Logger::flush();
    const fs::path current = logger->currentLogFilePath();
    EXPECT_EQ(current.parent_path(), logger->logFolder());
    // The name is the group, a space and the time down to the millisecond. With the largest time
    // unit first, sorting by name is sorting by time, which later tests rely on.
    EXPECT_TRUE(std::regex_match(current.filename().string(),
                                 std::regex(R"(group\.com\.korvana \d{4}-\d\d-\d\d--\d\d-\d\d-\d\d-\d{3}\.log)")))
        << current;
    EXPECT_EQ(permissions(current), 0600U);
    EXPECT_EQ(logger->logFilePaths(), std::vector<fs::path>{current});
    const auto lines = readLines(current);
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_NE(lines[0].find("[File tests] INFO LogFileLogger_test.cpp:"), std::string::npos) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(" - hello file"));

    // An empty group and folder name (missing identifiers) still give a folder.
    auto unnamed = configuration(0, 0, 0);
    unnamed.folderName.clear();
    const auto plain = add("", unnamed);
    ASSERT_TRUE(plain);
    // Both empty parts drop out of the path, which leaves the log root itself. The file name then
    // starts with the time, without a leading space.
    EXPECT_EQ(plain->logFolder(), root());
    EXPECT_TRUE(std::regex_match(plain->currentLogFilePath().filename().string(),
                                 std::regex(R"(\d{4}-\d\d-\d\d--\d\d-\d\d-\d\d-\d{3}\.log)")));
}

TEST_F(FileLoggerTest, RefusesNamesThatLeaveTheLogRoot)
{
    // Each name is tried first as the group and then as the folder name, because both become part
    // of the path.
    for (const std::string name : {"..", ".", "a/b"}) {
        EXPECT_FALSE(add(name, configuration(0, 0, 0))) << name;
        auto fileConfiguration = configuration(0, 0, 0);
        fileConfiguration.folderName = name;
        EXPECT_FALSE(add("group", fileConfiguration)) << name;
    }
    // The group ".." would have put the log folder here, one level above the root.
    EXPECT_FALSE(fs::exists(root().parent_path() / "com.korvana.test"));
    // A refused logger must not be registered either.
    EXPECT_FALSE(Logger::fileLogger());
}

TEST_F(FileLoggerTest, StartsEveryFileWithTheHeaderLines)
{
    // The assertions below show the order of these four: application, version, system, host.
    const std::vector<LogHeaderElement> firstFour(LogHeaderElement::all().begin(), LogHeaderElement::all().begin() + 4);
    Logger::setApplicationIdentity("KorvanaTest", "9.8.7");
    const auto logger = add("group", configuration(600, 0, 0, firstFour));
    // The identity is changed back before the first message, yet the files started later by
    // rolling must still show the first one. The header values therefore have to be fixed when the
    // logger is added.
    Logger::setApplicationIdentity(program_invocation_short_name, "unknown");
    ASSERT_TRUE(logger);
    for (int i = 0; i < 20; ++i) {
        channel_->info("message {}", i);
    }
    Logger::flush();

    const auto files = logger->logFilePaths();
    ASSERT_GE(files.size(), 3U);
    for (const auto& file : files) {
        const auto lines = readLines(file);
        // Four header lines and at least one message: no file may consist of a header alone.
        ASSERT_GE(lines.size(), 5U) << file;
        EXPECT_EQ(lines[0], "Application: KorvanaTest");
        EXPECT_EQ(lines[1], "Version: 9.8.7");
        EXPECT_TRUE(lines[2].starts_with("System: ")) << lines[2];
        EXPECT_TRUE(lines[3].starts_with("Host: ")) << lines[3];
        EXPECT_NE(lines[4].find(" - message "), std::string::npos) << lines[4];
    }

    // The remaining elements: the process and the date.
    const auto everything = add("group-all", configuration(0, 0, 0, LogHeaderElement::all()));
    ASSERT_TRUE(everything);
    // Neither a message nor a flush comes first, so the header has to be readable as soon as the
    // file's path is known.
    const auto lines = readLines(everything->currentLogFilePath());
    ASSERT_EQ(lines.size(), 6U);
    EXPECT_EQ(lines[4], "Process: " + std::to_string(::getpid()));
    EXPECT_TRUE(std::regex_match(lines[5], std::regex(R"(Date: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [+-]\d{4})")))
        << lines[5];
}

TEST_F(FileLoggerTest, RollsBySizeAndKeepsTheNewestFiles)
{
    const auto logger = add("group", configuration(1000, 3, 0));
    ASSERT_TRUE(logger);
    for (int i = 0; i < 60; ++i) {
        // Padding to three digits gives each number the same width, so a search for one number
        // cannot match part of another.
        channel_->info("numbered message {:03}", i);
    }
    Logger::flush();

    const auto files = logger->logFilePaths();
    ASSERT_EQ(files.size(), 3U);
    // Oldest first; joining the files in this order gives the messages in the order they were
    // logged.
    EXPECT_TRUE(std::is_sorted(files.begin(), files.end()));
    EXPECT_EQ(files.back(), logger->currentLogFilePath());
    std::string all;
    for (const auto& file : files) {
        // The limit holds for the finished file, so rolling has to happen before the line that
        // would cross it, not after.
        EXPECT_LE(fs::file_size(file), 1000U) << file;
        all += readFile(file);
    }
    EXPECT_NE(all.find("numbered message 059"), std::string::npos);
    EXPECT_EQ(all.find("numbered message 000"), std::string::npos); // the oldest file was removed
    // The kept messages are the newest ones, in order and none twice.
    std::vector<int> numbers;
    const std::regex number("numbered message (\\d{3})");
    for (auto it = std::sregex_iterator(all.begin(), all.end(), number); it != std::sregex_iterator(); ++it) {
        numbers.push_back(std::stoi((*it)[1].str()));
    }
    ASSERT_FALSE(numbers.empty());
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        // The kept numbers must end at 59 without gaps. If 20 were left, the first would be 60 -
        // 20 + 0 = 40 and the last 60 - 20 + 19 = 59.
        EXPECT_EQ(numbers[i], 60 - static_cast<int>(numbers.size()) + static_cast<int>(i));
    }
}

TEST_F(FileLoggerTest, KeepsTheFolderWithinTheDiskQuota)
{
    // Room for three full files of 700 bytes (2100) and part of a fourth.
    const auto logger = add("group", configuration(700, 0, 2500));
    ASSERT_TRUE(logger);
    std::size_t mostFiles = 0;
    for (int i = 0; i < 100; ++i) {
        channel_->info("quota message {:03} with some padding to fill the files", i);
        // Puts the line on disk, so that the sizes measured next include it.
        Logger::flush();
        const auto files = logger->logFilePaths();
        mostFiles = std::max(mostFiles, files.size());
        // Checked after each message, because the quota has to hold while a file grows and not
        // just when a new one starts.
        ASSERT_LE(totalSize(files), 2500U) << "after message " << i;
    }
    // Shows that the quota is really used; a logger that kept a single file would also stay below
    // the limit.
    EXPECT_GE(mostFiles, 3U);
    const std::string newest = readFile(logger->currentLogFilePath());
    EXPECT_NE(newest.find("quota message 099"), std::string::npos);
}

TEST_F(FileLoggerTest, RollsByAge)
{
    auto fileConfiguration = configuration(0, 0, 0);
    fileConfiguration.rollingFrequency = std::chrono::milliseconds(50);
    const auto logger = add("group", fileConfiguration);
    ASSERT_TRUE(logger);
    channel_->info("young file");
    EXPECT_EQ(logger->logFilePaths().size(), 1U);
    // The behaviour under test is "a file older than the frequency is rolled":
    // wait longer than it and log again.
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    channel_->info("after the frequency");
    // The second message must have gone to a new file, with the first file still in place.
    EXPECT_EQ(logger->logFilePaths().size(), 2U);

    // With the default frequency a burst stays in one file.
    const auto daily = add("group-daily", configuration(0, 0, 0));
    ASSERT_TRUE(daily);
    EXPECT_EQ(daily->configuration().rollingFrequency, Logger::defaultRollingFrequency);
    channel_->info("one");
    channel_->info("two");
    EXPECT_EQ(daily->logFilePaths().size(), 1U);
}

TEST_F(FileLoggerTest, ContentKeepsTheNewestBytesOfAllFiles)
{
    EXPECT_EQ(Logger::logFilesContent(1000), ""); // no file logger yet
    const auto logger = add("group", configuration(800, 0, 0, {LogHeaderElement::applicationName}));
    ASSERT_TRUE(logger);
    for (int i = 0; i < 30; ++i) {
        channel_->info("content {:02} été", i); // two-byte characters to cut through
    }

    // The limit is far above the total, so this returns everything. No flush comes first, so the
    // content has to include lines that may still be buffered.
    const std::string everything = Logger::logFilesContent(1'000'000);
    ASSERT_GE(logger->logFilePaths().size(), 3U);
    std::string expected;
    for (const auto& file : logger->logFilePaths()) {
        expected += readFile(file);
    }
    EXPECT_EQ(everything, expected);
    EXPECT_TRUE(everything.starts_with("Application: "));
    EXPECT_NE(everything.find("content 00"), std::string::npos);
    EXPECT_TRUE(everything.ends_with("content 29 été\n"));

    // Starting at 1 and moving by 37 bytes places the cuts at changing points: inside headers,
    // messages, two-byte characters and different files.
    for (std::size_t maxSize = 1; maxSize < everything.size(); maxSize += 37) {
        const std::string tail = Logger::logFilesContent(maxSize);
        ASSERT_LE(tail.size(), maxSize);
        // A limit of 2 would start at the second byte of the last é. That byte is dropped and the
        // newline alone is left: 1 byte, and 1 + 1 still reaches 2.
        EXPECT_GE(tail.size() + 1, maxSize); // at most one byte of a cut character dropped
        EXPECT_TRUE(everything.ends_with(tail)) << maxSize;
        // In UTF-8 a byte of the form 10xxxxxx continues a character. é is C3 A9: A9 & C0 gives 80
        // and is rejected as a first byte, C3 & C0 gives C0 and is accepted.
        EXPECT_TRUE(tail.empty() || (static_cast<unsigned char>(tail.front()) & 0xC0U) != 0x80U) << maxSize;
    }
    EXPECT_EQ(Logger::logFilesContent(0), "");
}

TEST_F(FileLoggerTest, AddingTheSameFolderAgainReplacesTheFirstLogger)
{
    const auto first = add("group", configuration(0, 0, 0));
    ASSERT_TRUE(first);
    channel_->info("to the first");
    const auto second = add("group", configuration(0, 0, 0));
    ASSERT_TRUE(second);
    channel_->info("to the second");
    Logger::flush();

    EXPECT_EQ(Logger::fileLogger(), second);
    EXPECT_NE(first->currentLogFilePath(), second->currentLogFilePath());
    // Both loggers use the same folder, so the second one also lists the file that the first one
    // left behind.
    EXPECT_EQ(second->logFilePaths().size(), 2U);
    // A replaced logger must stop receiving messages, or each line would be written twice into the
    // folder.
    EXPECT_EQ(readFile(first->currentLogFilePath()).find("to the second"), std::string::npos);
    const std::string secondContent = readFile(second->currentLogFilePath());
    EXPECT_NE(secondContent.find("to the second"), std::string::npos);
    EXPECT_EQ(secondContent.find("to the first"), std::string::npos);

    Logger::removeFileLogger(second);
    // Removing the second logger does not bring the replaced one back.
    EXPECT_EQ(Logger::fileLogger(), nullptr);
}

TEST_F(FileLoggerTest, CountsTheFilesOfEarlierRunsAndLeavesOtherFilesAlone)
{
    // Removing this logger below leaves its file in the folder, which stands in for a former run
    // of the program.
    const auto earlier = add("group", configuration(0, 0, 0));
    ASSERT_TRUE(earlier);
    channel_->info("earlier run");
    Logger::removeFileLogger(earlier);
    { std::ofstream(earlier->logFolder() / "notes.txt") << "not a log"; }

    std::shared_ptr<FileLogger> later;
    for (int run = 0; run < 4; ++run) {
        // Each round replaces the logger of the round before and starts another file. With the
        // earlier one that makes five, of which the limit of 2 keeps the newest two.
        later = add("group", configuration(0, 2, 0));
        ASSERT_TRUE(later);
        channel_->info("run {}", run);
    }
    const auto files = later->logFilePaths();
    ASSERT_EQ(files.size(), 2U);
    EXPECT_TRUE(files.front() < files.back());
    // The text file lies in the log folder but is not a log: it is neither counted in the limit
    // nor deleted.
    EXPECT_TRUE(fs::exists(later->logFolder() / "notes.txt"));
}

TEST_F(FileLoggerTest, NoSecretReachesAFile)
{
    // The small size limit makes the files roll between these lines, so masking is checked across
    // several files.
    const auto logger = add("group", configuration(400, 0, 0));
    ASSERT_TRUE(logger);
    const std::vector<std::string> secrets{"tok-7Hq2", "pw-hunter2", "rf-ZZ9", "cd-4411", "k3y-Material"};
    channel_->info("Authorization: Bearer {}", secrets[0]);
    // Doubled braces stand for single ones in a format string, so the message is a JSON object
    // with the secret as the value of "password".
    channel_->warning(R"({{"password":"{}","user":"ann"}})", secrets[1]);
    channel_->error("POST grant_type=refresh_token&refresh_token={}&client_id=app", secrets[2]);
    channel_->debug("callback http://127.0.0.1:5000/?code={}&state=s", secrets[3]);
    channel_->info("private_key: {}", secrets[4]);
    // A ready message without arguments; the output of redacted must not contain the secret
    // itself.
    channel_->info("redacted form: " + redacted(secrets[0]));

    const std::string content = Logger::logFilesContent(1'000'000);
    // Also proves that the lines were written at all, since the searches below would pass on an
    // empty log.
    EXPECT_NE(content.find("refresh_token=<redacted>&client_id=<redacted>"), std::string::npos) << content;
    for (const auto& secret : secrets) {
        EXPECT_EQ(content.find(secret), std::string::npos) << secret;
    }
}

TEST_F(FileLoggerTest, WritesEveryLineOnceFromManyThreads)
{
    // The limit is small enough for files to roll while the threads are writing.
    const auto logger = add("group", configuration(2000, 0, 0));
    ASSERT_TRUE(logger);
    constexpr int threadCount = 4;
    constexpr int perThread = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                channel_->info("thread {} line {}", t, i);
                // At i = 0, 50, 100 and 150 each thread also asks for the file list and the
                // current logger, so reads run against writes and rolling.
                if (i % 50 == 0) {
                    (void)logger->logFilePaths();
                    (void)Logger::fileLogger();
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const std::string content = Logger::logFilesContent(100'000'000);
    std::set<std::string> seen;
    // The pattern needs the separator before the text and a newline right after the number, so a
    // line torn or mixed with another does not match and the total falls short of 4 * 200 = 800.
    const std::regex line(" - (thread \\d+ line \\d+)\n");
    for (auto it = std::sregex_iterator(content.begin(), content.end(), line); it != std::sregex_iterator(); ++it) {
        EXPECT_TRUE(seen.insert((*it)[1].str()).second) << (*it)[1].str();
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(threadCount * perThread));
    EXPECT_GT(logger->logFilePaths().size(), 1U);
}

// Uses no fixture, because the fixture's root override would hide the environment variable under
// test.
TEST(LoggerRoot, FollowsXdgStateHomeAtEachCall)
{
    const char* savedState = std::getenv("XDG_STATE_HOME");
    // Copied into a string at once, since the setenv calls below may invalidate the pointer from
    // getenv.
    const std::optional<std::string> saved = savedState ? std::optional<std::string>(savedState) : std::nullopt;
    const char* home = std::getenv("HOME");

    ::setenv("XDG_STATE_HOME", "/tmp/state-a", 1);
    EXPECT_EQ(Logger::logRoot(), fs::path("/tmp/state-a/korvana"));
    ::setenv("XDG_STATE_HOME", "relative/state", 1); // not absolute: ignored
    // The fallback path is built from HOME, so it is checked only where HOME is an absolute path.
    if (home != nullptr && home[0] == '/') {
        EXPECT_EQ(Logger::logRoot(), fs::path(home) / ".local/state/korvana");
    }
    Logger::setLogRootForTesting(fs::path("/tmp/elsewhere"));
    // The override wins over the environment and is used as given, with no folder appended.
    EXPECT_EQ(Logger::logRoot(), fs::path("/tmp/elsewhere"));
    Logger::setLogRootForTesting(std::nullopt);

    // A variable that was unset before is removed again, not left empty.
    if (saved) {
        ::setenv("XDG_STATE_HOME", saved->c_str(), 1);
    } else {
        ::unsetenv("XDG_STATE_HOME");
    }
}

TEST_F(FileLoggerTest, ErrorsReachTheDiskAtOnceAndEverythingAtExit)
{
    const auto logger = add("group", configuration(0, 0, 0));
    ASSERT_TRUE(logger);
    channel_->error("an error is flushed");
    // No flush comes before the read: an error has to be on disk by the time the call returns.
    EXPECT_NE(readFile(logger->currentLogFilePath()).find("an error is flushed"), std::string::npos);

    // A child process logs without flushing and exits normally.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Called directly, since the fixture's cleanup never runs in the child. The child also
        // inherits the parent's logger, so a group of its own keeps its file apart.
        const auto childLogger = Logger::addFileLogger("child-group", configuration(0, 0, 0), nullptr);
        channel_->info("written before exit");
        // std::exit runs the exit handlers and static destructors, which are what has to write the
        // buffered line; _exit would skip them. It does not unwind the stack, so the child does
        // not destroy the fixture and its temporary folder, which the parent still needs.
        std::exit(childLogger ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Ending by a signal would bypass the exit handlers, so a normal exit is required first.
    ASSERT_TRUE(WIFEXITED(status));
    const fs::path childFolder = root() / "child-group" / "com.korvana.test";
    std::string written;
    // The file's name holds a time known to the child alone, so the parent reads whatever lies in
    // the folder.
    for (const auto& entry : fs::directory_iterator(childFolder)) {
        written += readFile(entry.path());
    }
    EXPECT_NE(written.find("written before exit"), std::string::npos) << written;
}

namespace {

/// "2026-12-14 05:13:05.123 +0000" of a UTC time, written without the logger.
std::string utcStamp(std::chrono::system_clock::time_point time)
{
    using namespace std::chrono;
    // floor rounds towards the past, so the rest is between 0 and 999 milliseconds even for a time
    // before 1970.
    const auto whole = floor<seconds>(time);
    const std::time_t clock = system_clock::to_time_t(whole);
    std::tm utc{};
    gmtime_r(&clock, &utc);
    char text[96];
    // Finer digits are cut off, not rounded: 123456 microseconds become 123.
    const auto millis = static_cast<int>(duration_cast<milliseconds>(time - whole).count());
    // tm_year counts from 1900 and tm_mon from 0, so 126 and 11 give 2026-12.
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d +0000", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
    return text;
}

} // namespace

TEST_F(FileLoggerTest, EverySinkWritesTheSameBytesForEachLine)
{
    // The fixed zone makes the logger's local time match utcStamp, which always writes +0000.
    const korvana::platform::testing::ScopedTimeZone zone("UTC0");
    const auto logger = add("group.sinks", configuration(0, 0, 0));
    ASSERT_TRUE(logger);
    const auto other = Logger::channel("Other [sinks]", 3);
    std::mutex mutex;
    std::vector<std::chrono::system_clock::time_point> times;
    std::string callbackText;
    // Collects the time of each record along with its line, because the expected text can only be
    // built from the exact times the logger used.
    const auto handle = Logger::addSink([&](const LogRecord& record, std::string_view line) {
        if (record.channel != channel_->name() && record.channel != other->name()) {
            return;
        }
        std::lock_guard lock(mutex);
        times.push_back(record.time);
        // The line arrives without its newline; one is added to match the file and the console.
        callbackText.append(line).push_back('\n');
    });

    TemporaryFolder consoleFolder;
    const auto consolePath = consoleFolder.path() / "stderr.txt";
    // Held by pointer so that the redirect can be ended before the file is read, while the test
    // goes on.
    auto redirected = std::make_unique<korvana::platform::testing::StandardErrorToFile>(consolePath);
    Logger::setConsoleLoggingEnabled(true);

    // A line of 100000 characters has to reach every sink whole.
    const std::string longMessage(100000, 'L');
    struct Case {
        LogChannel* channel;
        LogLevel level;
        std::string message;
        std::string_view tail; // after the time stamp
    };
    // LINE and FN are placeholders, filled in below. An empty tail marks either the debug line
    // that verbosity 3 stops or the long message, whose tail is built separately.
    const std::vector<Case> table{
        {channel_.get(), LogLevel::error, "an error", " [File tests] ERROR LogFileLogger_test.cpp:LINE FN - an error"},
        {channel_.get(), LogLevel::warning, "a {brace} {}", " [File tests] WARNING LogFileLogger_test.cpp:LINE FN - a {brace} {}"},
        {channel_.get(), LogLevel::info, "two\nlines", " [File tests] INFO LogFileLogger_test.cpp:LINE FN - two\nlines"},
        {channel_.get(), LogLevel::debug, "Größe ✓ 😀", " [File tests] DEBUG LogFileLogger_test.cpp:LINE FN - Größe ✓ 😀"},
        {other.get(), LogLevel::info, "other channel", " [Other [sinks]] INFO LogFileLogger_test.cpp:LINE FN - other channel"},
        {other.get(), LogLevel::debug, "not written", ""},
        {channel_.get(), LogLevel::info, longMessage, ""},
    };
    // The call stands two lines below, inside the loop, so all table entries share this line
    // number. Adding a line in between breaks the expected text.
    const std::uint32_t callLine = __LINE__ + 2;
    for (const auto& entry : table) {
        entry.channel->log(entry.level, entry.message);
    }
    const std::uint32_t formattedLine = __LINE__ + 1;
    channel_->error("{} of {}", 2, "formatted");
    Logger::flush();
    Logger::setConsoleLoggingEnabled(false);
    redirected.reset();

    // The class name that the TEST_F macro builds from fixture and test name, followed by the
    // method that holds the test's code.
    const std::string function = "FileLoggerTest_EverySinkWritesTheSameBytesForEachLine_Test::TestBody()";
    std::vector<std::string> tails;
    for (const auto& entry : table) {
        if (entry.message == longMessage) {
            tails.push_back(" [File tests] INFO LogFileLogger_test.cpp:LINE FN - " + longMessage);
        } else if (!entry.tail.empty()) {
            tails.emplace_back(entry.tail);
        }
    }
    tails.emplace_back(" [File tests] ERROR LogFileLogger_test.cpp:FORMATTED FN - 2 of formatted");
    // Six of the seven table entries are written, plus the formatted call: seven. The loop below
    // uses one index for both vectors, so a difference has to stop the test here.
    ASSERT_EQ(times.size(), tails.size());
    std::string expected;
    for (std::size_t i = 0; i < tails.size(); ++i) {
        std::string tail = tails[i];
        // The first match is the placeholder, because it comes before the message text. LINE is 4
        // characters long and FORMATTED 9, and that length then also selects the line number to
        // insert.
        const auto place = tail.find("LINE") != std::string::npos ? tail.find("LINE") : tail.find("FORMATTED");
        const std::size_t placeLength = tail.compare(place, 4, "LINE") == 0 ? 4 : 9;
        tail.replace(place, placeLength, std::to_string(placeLength == 4 ? callLine : formattedLine));
        tail.replace(tail.find("FN"), 2, function);
        expected += utcStamp(times[i]) + tail + "\n";
    }
    // The expected text is built without the logger's formatter, so a mistake common to all three
    // outputs would show up as well.
    EXPECT_EQ(callbackText, expected);
    EXPECT_EQ(readFile(logger->currentLogFilePath()), expected);
    EXPECT_EQ(readFile(consolePath), expected);
}
