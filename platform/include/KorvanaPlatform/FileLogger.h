#pragma once

#include <KorvanaPlatform/Logger.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace korvana::platform {

namespace detail {
class RollingFileSink;
}

/// The rolling log files of one folder, made by `Logger::addFileLogger`. The
/// members may be called from any thread, also after the logger was replaced
/// or removed (they then describe the files as they were left).
class FileLogger {
public:
    explicit FileLogger(std::shared_ptr<detail::RollingFileSink> sink);
    ~FileLogger();
    FileLogger(const FileLogger&) = delete;
    FileLogger& operator=(const FileLogger&) = delete;

    const std::string& appGroup() const noexcept;
    const Logger::FileConfiguration& configuration() const noexcept;

    /// `<Logger::logRoot()>/<appGroup>/<folderName>`.
    const std::filesystem::path& logFolder() const noexcept;

    /// The file being written (empty when no file could be opened).
    std::filesystem::path currentLogFilePath() const;

    /// Every log file of the folder, oldest first; the current one is last.
    std::vector<std::filesystem::path> logFilePaths() const;

    /// Writes out buffered lines.
    void flush();

    /// The sink behind this logger (for `Logger`).
    const std::shared_ptr<detail::RollingFileSink>& sink() const noexcept { return sink_; }

private:
    std::shared_ptr<detail::RollingFileSink> sink_;
};

} // namespace korvana::platform
