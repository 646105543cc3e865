#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvana::app {

/// Runs a command-line tool and hands back what it wrote to its standard
/// output. The tool starts from an argument vector (never through a shell)
/// with its standard output on a pipe of its own; standard input and error
/// stay ours. Keeps no state: calls from different threads do not interact.
/// Both operations block the calling thread, and every child is reaped.
class ProcessLauncher {
public:
    /// At most this many bytes of output are kept; a tool that writes more is
    /// read to its end all the same, and its output counts as none.
    static constexpr std::size_t maximumOutputSize = 16U * 1024U * 1024U;

    /// The tool's output once it has closed its standard output, decoded as
    /// UTF-8: the empty text when it wrote nothing, none when the bytes are
    /// not UTF-8 (or too many) or the tool could not be started. Does not
    /// wait for the tool to exit (a thread of ours reaps it).
    std::optional<std::string> launch(const std::string& path,
                                      const std::optional<std::vector<std::string>>& arguments) const;

    /// The same, then waits for the tool to exit: the output with the tool's
    /// termination status (its exit code, or the number of the signal that
    /// ended it; -1 when it could not be started).
    std::pair<std::optional<std::string>, std::int32_t>
    launchAndWait(const std::string& path, const std::optional<std::vector<std::string>>& arguments) const;
};

} // namespace korvana::app
