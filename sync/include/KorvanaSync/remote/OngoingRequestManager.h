#pragma once

#include <KorvanaSync/remote/OngoingRequestManagerProtocol.h>

#include <KorvanaPlatform/DispatchQueue.h>

#include <memory>
#include <unordered_map>

namespace korvana::sync {

/// The registry of items the engine is changing on the server. A request is
/// entered under its local identifier and, when known, its server identifier;
/// after an uncertain failure its entries wait for remote silence instead of
/// going away. Every operation runs synchronously on the serial queue
/// "OngoingRequestManager"; none may be called from a block on that queue.
class OngoingRequestManager final : public OngoingRequestManagerProtocol {
public:
    OngoingRequestManager();

    bool areRequestsActive() const override;
    std::unordered_set<ItemIdentifier> ongoingRequestIdentifiers() const override;
    bool isThereOngoingRequest(const ItemIdentifier& forLocalIdentifier,
                               const std::optional<ItemIdentifier>& orRemoteIdentifier) const override;
    bool hasOngoingRequest(const ItemIdentifier& forIdentifier) const override;
    void registerOngoingRequest(const ItemIdentifier& localIdentifier,
                                const std::optional<ItemIdentifier>& remoteIdentifier) override;
    void updateOngoingRequestToWaitingForRemoteSilence(const ItemIdentifier& localIdentifier,
                                                       const std::optional<ItemIdentifier>& remoteIdentifier) override;
    void removeOngoingRequest(const ItemIdentifier& localIdentifier,
                              const std::optional<ItemIdentifier>& remoteIdentifier) override;
    bool removeOngoingRequestWaitingForRemoteSilence() override;

private:
    enum class OngoingRequestStatus { running, waitingRemoteSilence };

    void set(const ItemIdentifier& localIdentifier, const std::optional<ItemIdentifier>& remoteIdentifier,
             OngoingRequestStatus status);

    std::unordered_map<ItemIdentifier, OngoingRequestStatus> ongoingRequests_;
    std::shared_ptr<platform::DispatchQueue> privateQueue_;
};

} // namespace korvana::sync
