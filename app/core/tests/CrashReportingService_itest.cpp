// Crash reports: a child process of this program arms the handler and dies of
// a signal; the report it leaves (only with consent) is completed with the
// log attachment at the next start, capped at the newest 1500000 bytes.

#include <KorvanaAppCore/CrashReportingService.h>

#include <KorvanaPlatform/FileLogger.h>
#include <KorvanaPlatform/Logger.h>

#include <support/TemporaryFolder.h>

#include "support/ChildArguments.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves the declaration of environ to the program; runCrashingChild reads it to build the
// child's environment.
extern char** environ; // NOLINT(readability-redundant-declaration)

namespace korvana::app {
namespace {

namespace fs = std::filesystem;

// Carries the order from runCrashingChild to the child as consent, a colon and the signal number:
// with consent and SIGABRT, which is 6 on Linux, the value is "1:6".
constexpr const char* crashChildVariable = "KORVANA_CRASH_CHILD";

/// Runs this program's crashing child with the state folder `stateHome`;
/// answers how it ended (the waitpid status).
int runCrashingChild(const fs::path& stateHome, bool consent, int signalNumber)
{
    // The child inherits the environment without the GTEST_ variables, whose filter or output
    // settings would override or disturb its own run. The state folder and the sanitizer options
    // are dropped because new values follow below, and a name given twice would leave it open
    // which value counts.
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string variable(*entry);
        if (!variable.starts_with("GTEST_") && !variable.starts_with("XDG_STATE_HOME=") &&
            !variable.starts_with("ASAN_OPTIONS=") && !variable.starts_with("TSAN_OPTIONS=")) {
            environment.push_back(variable);
        }
    }
    environment.push_back("XDG_STATE_HOME=" + stateHome.string());
    environment.push_back(std::string(crashChildVariable) + "=" + (consent ? "1:" : "0:") +
                          std::to_string(signalNumber));
    // The sanitizer's own report of the signal is not what is tested here.
    for (const char* sanitizer : {"ASAN_OPTIONS=", "TSAN_OPTIONS="}) {
        // With its handlers off, the sanitizer leaves these signals to the handler under test;
        // otherwise it could end the process with an exit code, and WIFSIGNALED would be false.
        environment.push_back(std::string(sanitizer) +
                              "handle_segv=0:handle_abort=0:handle_sigbus=0:handle_sigfpe=0:"
                              "handle_sigill=0:allow_user_segv_handler=1");
    }
    // The link /proc/self/exe finds the running binary whatever the working folder is. Both flags
    // are needed: the filter picks the one test, and the second lets it run despite its DISABLED_
    // prefix.
    std::vector<std::string> arguments{fs::read_symlink("/proc/self/exe").string(),
                                       "--gtest_filter=DISABLED_CrashingChild.Run", "--gtest_also_run_disabled_tests"};
    // posix_spawn expects both arrays to end with a null pointer. The two vectors must stay
    // unchanged until it has returned, as the arrays may point into their strings.
    auto argv = korvana::app::testing::nullTerminatedPointers(arguments);
    auto envp = korvana::app::testing::nullTerminatedPointers(environment);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's output goes to a file so that the test can show it when the child did not die as
    // planned. File actions run in the order they were added, so the open must come before stderr
    // is made a copy of stdout.
    const auto output = stateHome / "child.out";
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself. The -1 answered here does not count as a death
    // by signal, so the caller's WIFSIGNALED check fails too.
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start the child";
        return -1;
    }
    // Starting at 0 makes a failed waitpid look like a normal exit, which the tests reject.
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

// Lists a folder in sorted order, since a directory iterator promises none and the tests compare
// whole lists. A missing folder gives an empty list: the error code overload then yields the end
// iterator instead of throwing. The case without consent may rely on this.
std::vector<fs::path> filesIn(const fs::path& folder)
{
    std::vector<fs::path> files;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        files.push_back(entry.path());
    }
    std::ranges::sort(files);
    return files;
}

TEST(DISABLED_CrashingChild, Run)
{
    const char* settings = std::getenv(crashChildVariable);
    // Someone may run the disabled tests by hand; without the variable the test skips instead of
    // killing the whole program.
    if (settings == nullptr) {
        GTEST_SKIP() << "runs only as the child of the crash report tests";
    }
    const std::string text(settings);
    // The handler must be armed before the signal is raised. From "1:11" the start gives consent
    // and the text from position 2 gives signal 11.
    CrashReportingService::start("", text.starts_with("1:"), true);
    std::raise(std::stoi(text.substr(2)));
}

