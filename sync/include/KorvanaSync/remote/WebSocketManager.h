#pragma once

#include <KorvanaSync/remote/WebSocketChannelError.h>
#include <KorvanaSync/remote/WebSocketManagerDelegate.h>
#include <KorvanaSync/remote/WebSocketSubscription.h>
#include <KorvanaSync/remote/WebSocketSubscriptionEvent.h>

#include <KorvanaPlatform/Clock.h>
#include <KorvanaPlatform/WebSocket.h>
#include <KorvanaPlatform/WebSocketDelegate.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvana::sync {

class PendingWebSocketClientMessage;

/// The change channel of the signed-in account: owns the socket, opens it with
/// the bearer token, sends subscription requests, keeps each request waiting
/// until its answer, its life time or the disconnection (whichever comes
/// first completes it, exactly once), keeps the confirmed subscriptions and
/// hands doorbells, events, errors and disconnections to its delegate. It
/// never reconnects by itself; the reconnection task drives it.
///
/// Every member and every socket callback runs on the main queue.
class WebSocketManager final : public platform::WebSocketDelegate,
                               public std::enable_shared_from_this<WebSocketManager> {
    struct PrivateTag {};

public:
    using Completion = std::function<void(const std::optional<WebSocketChannelError>& error)>;

    enum class ConnectionState { connecting, disconnected, disconnecting, connected };

    /// What a request may wait for its answer, and the clock that measures it.
    struct Options {
        std::chrono::steady_clock::duration requestLifeTime = std::chrono::seconds(30);
        std::shared_ptr<platform::Clock> clock = platform::Clock::system();
    };

    /// Makes the manager the socket's delegate. The socket must deliver its
    /// callbacks on the main queue.
    static std::shared_ptr<WebSocketManager> create(std::shared_ptr<platform::WebSocket> webSocket,
                                                    std::weak_ptr<WebSocketManagerDelegate> delegate,
                                                    Options options);
    static std::shared_ptr<WebSocketManager> create(std::shared_ptr<platform::WebSocket> webSocket,
                                                    std::weak_ptr<WebSocketManagerDelegate> delegate)
    {
        return create(std::move(webSocket), std::move(delegate), Options{});
    }

    WebSocketManager(PrivateTag, std::shared_ptr<platform::WebSocket> webSocket,
                     std::weak_ptr<WebSocketManagerDelegate> delegate, Options options);
    ~WebSocketManager() override;
    WebSocketManager(const WebSocketManager&) = delete;
    WebSocketManager& operator=(const WebSocketManager&) = delete;

    void setDelegate(std::weak_ptr<WebSocketManagerDelegate> delegate);

    ConnectionState connectionState() const { return connectionState_; }
    const std::shared_ptr<platform::WebSocket>& webSocket() const { return webSocket_; }
    /// The confirmed subscriptions, in the order of their public identifiers.
    std::vector<WebSocketSubscription> subscribedFolders() const;
    /// Requests sent and not yet cleaned up (completed ones stay until the next received text).
    std::size_t pendingRequestCount() const { return pendingRequests_.size(); }

    /// Opens the socket with "Authorization" set to `withAccessToken` (the
    /// complete header value). `completionHandler` is called once, when the
    /// socket connects or disconnects. While a connect is in progress a new
    /// caller is answered at once without error.
    void connect(const std::string& withAccessToken, Completion completionHandler = {});
    void subscribe(const std::string& directoryPublicID, bool recursive, Completion completionHandler);
    void subscribeToEvent(WebSocketSubscriptionEvent event, Completion completionHandler);
    /// Closes the socket (close code 1000, no waiting). Waiting requests and
    /// subscriptions end with the disconnection callback.
    void disconnect();

    // platform::WebSocketDelegate
    void websocketDidConnect(platform::WebSocket& socket, const platform::WebSocketHeaders& headers) override;
    void websocketDidDisconnect(platform::WebSocket& socket,
                                const std::optional<platform::WebSocketError>& error) override;
    void websocketDidReceiveMessage(platform::WebSocket& socket, const std::string& text) override;
    void websocketDidReceiveData(platform::WebSocket& socket, const std::vector<std::uint8_t>& data) override;

private:
    enum class RequestKind { sub, subEvent, unsub };

    Completion takeConnectionCompletionHandler();
    void addPendingRequest(RequestKind kind, bool recursive, std::string identifier, Completion completionHandler);
    /// Handles a decoded answer; returns the failure to report, if any.
    std::optional<WebSocketChannelError> handleResponse(
        const std::shared_ptr<const struct WebSocketServerMessageResponse>& response);
    std::optional<WebSocketChannelError> handleNotification(const WebSocketServerMessageProtocol& notification);

    std::shared_ptr<platform::WebSocket> webSocket_;
    std::weak_ptr<WebSocketManagerDelegate> delegate_;
    Options options_;
    ConnectionState connectionState_ = ConnectionState::disconnected;
    Completion connectingCompletionHandler_;
    std::vector<std::shared_ptr<PendingWebSocketClientMessage>> pendingRequests_;
    std::map<std::string, WebSocketSubscription> subscribedFolders_;
};

} // namespace korvana::sync
