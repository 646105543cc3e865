/*
 * Builds two port names from an app group identifier, told apart by suffix, and provides the log
 * channel shared by this code.
 */
#include <KorvanaCommon/FinderSyncPorts.h>

#include <KorvanaPlatform/LogChannel.h>
#include <KorvanaPlatform/Logger.h>

#include <memory>

namespace korvana::common {

std::string FinderSyncPorts::badgeQueryPortName(std::string_view appGroupIdentifier)
{
    return std::string(appGroupIdentifier) + ".fseserver";
}

std::string FinderSyncPorts::registrationPortName(std::string_view appGroupIdentifier)
{
    return std::string(appGroupIdentifier) + ".fsereg";
}

platform::LogChannel& finderSyncLog()
{
    // The static pointer keeps the channel alive for the references handed out.
    static const std::shared_ptr<platform::LogChannel> channel =
        platform::Logger::channel("FinderSync", platform::LogVerbosity::warnings);
    return *channel;
}

} // namespace korvana::common
