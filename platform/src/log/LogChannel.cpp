#include "KorvanaPlatform/LogChannel.h"

#include "KorvanaPlatform/Redaction.h"
#include "SpdlogBridge.h"

#include <spdlog/logger.h>

namespace korvana::platform {

LogChannel::LogChannel(std::string name, std::uint8_t verbosity, std::shared_ptr<spdlog::logger> logger)
    : name_(std::move(name))
    , verbosity_(verbosity)
    , logger_(std::move(logger))
{
}

LogChannel::~LogChannel() = default;

void LogChannel::log(LogLevel level, std::string_view message, std::source_location where)
{
    logIfEnabled(level, message, where);
}

void LogChannel::write(LogLevel level, std::string_view message, const std::source_location& where)
{
    // Secrets are masked here, before the message reaches any sink.
    std::string scrubbed = scrubSecrets(message);
    if (masksEmailAddresses()) {
        scrubbed = maskEmailAddresses(scrubbed);
    }
    // The source location's strings have static storage, as spdlog expects.
    const spdlog::source_loc location(where.file_name(), static_cast<int>(where.line()), where.function_name());
    logger_->log(location, detail::toSpdlogLevel(level), spdlog::string_view_t(scrubbed.data(), scrubbed.size()));
}

} // namespace korvana::platform
