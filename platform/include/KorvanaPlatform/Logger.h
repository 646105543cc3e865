#pragma once

#include <KorvanaPlatform/LogChannel.h>
#include <KorvanaPlatform/LogFormatter.h>
#include <KorvanaPlatform/LogHeaderElement.h>
#include <KorvanaPlatform/LogRecord.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvana::platform {

class FileLogger;

/// The process-wide logging framework: named channels, a console sink on
/// standard error, rolling log files and extra sinks for tests.
///
/// Every message goes through one spdlog logger per channel that feeds a shared
/// distribution sink; the console, the file loggers and the extra sinks hang off
/// that. Everything here may be called from any thread. Error messages flush all
/// sinks at once, and the sinks are flushed when the process exits.
class Logger {
public:
    /// The rolling frequency used when a configuration does not choose one: a day.
    static constexpr std::chrono::duration<double> defaultRollingFrequency{86400.0};

    /// How the rolling log files of one folder are kept.
    struct FileConfiguration {
        /// The folder of the files inside the application group's folder.
        std::string folderName;
        /// Where the user's exported logs go; kept for the application, the
        /// file logger itself does not write there.
        std::optional<std::filesystem::path> exportParentFolderPath;
        /// A file older than this is closed and a new one started at the next
        /// message. Zero or less: files are not rolled by age.
        std::chrono::duration<double> rollingFrequency = defaultRollingFrequency;
        /// The most log files kept, the current one included; the oldest go
        /// first. Zero: no limit.
        std::size_t maximumNumberOfLogFiles = 5;
        /// A message that would take the current file past this many bytes
        /// starts a new file (a file holds at least one message, however long).
        /// Zero: no limit.
        std::uint64_t maximumFileSize = 10 * 1024 * 1024;
        /// The most bytes all files of the folder may take together: when a new
        /// file is started the oldest ones are removed until the others and a
        /// full current file fit. Zero: no limit.
        std::uint64_t logFilesDiskQuota = 50 * 1024 * 1024;
        /// The header lines every new file starts with, in this order.
        std::vector<LogHeaderElement> includedLogHeaders;
    };

    /// Receives every record written while it is registered, with the line its
    /// formatter made. Called with the sinks locked: it must not log or call
    /// into `Logger`.
    using Callback = std::function<void(const LogRecord& record, std::string_view line)>;

    /// Keeps a sink added with `addSink` registered; destroying or resetting it
    /// removes the sink.
    class SinkHandle {
    public:
        SinkHandle() = default;
        SinkHandle(SinkHandle&& other) noexcept;
        SinkHandle& operator=(SinkHandle&& other) noexcept;
        SinkHandle(const SinkHandle&) = delete;
        SinkHandle& operator=(const SinkHandle&) = delete;
        ~SinkHandle();

        void reset();

    private:
        friend class Logger;
        explicit SinkHandle(std::shared_ptr<void> sink);
        std::shared_ptr<void> sink_;
    };

    /// The channel named `name`, created with `verbosity` on the first call for
    /// that name. Later calls return the same channel and leave its verbosity
    /// as it is.
    static std::shared_ptr<LogChannel> channel(std::string name, std::uint8_t verbosity);

    /// Starts writing every message to rolling log files in
    /// `<logRoot()>/<appGroup>/<folderName>/` (folders created with mode 0700,
    /// files with 0600). A file logger already writing to that folder is
    /// replaced. Each call starts a new file.
    ///
    /// Log file names sort by time: "<appGroup> 2026-12-14--05-13-05-123.log"
    /// with the UTC time the file was started (just "2026-12-14--05-13-05-123.log"
    /// when the group is empty). Only files named so are counted and removed.
    ///
    /// Gives null when `appGroup` or the folder name is "." or ".." or holds a
    /// "/" or NUL, or when the folder or the first file cannot be created (the
    /// reason is written to the console).
    static std::shared_ptr<FileLogger> addFileLogger(std::string appGroup, FileConfiguration configuration,
                                                     std::shared_ptr<LogFormatter> formatter);

    /// The file logger added last that is still writing, or null.
    static std::shared_ptr<FileLogger> fileLogger();

    /// Stops `fileLogger` writing (its files stay).
    static void removeFileLogger(const std::shared_ptr<FileLogger>& fileLogger);

    /// The text of the current file logger's files, oldest first, cut to the
    /// newest `maxSize` bytes (the cut moves forward to the next whole UTF-8
    /// character). Everything is flushed first. Empty without a file logger.
    static std::string logFilesContent(std::size_t maxSize);

    /// The console sink writes every message to standard error with the
    /// detailed formatter. It is on until switched off.
    static void setConsoleLoggingEnabled(bool enabled);
    static bool isConsoleLoggingEnabled();

    /// Adds a sink that hands each record to `callback`, formatted with
    /// `formatter` (the detailed formatter when null).
    [[nodiscard]] static SinkHandle addSink(Callback callback, std::shared_ptr<LogFormatter> formatter = nullptr);

    /// Writes out whatever the sinks still buffer.
    static void flush();

    /// The name and version written in the header of log files started later.
    /// Until this is called: the program's name and "unknown".
    static void setApplicationIdentity(std::string name, std::string version);

    /// The folder that holds the application groups' log folders:
    /// `$XDG_STATE_HOME/korvana` when that variable holds an absolute path, else
    /// `~/.local/state/korvana`; or the folder set for tests. Read at each call.
    static std::filesystem::path logRoot();

    /// Makes `logRoot()` give `root` (null: back to the environment), so tests
    /// never touch the real home folder.
    static void setLogRootForTesting(std::optional<std::filesystem::path> root);
};

} // namespace korvana::platform
