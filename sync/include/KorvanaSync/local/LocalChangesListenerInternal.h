#pragma once

#include <KorvanaSync/local/LocalChangesListener.h>

namespace korvana::sync {

/// The listener as the engine keeps it.
class LocalChangesListenerInternal : public LocalChangesListener {
public:
    /// Stops processing events for good and cancels the checker.
    virtual void stopListeningForTearDown() = 0;
    /// Switches the remote side (communicator and request queue) on or off;
    /// events keep being recorded locally either way.
    virtual void enableSync(bool enabled) = 0;
};

} // namespace korvana::sync
