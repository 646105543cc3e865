/*
 * Starts this test program again as a child process, watches it, ends it and reads its log; the
 * last functions are the ones the child itself calls. `start` builds the arguments and environment
 * and spawns the child, and from then on `running` and `kill` are the two places that reap it.
 * Both record the wait status once in `reaped_` and `status_`, from which `ending` and `log`
 * describe how the child ended. The marker links the two sides: the child puts it before its
 * lines, and the parent looks for it in the log.
 */
#include "host/ChildProcess.h"

#include <KorvanaPlatform/RunLoop.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace korvana::sync::testing {
namespace {

namespace fs = std::filesystem;

/// Variables of the parent's GoogleTest run that would keep the child's
/// entry from running (a filter, a shard) or make it write reports.
constexpr std::string_view childDroppedVariables[] = {"GTEST_FILTER=",      "GTEST_SHARD_INDEX=",
                                                      "GTEST_TOTAL_SHARDS=", "GTEST_SHARD_STATUS_FILE=",
                                                      "GTEST_OUTPUT=",       "GTEST_REPEAT="};

/// The environment of the child: this process's, less the variables above
/// and any earlier setting of `variable`, and the child's settings.
std::vector<std::string> childEnvironment(std::string_view variable, const std::string& settings)
{
    // The "=" makes the match cover a whole name: a setting of "NAME_2=" does not start with
    // "NAME=" and is kept.
    const std::string assignment = std::string(variable) + "=";
    std::vector<std::string> variables;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view each(*entry);
        bool dropped = each.starts_with(assignment);
        for (const auto prefix : childDroppedVariables) {
            dropped = dropped || each.starts_with(prefix);
        }
        if (!dropped) {
            variables.emplace_back(each);
        }
    }
    variables.push_back(assignment + settings);
    return variables;
}

// Builds the null-terminated array that posix_spawn expects. The pointers lead into `texts`, which
// must outlive the result and stay unchanged while it is used.
std::vector<char*> pointers(std::vector<std::string>& texts)
{
    std::vector<char*> result;
    result.reserve(texts.size() + 1);
    for (auto& text : texts) {
        result.push_back(text.data());
    }
    result.push_back(nullptr);
    return result;
}

std::string describeWaitStatus(int status)
{
    if (WIFSIGNALED(status)) {
        return "killed by signal " + std::to_string(WTERMSIG(status));
    }
    if (WIFEXITED(status)) {
        return "exited with status " + std::to_string(WEXITSTATUS(status));
    }
    return "ended (wait status " + std::to_string(status) + ")";
}

} // namespace

// ------------------------------------------------------------------ parent

ChildProcess::ChildProcess(int pid, fs::path logFile, std::string marker)
    : pid_(pid)
    , logFile_(std::move(logFile))
    , marker_(std::move(marker))
{
}

ChildProcess::~ChildProcess()
{
    kill();
}

std::unique_ptr<ChildProcess> ChildProcess::start(std::string_view variable, const std::string& settings,
                                                  const std::string& entryTest, fs::path logFile, std::string marker)
{
    std::error_code error;
    const auto program = fs::read_symlink("/proc/self/exe", error);
    if (error) {
        throw std::runtime_error("ChildProcess::start: cannot find this program: " + error.message());
    }
    std::vector<std::string> arguments{program.string(), "--gtest_filter=" + entryTest,
                                       "--gtest_also_run_disabled_tests"};
    // `arguments` and `environment` own the text behind `argv` and `envp`, so they have to live
    // until posix_spawn has returned.
    auto environment = childEnvironment(variable, settings);
    auto argv = pointers(arguments);
    auto envp = pointers(environment);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // File actions run in the order they were added, so standard output already is the log here.
    // Sharing that one open file gives both streams a common offset, and neither overwrites the
    // other's lines.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    // A child inherits the signal mask of the calling thread; the empty set keeps signals blocked
    // here from staying blocked there.
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, so the message is made from `spawned` and not
    // from errno.
    if (spawned != 0) {
        throw std::runtime_error("ChildProcess::start: cannot start " + program.string() + ": " +
                                 std::strerror(spawned));
    }
    // The constructor is private, which rules out std::make_unique.
    return std::unique_ptr<ChildProcess>(new ChildProcess(pid, std::move(logFile), std::move(marker)));
}

