/*
 * Starts child processes through posix_spawn and collects their wait status. Both ways of
 * launching share one spawn step, whose pid must then be waited for: either by a detached thread
 * that drops the status, or by the calling thread, which kills the child once a time-out passes.
 * Failures come back as errno values. A separate lookup tells whether a program can be found,
 * without starting it.
 */
#include <KorvanaPlatform/ProcessLauncher.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <thread>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace korvana::platform::process {

std::expected<pid_t, int> spawn(const std::vector<std::string>& arguments, SpawnOptions options)
{
    if (arguments.empty() || arguments.front().empty()) {
        return std::unexpected(EINVAL);
    }
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const std::string& word : arguments) {
        // posix_spawn wants non-const pointers but does not write through them; they borrow from
        // `arguments`, which outlives the call.
        argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    if (options.standardOutput >= 0 && options.standardOutput != STDOUT_FILENO) {
        posix_spawn_file_actions_adddup2(&actions, options.standardOutput, STDOUT_FILENO);
    }
    // File actions run in the order added, so this must follow the dup2: with descriptor 7, 7 is
    // copied to 1 first and then closed with the rest.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t noSignals;
    sigemptyset(&noSignals);
    sigset_t defaultSignals;
    // Blocked and ignored signals would otherwise be inherited through exec.
    sigfillset(&defaultSignals);
    posix_spawnattr_setsigmask(&attributes, &noSignals);
    posix_spawnattr_setsigdefault(&attributes, &defaultSignals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);

    pid_t pid = -1;
    const int result = options.searchPath
                           ? posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ)
                           : posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0) {
        return std::unexpected(result);
    }
    return pid;
}

std::expected<void, int> launchDetached(const std::vector<std::string>& arguments, SpawnOptions options)
{
    const auto pid = spawn(arguments, options);
    if (!pid) {
        return std::unexpected(pid.error());
    }
    reapWhenEnded(*pid);
    return {};
}

// The pid must be a child of this process that nobody else waits for; one thread stays blocked
// until it ends.
void reapWhenEnded(pid_t pid)
{
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) == -1 && errno == EINTR) {
        }
    }).detach();
}

// The value is the raw wait status, not the exit code: on Linux, exit code 3 arrives as 768, to be
// read with WEXITSTATUS.
std::expected<int, int> run(const std::vector<std::string>& arguments, std::chrono::milliseconds timeout,
                            SpawnOptions options)
{
    const auto pid = spawn(arguments, options);
    if (!pid) {
        return std::unexpected(pid.error());
    }
    // A process descriptor becomes readable when the child ends: wait on it
    // with the time-out instead of polling.
    const int descriptor = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
    bool ended = true;
    if (descriptor >= 0) {
        pollfd entry{descriptor, POLLIN, 0};
        int ready = 0;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        do {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // Recomputed after each interruption, so signals do not extend the time-out; clamped
            // because a negative value makes poll wait forever.
            ready = ::poll(&entry, 1, static_cast<int>(std::max<long long>(0, left.count())));
        } while (ready < 0 && errno == EINTR);
        ::close(descriptor);
        ended = ready > 0;
    }
    if (!ended) {
        ::kill(*pid, SIGKILL);
    }
    // A killed child is waited for too, or it would remain a zombie.
    int status = 0;
    while (::waitpid(*pid, &status, 0) == -1 && errno == EINTR) {
    }
    if (!ended) {
        return std::unexpected(ETIMEDOUT);
    }
    return status;
}

bool isExecutableFound(const std::string& program)
{
    if (program.empty()) {
        return false;
    }
    if (program.find('/') != std::string::npos) {
        return ::access(program.c_str(), X_OK) == 0;
    }
    const char* path = std::getenv("PATH");
    // Only an unset PATH takes this default; a set but empty one yields a single empty folder.
    std::string_view folders = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        const std::size_t colon = folders.find(':');
        const std::string_view folder = folders.substr(0, colon);
        // An empty folder means the current directory: "/usr/bin::/bin" also tries "./" plus the
        // program.
        const std::string candidate = std::string(folder.empty() ? "." : folder) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return true;
        }
        if (colon == std::string_view::npos) {
            return false;
        }
        folders.remove_prefix(colon + 1);
    }
}

} // namespace korvana::platform::process
