#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvana::platform {
class LogChannel;
}

namespace korvana::common {

/// What the application and the badge extension agree on for their message
/// ports: the names of the application's two ports, the message identifier
/// and the time-outs of every send.
struct FinderSyncPorts {
    /// Every request and push carries it; no receiver looks at it.
    static constexpr std::int32_t messageID = 1;
    /// The send time-out and the receive time-out of every send.
    static constexpr std::chrono::milliseconds timeout{1000};

    /// The application group followed by ".fseserver": the badge queries.
    static std::string badgeQueryPortName(std::string_view appGroupIdentifier);
    /// The application group followed by ".fsereg": the registrations.
    static std::string registrationPortName(std::string_view appGroupIdentifier);
};

/// The log channel "FinderSync" of either process.
platform::LogChannel& finderSyncLog();

} // namespace korvana::common
