/*
 * Declares the callbacks through which the change channel passes connection states, doorbells with
 * two top-level hashes, and events to an implementing class.
 */
#pragma once

#include <KorvanaSync/core/SyncStatusProvider.h>
#include <KorvanaSync/remote/WebSocketSubscription.h>
#include <KorvanaSync/remote/WebSocketSubscriptionEvent.h>

#include <string>

namespace korvana::sync {

/// What the engine's sync resolver hears from the change channel. Called on
/// the main queue.
class RemoteChangesObserver {
public:
    virtual ~RemoteChangesObserver() = default;

    virtual void webSocketDidChangeConnectionStatus(ConnectionSyncStatus connectionSyncStatus) = 0;
    // The arguments are references, so an implementation that defers work must copy what it needs
    // before returning.
    virtual void webSocketDidReceiveDoorbell(const WebSocketSubscription& subscription,
                                             const std::string& topLevelContentHash,
                                             const std::string& topLevelMetaHash) = 0;
    // The event arrives by value, so an implementation may move from it.
    virtual void webSocketDidReceiveEvent(WebSocketSubscriptionEvent event) = 0;

protected:
    // Protected, so copying through a base reference cannot slice an implementation.
    RemoteChangesObserver() = default;
    RemoteChangesObserver(const RemoteChangesObserver&) = default;
    RemoteChangesObserver& operator=(const RemoteChangesObserver&) = default;
};

} // namespace korvana::sync
