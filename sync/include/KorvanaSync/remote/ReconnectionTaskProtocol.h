#pragma once

#include <memory>

namespace korvana::sync {

class WebSocketManager;
class ReconnectionTaskDelegate;

/// The two ways to (re)connect the change channel. Called on the main queue.
class ReconnectionTaskProtocol {
public:
    virtual ~ReconnectionTaskProtocol() = default;

    /// Starts an attempt unless one is running.
    virtual void perform(const std::shared_ptr<WebSocketManager>& manager,
                         const std::shared_ptr<ReconnectionTaskDelegate>& delegate) = 0;
    /// Starts a new attempt now, ending any running one.
    virtual void forcePerform(const std::shared_ptr<WebSocketManager>& manager,
                              const std::shared_ptr<ReconnectionTaskDelegate>& delegate) = 0;

protected:
    ReconnectionTaskProtocol() = default;
    ReconnectionTaskProtocol(const ReconnectionTaskProtocol&) = default;
    ReconnectionTaskProtocol& operator=(const ReconnectionTaskProtocol&) = default;
};

} // namespace korvana::sync
