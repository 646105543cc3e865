#pragma once

#include <KorvanaSync/local/LocalChangesListenerRequest.h>

namespace korvana::sync {

/// Where the local-changes listener queues its requests.
class LocalChangesListenerRequestQueueProtocol {
public:
    virtual ~LocalChangesListenerRequestQueueProtocol() = default;

    /// Switches the queue on or off; off discards what waits and is ready.
    virtual void enableQueue(bool enabled) = 0;
    /// Called on the main thread.
    virtual void add(LocalChangesListenerRequest request) = 0;
    /// True when an equal request waits, is ready or is in flight. Called on
    /// the main thread.
    virtual bool hasRequest(const LocalChangesListenerRequest& request) const = 0;

protected:
    LocalChangesListenerRequestQueueProtocol() = default;
    LocalChangesListenerRequestQueueProtocol(const LocalChangesListenerRequestQueueProtocol&) = default;
    LocalChangesListenerRequestQueueProtocol& operator=(const LocalChangesListenerRequestQueueProtocol&) = default;
};

} // namespace korvana::sync
