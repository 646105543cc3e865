/*
 * Runs a tool, collects its standard output through a pipe and returns the text. Both launch
 * methods share startAndRead, which blocks until the pipe reaches its end; launch then hands the
 * child over for reaping, while launchAndWait waits for it and also returns how it ended.
 */
#include <KorvanaAppCore/ProcessLauncher.h>

#include <KorvanaAppCore/InputChecks.h>

#include <KorvanaPlatform/ProcessLauncher.h>

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace korvana::app {

namespace {

struct StartedTool {
    // Stays -1 when no child was started; callers test for a positive value before they reap or
    // wait.
    pid_t pid = -1;
    std::optional<std::string> output;
};

/// Starts the tool with its standard output on a new pipe and reads the pipe
/// to its end; no child when the tool cannot be started.
StartedTool startAndRead(const std::string& path, const std::optional<std::vector<std::string>>& arguments)
{
    StartedTool started;
    std::array<int, 2> pipe{-1, -1};
    if (::pipe2(pipe.data(), O_CLOEXEC) != 0) {
        return started;
    }
    std::vector<std::string> argv{path};
    if (arguments) {
        argv.insert(argv.end(), arguments->begin(), arguments->end());
    }
    // The parent closes its copy of the write end right after the spawn, because read reports the
    // end of the pipe only once no process holds that end open.
    const auto pid = platform::process::spawn(argv, {.searchPath = false, .standardOutput = pipe[1]});
    ::close(pipe[1]);
    if (!pid) {
        ::close(pipe[0]);
        return started;
    }
    started.pid = *pid;
    std::string bytes;
    bool tooLong = false;
    std::array<char, 65536> buffer{};
    while (true) {
        const ssize_t count = ::read(pipe[0], buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            break;
        }
        if (bytes.size() + static_cast<std::size_t>(count) > ProcessLauncher::maximumOutputSize) {
            tooLong = true; // keep draining, so the tool is never stuck on a full pipe
            continue;
        }
        bytes.append(buffer.data(), static_cast<std::size_t>(count));
    }
    ::close(pipe[0]);
    // Output is all or nothing: text over the limit or not valid UTF-8 leaves output empty, while
    // pid still names the child.
    if (!tooLong && isValidUtf8(bytes)) {
        started.output = std::move(bytes);
    }
    return started;
}

} // namespace

std::optional<std::string> ProcessLauncher::launch(const std::string& path,
                                                   const std::optional<std::vector<std::string>>& arguments) const
{
    auto started = startAndRead(path, arguments);
    if (started.pid > 0) {
        platform::process::reapWhenEnded(started.pid);
    }
    return std::move(started.output);
}

std::pair<std::optional<std::string>, std::int32_t>
ProcessLauncher::launchAndWait(const std::string& path, const std::optional<std::vector<std::string>>& arguments) const
{
    // Reading comes before waiting: a tool blocked on a full pipe would never end.
    auto started = startAndRead(path, arguments);
    if (started.pid <= 0) {
        return {std::nullopt, -1};
    }
    int status = 0;
    while (::waitpid(started.pid, &status, 0) == -1 && errno == EINTR) {
    }
    // A tool that exits with 3 gives 3 and one killed by signal 9 gives 9, so the number alone
    // does not tell an exit from a signal.
    const std::int32_t termination = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? WTERMSIG(status) : -1;
    return {std::move(started.output), termination};
}

} // namespace korvana::app
