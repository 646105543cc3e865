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

/// The formatted line of a message with its newline.
inline std::string formatLine(const LogFormatter& formatter, const spdlog::details::log_msg& message)
{
    std::string line = formatter.format(makeRecord(message));
    line.push_back('\n');
    return line;
}

} // namespace korvana::platform::detail
