#pragma once

#include <KorvanaSync/remote/RemoteChangesListenerError.h>
#include <KorvanaSync/remote/WebSocketServerMessage.h>

#include <KorvanaCommon/Result.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace korvana::sync {

/// A subscription the change channel confirmed.
struct WebSocketSubscription {
    /// The server's number of the subscription, as doorbells carry it.
    std::int64_t subscribtionID = 0;
    std::string directoryPublicID;
    bool recursive = false;

    /// From a "subresult" answer; `recursive` comes from the request. An event
    /// answer gives `unexpectedSituation`, a directory answer without "id"
    /// `subscriptionResult` with its code (the code is not checked otherwise).
    static common::Result<WebSocketSubscription, RemoteChangesListenerError> make(
        const WebSocketServerMessage::SubscribeResult& websocketResponse, bool recursive);

    /// The first subscription of `subscriptions` (in order) that the doorbell names.
    static std::optional<WebSocketSubscription> extractCorrespondingSubsription(
        const WebSocketServerMessage::Doorbell& doorbell, const std::vector<WebSocketSubscription>& subscriptions);

    std::string description() const;

    friend bool operator==(const WebSocketSubscription&, const WebSocketSubscription&) = default;
};

} // namespace korvana::sync

template <>
struct std::hash<korvana::sync::WebSocketSubscription> {
    std::size_t operator()(const korvana::sync::WebSocketSubscription& subscription) const noexcept;
};
