/*
 * Keeps a list of local message ports and passes their messages to the server's handler. The list
 * is guarded by the mutex; ports stay in it until removeSources(), which the destructor also
 * calls, invalidates them.
 */
#include <KorvanaCommon/Server.h>

#include <KorvanaCommon/FinderSyncPorts.h>

#include <KorvanaPlatform/LogChannel.h>

#include <utility>

namespace korvana::common {

Server::~Server()
{
    removeSources();
}

bool Server::addSourceForNewLocalMessagePort(const std::string& name)
{
    auto port = createMessagePortWithName(name);
    if (!port) {
        finderSyncLog().error("Cannot create message port.");
        return false;
    }
    addSource(std::move(port));
    return true;
}

void Server::addSource(std::shared_ptr<platform::LocalMessagePort> port)
{
    if (!port) {
        return;
    }
    std::lock_guard lock(mutex_);
    ports_.push_back(std::move(port));
}

void Server::removeSources()
{
    std::vector<std::shared_ptr<platform::LocalMessagePort>> ports;
    {
        std::lock_guard lock(mutex_);
        // Emptied under the lock but invalidated outside it, so invalidate() can wait for code
        // that needs the mutex.
        ports.swap(ports_);
    }
    for (const auto& port : ports) {
        port->invalidate();
    }
}

std::shared_ptr<platform::LocalMessagePort> Server::makeLocalPort(const std::string& name)
{
    // The callback holds the server weakly, since a strong reference would form a cycle through
    // ports_; once the server is gone, messages get nullopt.
    auto port = platform::LocalMessagePort::create(
        name, [weak = weak_from_this()](std::int32_t messageID, const platform::MessagePortData& data) {
            const auto server = weak.lock();
            return server ? server->handleMessageWithID(messageID, data) : std::nullopt;
        });
    if (!port) {
        finderSyncLog().debug(port.error());
        return nullptr;
    }
    return std::move(*port);
}

} // namespace korvana::common
