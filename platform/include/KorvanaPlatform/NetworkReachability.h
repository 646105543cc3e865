#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace korvana::platform {

class DispatchQueue;

/// Whether the machine can reach a network, and over which kind of link.
class NetworkReachability {
public:
    enum class Status { unknown, notReachable, reachableEthernetOrWiFi, reachableCellular };
    using Listener = std::function<void(Status)>;

    virtual ~NetworkReachability() = default;

    virtual Status status() const = 0;
    /// Starts reporting: `listener` gets the current status once, then every
    /// change, on `queue`. A new call replaces the listener.
    virtual void startListening(std::shared_ptr<DispatchQueue> queue, Listener listener) = 0;
    /// Stops reporting; a report already queued is dropped.
    virtual void stopListening() = 0;

    /// The machine's reachability from its routing table: reachable while an
    /// interface that is up holds a default route (IPv4 or IPv6); a mobile
    /// data link ("wwan*", "wwp*", "rmnet*", "ppp*") counts as cellular.
    /// Changes are found by looking again every `interval`.
    static std::shared_ptr<NetworkReachability> makeDefault(
        std::chrono::milliseconds interval = std::chrono::milliseconds(2000));
};

} // namespace korvana::platform
