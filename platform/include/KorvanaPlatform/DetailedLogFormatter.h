#pragma once

#include <KorvanaPlatform/LogFormatter.h>

#include <memory>

namespace korvana::platform {

/// The formatter of the log files and the console. One record gives
///
///     2026-12-14 05:13:05.123 +0100 [Channel] WARNING Upload.cpp:42 korvana::sync::Uploader::start() - message
///
/// that is: the local date and time with milliseconds and the local UTC offset,
/// the channel name in brackets, the level ("DEBUG", "INFO", "WARNING", "ERROR"),
/// the source file name (without its folder) and line, the function
/// (`LogFormatter::shortFunctionName`), " - " and the message.
class DetailedLogFormatter final : public LogFormatter {
public:
    /// The one instance every caller shares.
    static std::shared_ptr<DetailedLogFormatter> shared();

    std::string format(const LogRecord& record) const override;

    /// "2026-12-14 05:13:05.123 +0100": the local time with milliseconds and offset.
    static std::string formatTime(std::chrono::system_clock::time_point time);
};

} // namespace korvana::platform
