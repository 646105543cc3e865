#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include <sys/types.h>

namespace korvana::platform {

/// Starting other programs: always from an argument vector, never through a
/// shell. The child starts with a clean signal state, in a session of its own
/// (closing our terminal does not end it) and with none of our descriptors
/// beyond standard input, output and error.
namespace process {

struct SpawnOptions {
    /// Look `arguments[0]` up in `PATH` when it holds no "/"; otherwise it is
    /// taken as the path of the program.
    bool searchPath = false;
    /// A descriptor that becomes the child's standard output (for example
    /// the writing end of a pipe); -1 keeps ours.
    int standardOutput = -1;
};

/// Starts the program; its process id, or the error (errno) that kept it from
/// starting. The caller reaps the child.
std::expected<pid_t, int> spawn(const std::vector<std::string>& arguments, SpawnOptions options = {});

/// Starts the program and leaves it running on its own: a thread of ours
/// reaps it when it ends, so it never lingers as a zombie.
std::expected<void, int> launchDetached(const std::vector<std::string>& arguments, SpawnOptions options = {});

/// Reaps the child `pid` when it ends, on a thread of ours, so it never
/// lingers as a zombie; returns at once.
void reapWhenEnded(pid_t pid);

/// Runs the program to its end, for at most `timeout` (then it is killed and
/// the result is ETIMEDOUT); its wait status (`waitpid`), or the error.
std::expected<int, int> run(const std::vector<std::string>& arguments, std::chrono::milliseconds timeout,
                            SpawnOptions options = {});

/// Whether an executable file of that name is found in `PATH` (or, for a name
/// holding "/", at that path).
bool isExecutableFound(const std::string& program);

} // namespace process
} // namespace korvana::platform
