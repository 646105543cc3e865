#pragma once

#include <KorvanaPlatform/LogLevel.h>

#include <fmt/format.h>

#include <atomic>
#include <concepts>
#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace spdlog {
class logger;
}

namespace korvana::platform {

class Logger;

/// A compile-time checked fmt format string together with the place it was
/// written. It lets the formatting overloads of `LogChannel` record the call
/// site although they end in a parameter pack: the format string converts to it
/// implicitly and the defaulted `std::source_location` is taken at the caller.
template <typename... Args>
struct FormatWithLocation {
    template <typename Text>
        requires std::convertible_to<const Text&, std::string_view>
    consteval FormatWithLocation(const Text& text, // NOLINT(google-explicit-constructor)
                                 std::source_location location = std::source_location::current())
        : format(text)
        , where(location)
    {
    }

    fmt::format_string<Args...> format;
    std::source_location where;
};

/// A named log channel. Channels are made by `Logger::channel` and live until
/// the process ends. Every call records the file, function and line of its call
/// site; a message is passed through `scrubSecrets` before any sink sees it.
///
/// A call whose level the channel's verbosity (see `LogVerbosity`) does not let
/// through costs one atomic load. The formatting overloads
/// (`channel.info("{} files", count)`) format only when the level is enabled;
/// the plain overloads take a ready message.
///
/// All members may be called from any thread.
class LogChannel {
public:
    LogChannel(const LogChannel&) = delete;
    LogChannel& operator=(const LogChannel&) = delete;
    ~LogChannel();

    const std::string& name() const noexcept { return name_; }

    std::uint8_t verbosity() const noexcept { return verbosity_.load(std::memory_order_relaxed); }
    void setVerbosity(std::uint8_t verbosity) noexcept { verbosity_.store(verbosity, std::memory_order_relaxed); }

    bool isEnabled(LogLevel level) const noexcept { return LogVerbosity::allows(verbosity(), level); }

    /// Whether the channel masks e-mail addresses too (`maskEmailAddresses`):
    /// for channels that write the server's records of people.
    bool masksEmailAddresses() const noexcept { return masksEmailAddresses_.load(std::memory_order_relaxed); }
    void setMasksEmailAddresses(bool masks) noexcept { masksEmailAddresses_.store(masks, std::memory_order_relaxed); }

    /// Writes `message` at `level` when the channel lets that level through.
    void log(LogLevel level, std::string_view message,
             std::source_location where = std::source_location::current());

    void debug(std::string_view message, std::source_location where = std::source_location::current())
    {
        logIfEnabled(LogLevel::debug, message, where);
    }
    void info(std::string_view message, std::source_location where = std::source_location::current())
    {
        logIfEnabled(LogLevel::info, message, where);
    }
    void warning(std::string_view message, std::source_location where = std::source_location::current())
    {
        logIfEnabled(LogLevel::warning, message, where);
    }
    void error(std::string_view message, std::source_location where = std::source_location::current())
    {
        logIfEnabled(LogLevel::error, message, where);
    }

    template <typename... Args>
    void debug(FormatWithLocation<std::type_identity_t<Args>...> format, Args&&... args)
    {
        logFormatted(LogLevel::debug, format, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void info(FormatWithLocation<std::type_identity_t<Args>...> format, Args&&... args)
    {
        logFormatted(LogLevel::info, format, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void warning(FormatWithLocation<std::type_identity_t<Args>...> format, Args&&... args)
    {
        logFormatted(LogLevel::warning, format, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void error(FormatWithLocation<std::type_identity_t<Args>...> format, Args&&... args)
    {
        logFormatted(LogLevel::error, format, std::forward<Args>(args)...);
    }

private:
    friend class Logger;
    LogChannel(std::string name, std::uint8_t verbosity, std::shared_ptr<spdlog::logger> logger);

    void logIfEnabled(LogLevel level, std::string_view message, const std::source_location& where)
    {
        if (isEnabled(level)) {
            write(level, message, where);
        }
    }

    template <typename... Args>
    void logFormatted(LogLevel level, const FormatWithLocation<std::type_identity_t<Args>...>& format,
                      Args&&... args)
    {
        if (isEnabled(level)) {
            write(level, fmt::format(format.format, std::forward<Args>(args)...), format.where);
        }
    }

    void write(LogLevel level, std::string_view message, const std::source_location& where);

    const std::string name_;
    std::atomic<std::uint8_t> verbosity_;
    std::atomic<bool> masksEmailAddresses_{false};
    const std::shared_ptr<spdlog::logger> logger_;
};

} // namespace korvana::platform