TEST(CrashReportingService, AChildDyingOfASignalLeavesAReportOnlyWithConsent)
{
    // Two signals with and without consent make four children, each with a fresh state folder, so
    // a report of one cannot be counted for another.
    for (const int signalNumber : {SIGABRT, SIGSEGV}) {
        for (const bool consent : {true, false}) {
            SCOPED_TRACE(std::to_string(signalNumber) + (consent ? " with consent" : " without consent"));
            platform::testing::TemporaryFolder state;
            const int status = runCrashingChild(state.path(), consent, signalNumber);
            ASSERT_TRUE(WIFSIGNALED(status)) << platform::testing::readFile(state.path() / "child.out");
            // The handler has to let the process die of the original signal, so that a parent or
            // the system still sees the true cause.
            EXPECT_EQ(WTERMSIG(status), signalNumber);

            const auto reports = filesIn(state.path() / "korvana" / "crashes");
            if (!consent) {
                EXPECT_TRUE(reports.empty());
                continue;
            }
            ASSERT_EQ(reports.size(), 1U);
            struct stat status_ {};
            ASSERT_EQ(::stat(reports[0].c_str(), &status_), 0);
            EXPECT_EQ(status_.st_mode & 0777, 0600U);
            const auto report = platform::testing::readFile(reports[0]);
            // The parenthesis after the number makes the comparison cover the whole number, not
            // just its first digits.
            EXPECT_TRUE(report.starts_with("Korvana crash report\nsignal: " + std::to_string(signalNumber) + " ("))
                << report;
            EXPECT_NE(report.find("\nversion: "), std::string::npos);
            EXPECT_NE(report.find("\nbacktrace:\n"), std::string::npos);
        }
    }
}

TEST(CrashReportingService, TheNextStartAddsTheNewestLogOnceAndClearsWhatIsNoReport)
{
    platform::testing::TemporaryFolder state;
    // The log root is shared by the whole process, so the test sets it back to nullopt once it is
    // done with the logger.
    platform::Logger::setLogRootForTesting(state.path());
    const auto crashes = state.path() / "crashes";
    fs::create_directories(crashes);
    // Four files for four outcomes: the real report stays and gets an attachment, the empty and
    // the corrupt one are deleted, and notes.txt, which is not named like a report, is left alone.
    platform::testing::writeFile(crashes / "crash-20260101-000000-1.txt", "Korvana crash report\nsignal: 6 (SIGABRT)\n");
    platform::testing::writeFile(crashes / "crash-20260101-000000-2.txt", "");          // ended normally
    platform::testing::writeFile(crashes / "crash-20260101-000000-3.txt", "\x01garbage"); // corrupt
    platform::testing::writeFile(crashes / "notes.txt", "not ours");

    // Without any log the attachment says so.
    const CrashReportingServiceDelegate delegate(true);
    // The same delegate is used again after the log exists, so attachments() has to look for the
    // log at the time of the call.
    EXPECT_EQ(delegate.attachments(), (std::vector<CrashReportAttachment>{{"PZRLogger.log", "No Log found"}}));
    EXPECT_TRUE(CrashReportingServiceDelegate(false).attachments().empty());

    // More log than a report carries: the newest 1500000 bytes go.
    const auto logger = platform::Logger::addFileLogger("crash-test", {.folderName = "logs"}, nullptr);
    ASSERT_NE(logger, nullptr);
    const std::string line(999, 'x');
    // 1700 lines of at least 1000 bytes make over 1700000 bytes, so the oldest part must be cut to
    // stay within 1500000.
    for (int index = 0; index < 1700; ++index) {
        platform::Logger::channel("CrashTest", 4)->info(line + std::to_string(index));
    }
    // The answer counts completed reports, not files looked at: one of the four. The logger is
    // still registered, so the log is read while in use.
    ASSERT_EQ(CrashReportingService::completePendingReports(crashes, delegate), 1U);
    EXPECT_EQ(CrashReportingService::completePendingReports(crashes, delegate), 0U); // once
    platform::Logger::removeFileLogger(logger);
    platform::Logger::setLogRootForTesting(std::nullopt);

    EXPECT_EQ(filesIn(crashes), (std::vector<fs::path>{crashes / "crash-20260101-000000-1.txt",
                                                       crashes / "crash-20260101-000000-1.txt.PZRLogger.log",
                                                       crashes / "notes.txt"}));
    const auto attachment = platform::testing::readFile(crashes / "crash-20260101-000000-1.txt.PZRLogger.log");
    EXPECT_LE(attachment.size(), CrashReportingServiceDelegate::maximumLogSize);
    // The slack of 2000 bytes is more than one line of roughly 1000, so an attachment that drops a
    // partial line at the cut still passes, while one that loses much more does not.
    EXPECT_GT(attachment.size(), CrashReportingServiceDelegate::maximumLogSize - 2000);
    // The last line must be there and the first must be gone, which proves that the cut takes the
    // start of the log and not its end.
    EXPECT_NE(attachment.find(line + "1699"), std::string::npos);
    EXPECT_EQ(attachment.find(line + "0\n"), std::string::npos);
    struct stat status {};
    ASSERT_EQ(::stat((crashes / "crash-20260101-000000-1.txt.PZRLogger.log").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600U);
}

} // namespace
} // namespace korvana::app
