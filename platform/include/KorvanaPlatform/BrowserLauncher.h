#pragma once

#include <expected>
#include <string>

namespace korvana::platform {

/// Opens a web page in the user's browser. Sign-in shows the service's
/// authorize page this way; the browser then comes back to a loopback
/// listener (`LoopbackRedirectListener`).
///
/// All members may be called from any thread.
class BrowserLauncher {
public:
    virtual ~BrowserLauncher();

    /// Hands `url` to a browser and returns without waiting for the browser
    /// to finish. An error text when no browser could be started.
    virtual std::expected<void, std::string> open(const std::string& url) = 0;
};

} // namespace korvana::platform
