// Running real tools (the shell, echo, head) through the process launcher.

#include <KorvanaAppCore/ProcessLauncher.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace korvana::app {
namespace {

// Runs every case twice, through launchAndWait and through launch, which must hand back the same
// output without the status.
TEST(ProcessLauncher, HandsBackTheToolsOutputAndTerminationStatus)
{
    const ProcessLauncher launcher;
    struct Case {
        const char* what;
        std::string path;
        std::optional<std::vector<std::string>> arguments;
        // No value means the output could not be delivered as text, which differs from a tool that
        // wrote nothing and yields "".
        std::optional<std::string> output;
        std::int32_t status;
    };
    // One byte over the limit. The expected status 0 shows that head could write everything: the
    // output is dropped, but the pipe is read to its end.
    const std::string bigOutput = "head -c " + std::to_string(ProcessLauncher::maximumOutputSize + 1) + " /dev/zero";
    // The status is the exit code, or the bare signal number for a killed tool, so kill -9 gives 9
    // and keeps the "x" written before. Only a failed start gives -1. The byte \377 never occurs
    // in UTF-8, so that output is dropped although the tool succeeded.
    const Case cases[] = {
        {"output and exit code", "/bin/sh", std::vector<std::string>{"-c", "printf '12\\t/a\\n'; exit 3"}, "12\t/a\n", 3},
        {"arguments are words, not shell text", "/bin/echo", std::vector<std::string>{"$HOME;", "-- x"}, "$HOME; -- x\n", 0},
        {"no arguments at all", "/bin/true", std::nullopt, "", 0},
        {"no output is the empty text", "/bin/sh", std::vector<std::string>{"-c", "exit 0"}, "", 0},
        {"output that is not UTF-8", "/bin/sh", std::vector<std::string>{"-c", "printf '\\377'"}, std::nullopt, 0},
        {"too much output is read to its end", "/bin/sh", std::vector<std::string>{"-c", bigOutput}, std::nullopt, 0},
        {"ended by a signal", "/bin/sh", std::vector<std::string>{"-c", "echo x; kill -9 $$"}, "x\n", 9},
        {"a tool that cannot start", "/nonexistent/tool", std::nullopt, std::nullopt, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto [output, status] = launcher.launchAndWait(c.path, c.arguments);
        EXPECT_EQ(output, c.output);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(launcher.launch(c.path, c.arguments), c.output);
    }
}

} // namespace
} // namespace korvana::app
