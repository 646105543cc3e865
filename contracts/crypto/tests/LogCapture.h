/*
 * Registers a sink with the process-wide logger that copies the records of one channel into a list
 * guarded by a mutex. Construct it before the code under test runs, then read lines().
 */
#pragma once

// Collects what one log channel writes while a test runs, with the console off.

#include <KorvanaPlatform/Logger.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace korvana::crypto::testing {

struct CapturedLine {
    platform::LogLevel level = platform::LogLevel::info;
    std::string file;
    std::uint32_t line = 0;
    std::string message;
};

class LogCapture {
public:
    // Remembers the console setting before the body turns it off, so the destructor can restore
    // it.
    explicit LogCapture(std::string channel)
        : channel_(std::move(channel))
        , consoleWasEnabled_(platform::Logger::isConsoleLoggingEnabled())
    {
        platform::Logger::setConsoleLoggingEnabled(false);
        handle_ = platform::Logger::addSink([this](const platform::LogRecord& record, std::string_view) {
            if (record.channel != channel_) {
                return;
            }
            std::lock_guard lock(mutex_);
            lines_.push_back({record.level, std::string(record.file), record.line, std::string(record.message)});
        });
    }
    ~LogCapture()
    {
        // Releases the sink first, while the mutex and list its lambda uses still exist.
        handle_.reset();
        platform::Logger::setConsoleLoggingEnabled(consoleWasEnabled_);
    }
    // The sink holds this object's address, so a copy would never receive lines.
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<CapturedLine> lines() const
    {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    const std::string channel_;
    const bool consoleWasEnabled_;
    mutable std::mutex mutex_;
    std::vector<CapturedLine> lines_;
    platform::Logger::SinkHandle handle_;
};

} // namespace korvana::crypto::testing
