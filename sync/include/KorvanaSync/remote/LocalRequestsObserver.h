#pragma once

namespace korvana::sync {

/// Told when a request the engine sent for a local change (a creation, an
/// upload's creation, a rename, a move, a deletion) ends. May be called from
/// any thread.
class LocalRequestsObserver {
public:
    virtual ~LocalRequestsObserver() = default;
    /// `waitsForRemoteSilence`: the request failed in a way the server may
    /// still answer with doorbells; it stays registered until they go quiet.
    /// `othersOngoing`: requests for other local changes are still registered.
    virtual void localRequestEnded(bool waitsForRemoteSilence, bool othersOngoing) = 0;

protected:
    LocalRequestsObserver() = default;
    LocalRequestsObserver(const LocalRequestsObserver&) = default;
    LocalRequestsObserver& operator=(const LocalRequestsObserver&) = default;
};

} // namespace korvana::sync
