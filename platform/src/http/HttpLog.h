#pragma once

#include <KorvanaPlatform/LogChannel.h>
#include <KorvanaPlatform/Logger.h>

namespace korvana::platform::detail {

/// The channel of the HTTP client. Lines name the method and URL (with
/// secrets in the query masked by the channel); header values and bodies are
/// never logged.
inline LogChannel& httpLog()
{
    static const std::shared_ptr<LogChannel> channel = Logger::channel("HTTP", LogVerbosity::warnings);
    return *channel;
}

} // namespace korvana::platform::detail
