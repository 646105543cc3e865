/*
 * Turns a log level into its fixed upper-case name, with "UNKNOWN" for a value outside the four
 * cases.
 */
#include "KorvanaPlatform/LogLevel.h"

namespace korvana::platform {

std::string_view toString(LogLevel level) noexcept
{
    switch (level) {
    case LogLevel::debug: return "DEBUG";
    case LogLevel::info: return "INFO";
    case LogLevel::warning: return "WARNING";
    case LogLevel::error: return "ERROR";
    }
    return "UNKNOWN";
}

} // namespace korvana::platform
