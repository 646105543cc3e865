#pragma once

#include <KorvanaSync/persistence/ItemIdentifier.h>

#include <optional>
#include <unordered_set>

namespace korvana::sync {

/// The registry of items with a remote request in flight, as the engine's
/// API communicator holds it. Every member may be called from any thread.
class OngoingRequestManagerProtocol {
public:
    virtual ~OngoingRequestManagerProtocol() = default;

    virtual bool areRequestsActive() const = 0;
    virtual std::unordered_set<ItemIdentifier> ongoingRequestIdentifiers() const = 0;
    virtual bool isThereOngoingRequest(const ItemIdentifier& forLocalIdentifier,
                                       const std::optional<ItemIdentifier>& orRemoteIdentifier) const = 0;
    virtual bool hasOngoingRequest(const ItemIdentifier& forIdentifier) const = 0;
    virtual void registerOngoingRequest(const ItemIdentifier& localIdentifier,
                                        const std::optional<ItemIdentifier>& remoteIdentifier) = 0;
    virtual void updateOngoingRequestToWaitingForRemoteSilence(
        const ItemIdentifier& localIdentifier, const std::optional<ItemIdentifier>& remoteIdentifier) = 0;
    virtual void removeOngoingRequest(const ItemIdentifier& localIdentifier,
                                      const std::optional<ItemIdentifier>& remoteIdentifier) = 0;
    /// Removes every entry waiting for remote silence; true when one was removed.
    virtual bool removeOngoingRequestWaitingForRemoteSilence() = 0;

protected:
    OngoingRequestManagerProtocol() = default;
    OngoingRequestManagerProtocol(const OngoingRequestManagerProtocol&) = default;
    OngoingRequestManagerProtocol& operator=(const OngoingRequestManagerProtocol&) = default;
};

} // namespace korvana::sync
