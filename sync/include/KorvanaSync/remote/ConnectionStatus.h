#pragma once

#include <KorvanaSync/core/SyncStatusProvider.h>
#include <KorvanaSync/remote/WebSocketChannelError.h>

#include <chrono>
#include <optional>
#include <string>

namespace korvana::sync {

/// The change channel's state as the reconnection reports it.
struct ConnectionStatus {
    enum class Kind { disconnected, retrying, connecting, connectedAndSubscribed };

    Kind kind = Kind::disconnected;
    /// The error of `disconnected`, when there is one.
    std::optional<WebSocketChannelError> error;
    /// The wait of `retrying(in:)`.
    std::chrono::steady_clock::duration delay{};

    static ConnectionStatus disconnected(std::optional<WebSocketChannelError> error = std::nullopt)
    {
        return {Kind::disconnected, std::move(error), {}};
    }
    static ConnectionStatus retrying(std::chrono::steady_clock::duration in) { return {Kind::retrying, {}, in}; }
    static ConnectionStatus connecting() { return {Kind::connecting, {}, {}}; }
    static ConnectionStatus connectedAndSubscribed() { return {Kind::connectedAndSubscribed, {}, {}}; }

    /// `disconnected` and `retrying` are offline, `connecting` connecting,
    /// `connectedAndSubscribed` online.
    ConnectionSyncStatus connectionSyncStatus() const noexcept;
    std::string description() const;
};

} // namespace korvana::sync
