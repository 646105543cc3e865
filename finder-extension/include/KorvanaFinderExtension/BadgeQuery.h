#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace korvana::finder {

/// The application's answer to one badge query.
struct BadgeQueryAnswer {
    /// False when the badge-query port does not exist (the application is not
    /// running); nothing was sent then.
    bool serverPortFound = false;
    /// The send's status: 0, or -1 … -5.
    std::int32_t status = 0;
    /// The reply as text, when one came with data that is UTF-8 (it may be
    /// empty); none otherwise.
    std::optional<std::string> reply;
};

/// Asks the application for the badge of the item at `url` (its file URL):
/// opens "<group>.fseserver" for this query only, sends the URL and waits
/// at most a second for the send and a second for the reply. Blocks the
/// caller meanwhile.
BadgeQueryAnswer queryBadgeIdentifier(const std::string& appGroupIdentifier, const std::string& url);

} // namespace korvana::finder
