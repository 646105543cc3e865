#pragma once

// Helpers shared by the logging tests: a private temporary folder, a capturing
// sink and small file readers.

#include <KorvanaPlatform/Logger.h>

#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace korvana::platform::testing {

/// Switches the console sink for the life of the object, then back.
class ScopedConsoleLogging {
public:
    explicit ScopedConsoleLogging(bool enabled)
        : previous_(Logger::isConsoleLoggingEnabled())
    {
        Logger::setConsoleLoggingEnabled(enabled);
    }
    ~ScopedConsoleLogging() { Logger::setConsoleLoggingEnabled(previous_); }
    ScopedConsoleLogging(const ScopedConsoleLogging&) = delete;
    ScopedConsoleLogging& operator=(const ScopedConsoleLogging&) = delete;

private:
    bool previous_;
};

/// Sets the process's time zone (a POSIX rule, no zone files needed) for the
/// life of the object, then back.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone)
    {
        if (const char* current = std::getenv("TZ")) {
            previous_ = current;
        }
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedTimeZone()
    {
        if (previous_) {
            ::setenv("TZ", previous_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::optional<std::string> previous_;
};

/// Sends standard error to the file `path` for the life of the object, then
/// back.
class StandardErrorToFile {
public:
    explicit StandardErrorToFile(const std::filesystem::path& path)
    {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_GE(saved_, 0);
        EXPECT_GE(file, 0);
        if (file >= 0) {
            ::dup2(file, STDERR_FILENO);
            ::close(file);
        }
    }
    ~StandardErrorToFile()
    {
        std::fflush(stderr);
        if (saved_ >= 0) {
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
        }
    }
    StandardErrorToFile(const StandardErrorToFile&) = delete;
    StandardErrorToFile& operator=(const StandardErrorToFile&) = delete;

private:
    int saved_ = -1;
};

/// One record as a sink saw it, with its own copies of the texts.
struct CapturedRecord {
    std::string channel;
    LogLevel level = LogLevel::info;
    std::string file;
    std::string function;
    std::uint32_t line = 0;
    std::string message;
    std::string formatted;
};

/// Collects what is logged while it exists, with the console off; `channel`
/// filters by channel name so that activity on other channels does not disturb
/// a test.
class LogCapture {
public:
    explicit LogCapture(std::string channel)
        : channel_(std::move(channel))
        , handle_(Logger::addSink([this](const LogRecord& record, std::string_view line) {
            if (record.channel != channel_) {
                return;
            }
            std::lock_guard lock(mutex_);
            records_.push_back({std::string(record.channel), record.level, std::string(record.file),
                                std::string(record.function), record.line, std::string(record.message),
                                std::string(line)});
        }))
    {
    }

    std::vector<CapturedRecord> records() const
    {
        std::lock_guard lock(mutex_);
        return records_;
    }

private:
    const std::string channel_;
    ScopedConsoleLogging quiet_{false};
    mutable std::mutex mutex_;
    std::vector<CapturedRecord> records_;
    Logger::SinkHandle handle_;
};

inline std::vector<std::string> readLines(const std::filesystem::path& path)
{
    std::vector<std::string> lines;
    std::istringstream stream(readFile(path));
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

} // namespace korvana::platform::testing