void ChildProcess::kill()
{
    // Until it is reaped, an ended child keeps its process id. As `running` has just found it
    // unreaped, the signal below cannot reach a stranger that was given the same number.
    if (!running()) {
        return;
    }
    ::kill(pid_, SIGKILL);
    int status = 0;
    pid_t reaped = 0;
    // SIGKILL takes effect at some later moment, so this blocks until the child is really gone,
    // and starts again when a signal interrupts the wait.
    do {
        reaped = ::waitpid(pid_, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    reaped_ = true;
    status_ = reaped == pid_ ? status : 0;
}

bool ChildProcess::running()
{
    // Once reaped, the process id may belong to another process, so it must not be waited for
    // again.
    if (reaped_) {
        return false;
    }
    int status = 0;
    const pid_t reaped = ::waitpid(pid_, &status, WNOHANG);
    // With WNOHANG, 0 means that the child exists and has not ended. An interrupted call tells
    // nothing, so the child counts as running until the next look.
    if (reaped == 0 || (reaped < 0 && errno == EINTR)) {
        return true;
    }
    // Ended, or (ECHILD) not a child of ours any more: nothing left to wait for.
    reaped_ = true;
    status_ = reaped == pid_ ? status : 0;
    return false;
}

std::string ChildProcess::ending()
{
    // `running` has to come first, since it is what fills `status_` when the child has ended
    // unnoticed.
    return running() ? std::string() : describeWaitStatus(status_);
}

bool ChildProcess::waitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout)
{
    // The loop also stops when the child has ended, so its own result would not tell whether the
    // predicate held. The predicate is asked before `running`: a child that meets it and then
    // exits still counts as success.
    bool held = false;
    platform::RunLoop::main().runUntil(
        [&] {
            held = predicate();
            return held || !running();
        },
        timeout);
    return held;
}

std::string ChildProcess::log()
{
    std::ifstream in(logFile_, std::ios::binary);
    std::string text(std::istreambuf_iterator<char>(in), {});
    const auto end = ending();
    // Judged only for a child that has ended, because one still running may not have reached its
    // first line. The colon matches the form that `childSays` writes.
    if (!end.empty() && text.find(marker_ + ":") == std::string::npos) {
        text += "[the child never ran its entry: does this program define its entry test?]\n";
    }
    text += "[" + marker_ + " " + std::to_string(pid_) + (end.empty() ? " is running" : " " + end) + "]\n";
    return text;
}

// ------------------------------------------------------------------- child

std::optional<std::string> childSettings(std::string_view variable)
{
    // A string_view need not end in a null character, so it is copied into a string for getenv.
    const char* text = std::getenv(std::string(variable).c_str());
    if (text == nullptr) {
        return std::nullopt;
    }
    // Ends with the thread that started it, a crashed test included; a
    // parent gone before this line is caught by `childParentGone`.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    return std::string(text);
}

bool childParentGone(long parentPid)
{
    // A process whose parent has ended is given a new one, so the parent's id no longer matches.
    return ::getppid() != static_cast<pid_t>(parentPid);
}

void childSays(std::string_view marker, const std::string& line)
{
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(marker.size()), marker.data(), line.c_str());
    std::fflush(stderr);
}

void childEnds(std::string_view marker, int status, const std::string& why)
{
    // The reason goes out first, as _Exit ends the process without running anything further.
    childSays(marker, why);
    std::_Exit(status);
}

} // namespace korvana::sync::testing
