#pragma once

#include <KorvanaSync/core/RemoteChangesObserver.h>
#include <KorvanaSync/core/SyncStatusProvider.h>
#include <KorvanaSync/remote/ReconnectionTaskDelegate.h>
#include <KorvanaSync/remote/ReconnectionTaskProtocol.h>
#include <KorvanaSync/remote/SubscribableItem.h>
#include <KorvanaSync/remote/SyncAPICommunicator.h>
#include <KorvanaSync/remote/WebSocketManagerDelegate.h>

#include <memory>
#include <vector>

namespace korvana::sync {

/// Sits between the WebSocket manager, the reconnection task and the engine:
/// turns sync being enabled or the observed directories changing into a
/// reconnection, decides which channel errors call for a new connection,
/// passes doorbells and events on to the engine's observer and translates
/// the channel's status. Main queue only.
class RemoteChangeListenerManager final : public WebSocketManagerDelegate,
                                          public ReconnectionTaskDelegate,
                                          public std::enable_shared_from_this<RemoteChangeListenerManager> {
public:
    /// The observer (the engine's sync resolver) is held weakly.
    RemoteChangeListenerManager(std::weak_ptr<RemoteChangesObserver> remoteChangesObserver,
                                std::shared_ptr<SyncAPICommunicator> syncAPICommunicator,
                                std::shared_ptr<ReconnectionTaskProtocol> reconnectionTask,
                                std::shared_ptr<SyncStatusProvider> syncStatusProvider);

    const std::vector<SubscribableItem>& observedDirectories() const { return observedDirectories_; }

    /// False disconnects; true connects when there is something to observe
    /// and the manager is not connected.
    void enableSync(bool enabled, const std::shared_ptr<WebSocketManager>& forWebSocketManager);
    /// A changed list (order included) is stored and reconnects the channel.
    void listenForRemoteChanges(const std::shared_ptr<WebSocketManager>& forWebSocketManager,
                                std::vector<SubscribableItem> directories);

    // WebSocketManagerDelegate
    void doorbellReceived(const WebSocketSubscription& subscription, const std::string& topLevelContentHash,
                          const std::string& topLevelMetaHash) override;
    void eventReceived(WebSocketSubscriptionEvent event) override;
    void webSocketManagerDidReceiveError(WebSocketManager& manager, const WebSocketChannelError& error) override;
    void webSocketManagerDidDisconnectWithError(WebSocketManager& manager, const WebSocketChannelError& error) override;

    // ReconnectionTaskDelegate
    bool isSyncEnabled() const override;
    std::optional<std::string> bearerAccessToken() const override;
    void webSocketConnectionStatusChanged(const ConnectionStatus& status) override;
    /// Completes on the main queue.
    void refreshAccessToken(std::function<void(bool)> completion) override;
    /// Looks the directory up by its root-relative path ("/" for the root);
    /// completes on the main queue.
    void remoteIdentifier(const SubscribableItem& forSubscribableItem,
                          RemoteIdentifierCompletion completionHandler) override;

private:
    void tellObserver(ConnectionSyncStatus status);

    std::weak_ptr<RemoteChangesObserver> remoteChangesObserver_;
    std::shared_ptr<SyncAPICommunicator> syncAPICommunicator_;
    std::shared_ptr<ReconnectionTaskProtocol> reconnectionTask_;
    std::shared_ptr<SyncStatusProvider> syncStatusProvider_;
    std::vector<SubscribableItem> observedDirectories_;
};

} // namespace korvana::sync
