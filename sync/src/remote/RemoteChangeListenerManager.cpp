/*
 * Sits between the websocket manager, the reconnection task and the observer of remote changes.
 * Doorbells, events and connection states are passed on to the observer, while errors and changes
 * to the observed directories become requests to the reconnection task. It also serves that task
 * as its delegate, answering whether sync is enabled and supplying tokens and remote identifiers
 * through the sync API. It hands itself out with shared_from_this(), so it must be owned by a
 * shared_ptr before any method that starts a reconnection is called.
 */
#include <KorvanaSync/remote/RemoteChangeListenerManager.h>

#include <KorvanaSync/core/SyncLog.h>
#include <KorvanaSync/remote/WebSocketManager.h>

#include <KorvanaPlatform/DispatchQueue.h>

namespace korvana::sync {

RemoteChangeListenerManager::RemoteChangeListenerManager(std::weak_ptr<RemoteChangesObserver> remoteChangesObserver,
                                                         std::shared_ptr<SyncAPICommunicator> syncAPICommunicator,
                                                         std::shared_ptr<ReconnectionTaskProtocol> reconnectionTask,
                                                         std::shared_ptr<SyncStatusProvider> syncStatusProvider)
    : remoteChangesObserver_(std::move(remoteChangesObserver))
    , syncAPICommunicator_(std::move(syncAPICommunicator))
    , reconnectionTask_(std::move(reconnectionTask))
    , syncStatusProvider_(std::move(syncStatusProvider))
{
}

// The observer is held weakly; once it is gone, states are dropped silently.
void RemoteChangeListenerManager::tellObserver(ConnectionSyncStatus status)
{
    if (auto observer = remoteChangesObserver_.lock()) {
        observer->webSocketDidChangeConnectionStatus(status);
    }
}

// Disabling just disconnects; the observed directories are kept, so enabling again can reconnect
// without a new listenForRemoteChanges() call.
void RemoteChangeListenerManager::enableSync(bool enabled, const std::shared_ptr<WebSocketManager>& forWebSocketManager)
{
    if (!enabled) {
        forWebSocketManager->disconnect();
        return;
    }
    if (observedDirectories_.empty()) {
        SyncLog::remoteChangesListener()->info("Sync has been enabled but nothing to subscribe");
    } else if (forWebSocketManager->connectionState() != WebSocketManager::ConnectionState::connected) {
        // Any state but connected restarts the attempt, including one that is sitting out a retry
        // delay, so the user does not wait for it.
        reconnectionTask_->forcePerform(forWebSocketManager, shared_from_this());
    } else {
        SyncLog::remoteChangesListener()->info("Sync was already enabled");
    }
}

void RemoteChangeListenerManager::listenForRemoteChanges(const std::shared_ptr<WebSocketManager>& forWebSocketManager,
                                                         std::vector<SubscribableItem> directories)
{
    // The vectors are compared in order, so the same directories in another order count as a
    // change and reconnect. An empty list given before any other matches the initial state and
    // does nothing.
    if (directories == observedDirectories_) {
        return;
    }
    observedDirectories_ = std::move(directories);
    reconnectionTask_->forcePerform(forWebSocketManager, shared_from_this());
}

void RemoteChangeListenerManager::doorbellReceived(const WebSocketSubscription& subscription,
                                                   const std::string& topLevelContentHash,
                                                   const std::string& topLevelMetaHash)
{
    if (auto observer = remoteChangesObserver_.lock()) {
        observer->webSocketDidReceiveDoorbell(subscription, topLevelContentHash, topLevelMetaHash);
    }
}

void RemoteChangeListenerManager::eventReceived(WebSocketSubscriptionEvent event)
{
    if (auto observer = remoteChangesObserver_.lock()) {
        observer->webSocketDidReceiveEvent(event);
    }
}

// Offline is reported independently of the reset decision: an error can change the shown state
// without causing a reconnection.
void RemoteChangeListenerManager::webSocketManagerDidReceiveError(WebSocketManager& manager,
                                                                  const WebSocketChannelError& error)
{
    if (error.isOffline()) {
        tellObserver(ConnectionSyncStatus::offline);
    }
    if (!error.shouldResetConnection()) {
        SyncLog::remoteChangesListener()->info("Received error: " + error.description() +
                                               " from websocket. No connection reset needed");
        return;
    }
    SyncLog::remoteChangesListener()->info("Received error: " + error.description() + ". Reseting connection...");
    // Uses perform(), not forcePerform(): several errors from one broken connection then lead to a
    // single attempt, and an attempt already under way is left alone.
    reconnectionTask_->perform(manager.shared_from_this(), shared_from_this());
}

// A lost connection is offline by definition, so unlike above no property of the error is asked.
// If the disconnection comes from the reconnection attempt itself, perform() ignores it because
// that attempt is still running.
void RemoteChangeListenerManager::webSocketManagerDidDisconnectWithError(WebSocketManager& manager,
                                                                         const WebSocketChannelError& error)
{
    SyncLog::remoteChangesListener()->info("Got disconnected with error: " + error.description() + ".");
    tellObserver(ConnectionSyncStatus::offline);
    reconnectionTask_->perform(manager.shared_from_this(), shared_from_this());
}

// A missing status provider counts as disabled, so no connection is attempted without one.
bool RemoteChangeListenerManager::isSyncEnabled() const
{
    return syncStatusProvider_ && syncStatusProvider_->userInitiatedSyncStatus() == UserInitiatedSyncStatus::enabled;
}

std::optional<std::string> RemoteChangeListenerManager::bearerAccessToken() const
{
    return syncAPICommunicator_->bearerAccessToken();
}

void RemoteChangeListenerManager::webSocketConnectionStatusChanged(const ConnectionStatus& status)
{
    tellObserver(status.connectionSyncStatus());
}

// The answer is moved to the main queue, so the completion does not depend on the thread the
// communicator answers on.
void RemoteChangeListenerManager::refreshAccessToken(std::function<void(bool)> completion)
{
    syncAPICommunicator_->refreshAuthentication([completion = std::move(completion)](bool refreshed) {
        platform::DispatchQueue::main()->asyncOrRunInline([completion, refreshed] { completion(refreshed); });
    });
}

// Looks up the directory by path and answers with its remote identifier, or with an error that
// names the path.
void RemoteChangeListenerManager::remoteIdentifier(const SubscribableItem& forSubscribableItem,
                                                   RemoteIdentifierCompletion completionHandler)
{
    std::string path = forSubscribableItem.relativeLocalURL().lexically_normal().string();
    // Trailing slashes are cut but a lone "/" survives thanks to the size check: "/docs/" becomes
    // "/docs", "/" stays, and an empty path becomes "/" below.
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    if (path.empty()) {
        path = "/";
    }
    syncAPICommunicator_->directoryInfo(
        SyncAPIItemIdentifier::path(path),
        [path, completionHandler = std::move(completionHandler)](
            common::Result<SyncAPICommunicator::ItemWithHashPointer, SyncAPIError> result) {
            // The answer is built before the queue change, so the block carries a finished value
            // and does not need the communicator's result any more.
            common::Result<std::string, RemoteChangesListenerError> answer =
                result ? common::Result<std::string, RemoteChangesListenerError>((*result)->remoteIdentifier())
                       : std::unexpected(RemoteChangesListenerError::cannotGetDirectoryId(path, result.error()));
            platform::DispatchQueue::main()->asyncOrRunInline(
                [completionHandler, answer = std::move(answer)] { completionHandler(answer); });
        });
}

} // namespace korvana::sync
