#pragma once

#include "KorvanaPlatform/LogFormatter.h"
#include "KorvanaPlatform/LogRecord.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <string>

namespace korvana::platform::detail {

inline spdlog::level::level_enum toSpdlogLevel(LogLevel level) noexcept
{
    switch (level) {
    case LogLevel::debug: return spdlog::level::debug;
    case LogLevel::info: return spdlog::level::info;
    case LogLevel::warning: return spdlog::level::warn;
    case LogLevel::error: return spdlog::level::err;
    }
    return spdlog::level::info;
}

inline LogLevel fromSpdlogLevel(spdlog::level::level_enum level) noexcept
{
    switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug: return LogLevel::debug;
    case spdlog::level::info: return LogLevel::info;
    case spdlog::level::warn: return LogLevel::warning;
    default: return LogLevel::error;
    }
}

inline LogRecord makeRecord(const spdlog::details::log_msg& message) noexcept
{
    LogRecord record;
    record.time = message.time;
    record.channel = std::string_view(message.logger_name.data(), message.logger_name.size());
    record.level = fromSpdlogLevel(message.level);
    record.file = message.source.filename != nullptr ? std::string_view(message.source.filename) : std::string_view();
    record.function =
        message.source.funcname != nullptr ? std::string_view(message.source.funcname) : std::string_view();
    record.line = message.source.line > 0 ? static_cast<std::uint32_t>(message.source.line) : 0;
    record.message = std::string_view(message.payload.data(), message.payload.size());
    record.threadId = message.thread_id;
    return record;
}

/// While the distribution sink hands one message to its sinks, the line made
/// for it by the first sink's formatter, so that sinks sharing a formatter (the
/// console and the log files share the detailed one) format it once.
struct FormattedLineMemo {
    const spdlog::details::log_msg* message = nullptr;
    const LogFormatter* formatter = nullptr;
    /// The line with its newline.
    std::string line;
};

/// The memo of the message being distributed on this thread, or null.
inline thread_local FormattedLineMemo* currentFormattedLineMemo = nullptr;

/// The formatted line of a message with its newline: the memo's when the
/// message is being distributed and was formatted with `formatter` already,
/// otherwise made into `storage` (and remembered for the next sink).
inline const std::string& formatLine(const LogFormatter& formatter, const spdlog::details::log_msg& message,
                                     std::string& storage)
{
    FormattedLineMemo* memo = currentFormattedLineMemo;
    if (memo != nullptr && memo->message == &message && memo->formatter == &formatter) {
        return memo->line;
    }
    std::string line = formatter.format(makeRecord(message));
    line.push_back('\n');
    if (memo != nullptr && memo->message == &message && memo->formatter == nullptr) {
        memo->formatter = &formatter;
        memo->line = std::move(line);
        return memo->line;
    }
    storage = std::move(line);
    return storage;
}

} // namespace korvana::platform::detail
