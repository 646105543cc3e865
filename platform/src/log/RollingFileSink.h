#pragma once

#include "KorvanaPlatform/Logger.h"
#include "LogHeaderLines.h"

#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace korvana::platform::detail {

/// Writes formatted lines to the time-named files of one folder, starting a new
/// file when the current one is full or old and removing the oldest files to
/// keep the configured count and disk quota. Every member takes the sink's
/// mutex, which spdlog also takes around `sink_it_` and `flush_`.
class RollingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    using Clock = std::chrono::system_clock;

    /// Length of the time stamp in file names: "2026-12-14--05-13-05-123".
    static constexpr std::size_t stampLength = 24;

    RollingFileSink(std::filesystem::path folder, std::string appGroup, Logger::FileConfiguration configuration,
                    std::shared_ptr<LogFormatter> formatter, ApplicationIdentity identity);
    ~RollingFileSink() override;

    /// Opens the first file. False (with `error` set) when it cannot be created.
    bool start(std::string& error);

    const std::filesystem::path& folder() const noexcept { return folder_; }
    const std::string& appGroup() const noexcept { return appGroup_; }
    const Logger::FileConfiguration& configuration() const noexcept { return configuration_; }

    std::filesystem::path currentLogFilePath();
    std::vector<std::filesystem::path> logFilePaths();

    /// The file name started at `time`: "<appGroup> <UTC stamp>.log", or
    /// "<UTC stamp>.log" for an empty group.
    static std::string fileName(const std::string& appGroup, Clock::time_point time);

protected:
    void sink_it_(const spdlog::details::log_msg& message) override;
    void flush_() override;

private:
    bool openNewFile(Clock::time_point now, std::string& error);
    void closeFile() noexcept;
    void removeOldFiles();
    std::vector<std::filesystem::path> listFiles() const;
    bool isLogFileName(std::string_view name) const noexcept;
    bool needsNewFile(Clock::time_point now, std::size_t lineSize) const noexcept;

    const std::filesystem::path folder_;
    const std::string appGroup_;
    const std::string prefix_;
    const Logger::FileConfiguration configuration_;
    const std::shared_ptr<LogFormatter> formatter_;
    const ApplicationIdentity identity_;

    std::FILE* file_ = nullptr;
    std::filesystem::path currentPath_;
    std::uint64_t currentSize_ = 0;
    bool currentHasMessages_ = false;
    Clock::time_point currentStartedAt_{};
    /// The stamp of the newest file started, so the next name sorts after it
    /// even when two files start within one millisecond.
    std::chrono::sys_time<std::chrono::milliseconds> lastStamp_{};
};

} // namespace korvana::platform::detail
