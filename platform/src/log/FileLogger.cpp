/*
 * Answers each call by forwarding it to a rolling file sink whose ownership it shares, so the
 * log's folder, settings and files are whatever the sink reports.
 */
#include "KorvanaPlatform/FileLogger.h"

#include "RollingFileSink.h"

namespace korvana::platform {

// `sink` must not be null: the methods below dereference it unchecked.
FileLogger::FileLogger(std::shared_ptr<detail::RollingFileSink> sink)
    : sink_(std::move(sink))
{
}

FileLogger::~FileLogger() = default;

const std::string& FileLogger::appGroup() const noexcept { return sink_->appGroup(); }

const Logger::FileConfiguration& FileLogger::configuration() const noexcept { return sink_->configuration(); }

const std::filesystem::path& FileLogger::logFolder() const noexcept { return sink_->folder(); }

std::filesystem::path FileLogger::currentLogFilePath() const { return sink_->currentLogFilePath(); }

std::vector<std::filesystem::path> FileLogger::logFilePaths() const { return sink_->logFilePaths(); }

void FileLogger::flush() { sink_->flush(); }

} // namespace korvana::platform
