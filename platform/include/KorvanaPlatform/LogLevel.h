#pragma once

#include <cstdint>
#include <string_view>

namespace korvana::platform {

/// The level of one log message, from the most to the least verbose.
enum class LogLevel : std::uint8_t { debug, info, warning, error };

/// The upper-case name of a level as it appears in log lines: "DEBUG", "INFO",
/// "WARNING", "ERROR".
std::string_view toString(LogLevel level) noexcept;

/// The verbosity of a channel is a small number; each step lets one more level
/// through:
///
/// | verbosity | levels written |
/// |---|---|
/// | 0 | none |
/// | 1 | error |
/// | 2 | error, warning |
/// | 3 | error, warning, info |
/// | 4 (or more) | every level |
struct LogVerbosity {
    static constexpr std::uint8_t off = 0;
    static constexpr std::uint8_t errors = 1;
    static constexpr std::uint8_t warnings = 2;
    static constexpr std::uint8_t info = 3;
    static constexpr std::uint8_t debug = 4;

    /// The least verbosity at which messages of `level` are written.
    static constexpr std::uint8_t required(LogLevel level) noexcept
    {
        switch (level) {
        case LogLevel::debug: return debug;
        case LogLevel::info: return info;
        case LogLevel::warning: return warnings;
        case LogLevel::error: return errors;
        }
        return debug;
    }

    /// True when a channel with `verbosity` writes messages of `level`.
    static constexpr bool allows(std::uint8_t verbosity, LogLevel level) noexcept
    {
        return verbosity >= required(level);
    }
};

} // namespace korvana::platform
