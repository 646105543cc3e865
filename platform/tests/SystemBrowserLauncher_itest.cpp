/*
 * Starts real processes to check how SystemBrowserLauncher picks a browser command and hands it
 * the URL. The fixture writes a shell script that stands in for the browser and records its
 * arguments in a file. A test opens a URL, waits for the exit hook, then reads that file back.
 * Waiting first matters, as the file is complete only once the script has ended.
 */
#include <KorvanaPlatform/SystemBrowserLauncher.h>

#include "LogTestSupport.h"
#include "support/Countdown.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <sys/stat.h>
#include <sys/wait.h>

namespace korvana::platform::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

/// A "browser" that writes its arguments, NUL-separated, next to itself and
/// exits; the launcher's exit hook tells the test when it is done.
class SystemBrowserLauncherTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::ofstream script(browser());
        script << "#!/bin/sh\n"
                  "out=\"$(dirname \"$0\")/argv\"\n"
                  "for a in \"$0\" \"$@\"; do printf '%s\\0' \"$a\"; done > \"$out.tmp\" && mv \"$out.tmp\" \"$out\"\n";
        // Closing flushes the script and gives up the write handle; Linux refuses to execute a
        // file that is still open for writing.
        script.close();
        ::chmod(browser().c_str(), 0700);
    }

    std::string browser() const { return (folder.path() / "browser").string(); }

    SystemBrowserLauncher::Options options(std::string variable)
    {
        return {.browserVariable = std::move(variable), .exited = [this](int status) {
                    // The status is stored before arrive(), so a test released by the countdown
                    // finds it set.
                    std::lock_guard lock(mutex);
                    exitStatus = status;
                    exited.arrive();
                }};
    }

    /// The arguments the browser was started with, once it has exited.
    std::vector<std::string> recordedArguments()
    {
        EXPECT_TRUE(exited.wait());
        {
            std::lock_guard lock(mutex);
            EXPECT_TRUE(WIFEXITED(exitStatus) && WEXITSTATUS(exitStatus) == 0) << exitStatus;
        }
        std::ifstream file(folder.path() / "argv", std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        std::vector<std::string> arguments;
        std::size_t begin = 0;
        // A NUL ends each argument, so empty ones survive and spaces or newlines inside one do no
        // harm. For "a\0b\0" the loop cuts at 1 and 3 and gives a and b.
        for (std::size_t end = text.find('\0'); end != std::string::npos; end = text.find('\0', begin)) {
            arguments.push_back(text.substr(begin, end - begin));
            begin = end + 1;
        }
        return arguments;
    }

    TemporaryFolder folder;
    Countdown exited{1};
    std::mutex mutex;
    int exitStatus = -1;
};

TEST_F(SystemBrowserLauncherTest, PassesTheURLAsOneArgumentWithoutAShell)
{
    // Shell syntax in the URL must reach the browser untouched and run nothing.
    const std::string marker = (folder.path() / "ran").string();
    // The URL carries a %s of its own, which must come through as text and not be replaced again.
    const std::string url = "https://auth.test/authorize?a=$(touch " + marker + ")&b=`touch " + marker +
                            "`;touch${IFS}" + marker + " 'x' \"y\" %s|z";
    SystemBrowserLauncher launcher(options(browser() + " --new-window --url=%s"));
    ASSERT_TRUE(launcher.open(url).has_value());
    EXPECT_THAT(recordedArguments(), ElementsAre(browser(), "--new-window", "--url=" + url));
    // The marker would exist if a shell had run one of the touch commands.
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(SystemBrowserLauncherTest, TriesTheListInOrderAndAppendsTheURL)
{
    // Entries are separated by colons. The first path does not exist, the second name is not found
    // even without its surrounding spaces, and the third has no %s, so the URL becomes its last
    // argument.
    SystemBrowserLauncher launcher(options("/nonexistent/browser %s: no-such-browser-korvana :" + browser() + " -a"));
    ASSERT_TRUE(launcher.open("https://auth.test/x").has_value());
    EXPECT_THAT(recordedArguments(), ElementsAre(browser(), "-a", "https://auth.test/x"));
}

TEST_F(SystemBrowserLauncherTest, ReadsTheBrowserVariableFromTheEnvironment)
{
    std::optional<std::string> previous;
    if (const char* value = std::getenv("BROWSER")) {
        previous = value;
    }
    ::setenv("BROWSER", browser().c_str(), 1);
    // An empty optional makes the launcher read BROWSER; options("") is called only for its exit
    // hook.
    SystemBrowserLauncher launcher({.browserVariable = std::nullopt, .exited = options("").exited});
    const auto opened = launcher.open("http://127.0.0.1:8080/");
    // Restored before the assertion, which would return early on failure.
    if (previous) {
        ::setenv("BROWSER", previous->c_str(), 1);
    } else {
        ::unsetenv("BROWSER");
    }
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_THAT(recordedArguments(), ElementsAre(browser(), "http://127.0.0.1:8080/"));
}

TEST_F(SystemBrowserLauncherTest, AProgramThatCannotStartIsAnError)
{
    const std::string notExecutable = (folder.path() / "plain-file").string();
    std::ofstream(notExecutable) << "not a program\n";
    // Three ways to fail: a missing path, a name not on PATH, and a list that ends in a file
    // without execute permission.
    for (const std::string& variable : {std::string("/nonexistent/browser"), std::string("no-such-browser-korvana"),
                                        "/nonexistent/a:" + notExecutable}) {
        SystemBrowserLauncher launcher(options(variable));
        const auto opened = launcher.open("https://auth.test/x");
        ASSERT_FALSE(opened.has_value()) << variable;
        EXPECT_THAT(opened.error(), HasSubstr("no browser could be started")) << variable;
        // Takes the last entry of the list. Without a colon, rfind gives npos, and adding 1 wraps
        // to 0, so the whole variable is used.
        EXPECT_THAT(opened.error(), HasSubstr(variable.substr(variable.rfind(':') + 1))) << variable;
    }
}

} // namespace
} // namespace korvana::platform::testing
