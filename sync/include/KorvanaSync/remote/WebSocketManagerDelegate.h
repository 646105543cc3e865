#pragma once

#include <KorvanaSync/remote/WebSocketChannelError.h>
#include <KorvanaSync/remote/WebSocketSubscription.h>
#include <KorvanaSync/remote/WebSocketSubscriptionEvent.h>

#include <string>

namespace korvana::sync {

class WebSocketManager;

/// Receives what the change channel brings, on the main queue.
class WebSocketManagerDelegate {
public:
    virtual ~WebSocketManagerDelegate() = default;

    /// A doorbell for a confirmed subscription, with the doorbell's two hashes.
    virtual void doorbellReceived(const WebSocketSubscription& subscription, const std::string& topLevelContentHash,
                                  const std::string& topLevelMetaHash) = 0;
    virtual void eventReceived(WebSocketSubscriptionEvent event) = 0;
    /// Any failure while handling a received text, server error messages included.
    virtual void webSocketManagerDidReceiveError(WebSocketManager& manager, const WebSocketChannelError& error) = 0;
    /// The socket closed; the manager always names an error.
    virtual void webSocketManagerDidDisconnectWithError(WebSocketManager& manager,
                                                        const WebSocketChannelError& error) = 0;

protected:
    WebSocketManagerDelegate() = default;
    WebSocketManagerDelegate(const WebSocketManagerDelegate&) = default;
    WebSocketManagerDelegate& operator=(const WebSocketManagerDelegate&) = default;
};

} // namespace korvana::sync
