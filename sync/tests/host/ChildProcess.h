#pragma once

// A fresh start of this test program as a child process, for tests that end
// a part of the application the hard way (SIGKILL) and then start it again on
// the same folders, as a user restarts the application after a crash.
//
// The child is `/proc/self/exe` (a fork of a process with threads could not
// run the engine's threads), started with a GoogleTest filter that runs one
// disabled entry test of the program and an environment variable that holds
// the child's settings. The entry test reads them with `childSettings` and
// returns at once when the variable is absent, so no test listing or plain
// CTest run starts it. The child's standard output and error (and the
// sanitizers' reports) go to a log file the parent shows with `log()`.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvana::sync::testing {

class ChildProcess {
public:
    /// Starts this program again, running only `entryTest` (a disabled
    /// test, "Suite.DISABLED_Name"), with `variable` set to `settings` in its
    /// environment and its output in `logFile`. `marker` is the start of the
    /// child's own log lines (see `childSays`): a log without one tells that
    /// the child never ran its entry. Throws std::runtime_error when the child
    /// cannot be started. Returns at once.
    static std::unique_ptr<ChildProcess> start(std::string_view variable, const std::string& settings,
                                               const std::string& entryTest, std::filesystem::path logFile,
                                               std::string marker);

    /// Kills the child if it still runs.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    /// Ends the child with SIGKILL and reaps it; nothing when it has ended.
    void kill();
    /// Whether the child still runs (reaps it once it has ended).
    bool running();
    /// The child's process id (gone once it was reaped).
    int pid() const { return pid_; }
    /// How the child ended ("killed by signal 9", "exited with status 1");
    /// empty while it runs.
    std::string ending();

    /// Runs this process's main loop until `predicate` holds; false when
    /// `timeout` passed first or the child ended before it held.
    bool waitUntil(const std::function<bool()>& predicate,
                   std::chrono::milliseconds timeout = std::chrono::seconds(60));

    /// The child's standard output and error so far, and how it ended.
    std::string log();
    const std::filesystem::path& logFile() const { return logFile_; }

private:
    ChildProcess(int pid, std::filesystem::path logFile, std::string marker);

    int pid_;
    std::filesystem::path logFile_;
    std::string marker_;
    /// The wait status once the child was reaped.
    bool reaped_ = false;
    int status_ = 0;
};

/// The child's side: the settings when this program was started as a child
/// under `variable`, none otherwise. A child ends with the thread of the
/// parent that started it (a crashed test included), and at once when that
/// parent (`parentPid`, which the settings carry) has gone already: call
/// `childParentGone` with it.
std::optional<std::string> childSettings(std::string_view variable);
/// Whether the process that started this child is no longer its parent.
bool childParentGone(long parentPid);
/// Writes "<marker>: <line>" to the child's log at once.
void childSays(std::string_view marker, const std::string& line);
/// Ends the child without running exit handlers: no destructor of a part
/// half torn down, no leak check.
[[noreturn]] void childEnds(std::string_view marker, int status, const std::string& why);

} // namespace korvana::sync::testing
