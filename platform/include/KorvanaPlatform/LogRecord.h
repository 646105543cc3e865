#pragma once

#include <KorvanaPlatform/LogLevel.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace korvana::platform {

/// One message on its way to the sinks. The views point into storage owned by
/// the caller and are valid only while the record is being formatted or handed
/// to a sink; the message has already had its secrets masked.
struct LogRecord {
    std::chrono::system_clock::time_point time;
    std::string_view channel;
    LogLevel level = LogLevel::info;
    /// The source file as the compiler gave it (often a full path).
    std::string_view file;
    /// The function as the compiler gave it (a full signature with g++).
    std::string_view function;
    std::uint32_t line = 0;
    std::string_view message;
    /// The operating-system id of the thread that logged.
    std::size_t threadId = 0;
};

} // namespace korvana::platform
