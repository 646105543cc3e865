/*
 * Starts the emulator as a separate process and checks it from outside, as a user of the program
 * would meet it. The child's standard output comes back through a pipe, and the two lines it
 * prints there supply the port and the token for one authorized request. SIGTERM then has to end
 * the child with exit code 0.
 */
#include "support/TestHttpClient.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

extern char** environ;

namespace korvana::emulator::testing {
namespace {

// The emulator program is built beside this test program; the environment
// variable KORVANA_EMULATOR_PROGRAM names another one. Found at run time, so
// the test's compile line holds no path of the checkout.
std::string emulatorProgramPath() {
    // A variable that is set but empty counts as not set.
    if (const char* chosen = std::getenv("KORVANA_EMULATOR_PROGRAM"); chosen != nullptr && *chosen != '\0') {
        return chosen;
    }
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "korvana-emulator").string();
}

// Reads the child's output until `done` holds or the deadline passes.
std::string readUntil(int fd, const std::function<bool(const std::string&)>& done) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done(out) && std::chrono::steady_clock::now() < deadline) {
        pollfd descriptor{fd, POLLIN, 0};
        // A timeout gives 0 and an interrupted wait gives -1; both return to the loop condition,
        // so a silent child cannot hold the test much past the deadline.
        if (::poll(&descriptor, 1, 500) <= 0) continue;
        char buffer[512];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        // Zero means the child has closed its output, for instance by exiting early; the caller
        // then gets what was printed so far.
        if (got <= 0) break;
        out.append(buffer, static_cast<std::size_t>(got));
    }
    return out;
}

TEST(EmulatorProgram, PrintsTheChosenPortAndSeededTokenAndStopsOnSigterm) {
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    const std::string program = emulatorProgramPath();
    std::vector<std::string> args = {program, "--port", "0", "--http", "--seed-user", "alice"};
    std::vector<char*> argv;
    // The pointers lead into the strings of `args`, so that vector must stay unchanged until the
    // spawn is done.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
    // The parent's write end is closed as well: while it stays open, a read would not report end
    // of file after the child is gone.
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);

    // The closing newline keeps a token that has only partly arrived from matching.
    const std::regex pattern(R"(listening on http://127\.0\.0\.1:(\d+)\nuser alice id (\S+) token (\S+)\n)");
    std::smatch match;
    const std::string output = readUntil(pipeFds[0], [&](const std::string& text) {
        return std::regex_search(text, match, pattern);
    });
    ::close(pipeFds[0]);
    // Matching again is necessary: the match made in the lambda points into the string inside
    // `readUntil`, while this one points into `output`, which lives to the end of the test.
    ASSERT_TRUE(std::regex_search(output, match, pattern)) << output;
    const int port = std::stoi(match[1]);
    EXPECT_GT(port, 0);

    TestHttpClient client(static_cast<std::uint16_t>(port));
    const auto response = client.send("GET", "/2.1/dir?path=%2F", {}, {{"Authorization", bearer(match[3])}});
    EXPECT_EQ(response.status, 200) << response.body;

    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child killed by the signal's default action would fail here, so the program has to handle
    // SIGTERM and return normally.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
} // namespace korvana::emulator::testing
