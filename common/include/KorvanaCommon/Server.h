#pragma once

#include <KorvanaPlatform/MessagePort.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korvana::common {

/// A server of local message ports. `addSourceForNewLocalMessagePort` makes
/// a port with `createMessagePortWithName` and serves it on the main queue
/// for as long as the server lives (or until `removeSources`); every message
/// reaches `handleMessageWithID`, whose result is the reply.
///
/// Servers are held by `std::shared_ptr`; their ports reach them weakly.
class Server : public std::enable_shared_from_this<Server> {
public:
    virtual ~Server();

    /// Creates the port and adds it; when it cannot be created, logs "Cannot
    /// create message port." on "FinderSync" and returns false.
    bool addSourceForNewLocalMessagePort(const std::string& name);

    /// A new port of that name, or none when it cannot be created.
    virtual std::shared_ptr<platform::LocalMessagePort> createMessagePortWithName(const std::string& name) = 0;

    /// Keeps the port served by this server.
    void addSource(std::shared_ptr<platform::LocalMessagePort> port);

    /// Stops serving every port of this server (their remote ports become
    /// invalid), as the end of the process would.
    void removeSources();

    /// Handles one message; the result is the reply data (none: no data).
    virtual std::optional<platform::MessagePortData> handleMessageWithID(std::int32_t messageID,
                                                                         const platform::MessagePortData& data) = 0;

protected:
    Server() = default;
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    /// A port on the main queue whose messages go to this server's
    /// `handleMessageWithID`; none (the problem logged at debug level) when
    /// it cannot be created.
    std::shared_ptr<platform::LocalMessagePort> makeLocalPort(const std::string& name);

private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<platform::LocalMessagePort>> ports_;
};

} // namespace korvana::common
