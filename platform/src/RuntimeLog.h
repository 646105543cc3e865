#pragma once

#include <KorvanaPlatform/LogChannel.h>
#include <KorvanaPlatform/Logger.h>

namespace korvana::platform {

/// The channel of the runtime itself (queues, operations, timers): it reports
/// work that failed with an exception, which the runtime contains so that one
/// failing block cannot take a queue down with it.
inline LogChannel& runtimeLog()
{
    static const std::shared_ptr<LogChannel> channel = Logger::channel("Runtime", LogVerbosity::warnings);
    return *channel;
}

} // namespace korvana::platform
