#pragma once

#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/MessagePort.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvana::finder::testing {

/// A file-manager plugin as the glue protocol sees it: a connection to the
/// extension's glue port for its requests, and (once `openOwnPort` ran) a
/// port of its own that records what the extension pushes.
class GluePluginPeer {
public:
    struct Push {
        std::int32_t messageID = 0;
        std::string data;
    };

    /// Connects to `gluePortName` in `folder`; fails the test when it cannot.
    GluePluginPeer(const std::string& gluePortName, std::filesystem::path folder);
    ~GluePluginPeer();
    GluePluginPeer(const GluePluginPeer&) = delete;
    GluePluginPeer& operator=(const GluePluginPeer&) = delete;

    /// Sends a request and waits for its reply (1 s each way).
    platform::RemoteMessagePort::Result request(std::int32_t messageID, std::string_view data);
    /// The reply's text; none for "no data". Fails the test when the request
    /// itself fails.
    std::optional<std::string> ask(std::int32_t messageID, std::string_view data = {});

    /// Opens the plugin's own port under `name`.
    void openOwnPort(const std::string& name);
    /// Closes it, as a plugin that quits.
    void closeOwnPort();

    std::vector<Push> pushes() const;
    /// The lines of every `KV_GLUE_CHANGED` push so far.
    std::vector<std::string> changedLines() const;

private:
    std::filesystem::path folder_;
    std::shared_ptr<platform::RemoteMessagePort> connection_;
    std::shared_ptr<platform::LocalMessagePort> ownPort_;
    /// Where its port's handler runs.
    std::shared_ptr<platform::DispatchQueue> ownQueue_;
    mutable std::mutex mutex_;
    std::vector<Push> pushes_;
};

/// The text split at "\n" (each line ended by one).
std::vector<std::string> glueLines(std::string_view text);

} // namespace korvana::finder::testing
