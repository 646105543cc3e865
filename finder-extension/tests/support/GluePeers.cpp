/*
 * Plays a file-manager plugin for the tests: requests go out over a connection to the server's
 * port and block until answered, while pushes come in on a port of the plugin's own. That port's
 * handler runs on its own queue and appends to a list the test thread reads, so a mutex guards the
 * list. A test opens the port before it registers its name with the server.
 */
#include "support/GluePeers.h"

#include <KorvanaFinderExtension/glue_protocol.h>

#include <KorvanaPlatform/DispatchQueue.h>

#include <gtest/gtest.h>

#include <chrono>
#include <span>

namespace korvana::finder::testing {

GluePluginPeer::GluePluginPeer(const std::string& gluePortName, std::filesystem::path folder)
    : folder_(std::move(folder))
{
    auto connection = platform::RemoteMessagePort::open(
        gluePortName, platform::RemoteMessagePort::Options{platform::DispatchQueue::global(), folder_});
    if (connection) {
        connection_ = std::move(*connection);
    } else {
        ADD_FAILURE() << "cannot connect to " << gluePortName << ": " << connection.error();
    }
}

GluePluginPeer::~GluePluginPeer()
{
    // No push may reach this object once it is gone.
    closeOwnPort();
    // The handler captures a plain `this`. Once the port is closed, an empty block run
    // synchronously on its queue waits for a handler that is still at work there.
    if (ownQueue_) {
        ownQueue_->sync([] {});
    }
}

platform::RemoteMessagePort::Result GluePluginPeer::request(std::int32_t messageID, std::string_view data)
{
    if (!connection_) {
        return {platform::MessagePortStatus::isInvalid, std::nullopt};
    }
    return connection_->sendRequest(messageID,
                                    std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()),
                                    std::chrono::seconds(1), std::chrono::seconds(5), true);
}

std::optional<std::string> GluePluginPeer::ask(std::int32_t messageID, std::string_view data)
{
    const auto result = request(messageID, data);
    EXPECT_EQ(result.status, platform::MessagePortStatus::success) << "request " << messageID;
    // No reply data and empty data stay distinct: the first gives no value, the second an empty
    // string.
    if (!result.reply) {
        return std::nullopt;
    }
    return std::string(result.reply->begin(), result.reply->end());
}

void GluePluginPeer::openOwnPort(const std::string& name)
{
    ownQueue_ = platform::DispatchQueue::create("GluePluginPeer." + name);
    auto port = platform::LocalMessagePort::create(
        name,
        [this](std::int32_t messageID,
               const platform::MessagePortData& data) -> std::optional<platform::MessagePortData> {
            std::lock_guard lock(mutex_);
            pushes_.push_back(Push{messageID, std::string(data.begin(), data.end())});
            return std::nullopt;
        },
        platform::LocalMessagePort::Options{ownQueue_, folder_});
    // A failure returns from here with `ownPort_` still empty, which `closeOwnPort` allows for.
    ASSERT_TRUE(port.has_value()) << port.error();
    ownPort_ = std::move(*port);
}

void GluePluginPeer::closeOwnPort()
{
    if (ownPort_) {
        // The pointer is kept, so after a test closed the port the destructor invalidates it a
        // second time.
        ownPort_->invalidate();
    }
}

std::vector<GluePluginPeer::Push> GluePluginPeer::pushes() const
{
    std::lock_guard lock(mutex_);
    return pushes_;
}

std::vector<std::string> GluePluginPeer::changedLines() const
{
    std::vector<std::string> lines;
    // Works on the copy `pushes` returns, so the mutex is not held while the text is split.
    for (const Push& push : pushes()) {
        if (push.messageID == KV_GLUE_CHANGED) {
            for (auto& line : glueLines(push.data)) {
                lines.push_back(std::move(line));
            }
        }
    }
    return lines;
}

// "a\nb\n" gives "a" and "b", and an empty text gives no lines. For "a\nb" the test fails and only
// "a" is returned.
std::vector<std::string> glueLines(std::string_view text)
{
    std::vector<std::string> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos) {
            ADD_FAILURE() << "a list whose last line has no end: " << text;
            break;
        }
        lines.emplace_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    return lines;
}

} // namespace korvana::finder::testing
