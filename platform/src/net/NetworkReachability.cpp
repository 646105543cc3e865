/*
 * Works out the network status from the kernel's default routes for IPv4 and IPv6, and reports
 * changes of it by polling. Starting to listen takes a new generation number and runs a first
 * check on the caller's thread; that check books the next one on the global queue, and so on until
 * the number is out of date. The lock guards the listening state, while probing and listener calls
 * happen outside it.
 */
#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/NetworkReachability.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

namespace korvana::platform {

namespace {

bool isCellular(const std::string& interface)
{
    for (const char* prefix : {"wwan", "wwp", "rmnet", "ppp"}) {
        if (interface.starts_with(prefix)) {
            return true;
        }
    }
    return false;
}

// A state file that is missing or empty counts as up, so the route decides; the exact word "down"
// rules a link out.
bool isUp(const std::string& interface)
{
    std::ifstream state("/sys/class/net/" + interface + "/operstate");
    std::string value;
    // Virtual links often say "unknown" while they carry traffic.
    return !state || !(state >> value) || value != "down";
}

/// The status the routing tables give now.
NetworkReachability::Status probe()
{
    bool reachable = false;
    bool ethernet = false;
    // The order of routes does not matter: with default routes over both wwan0 and wlan0,
    // `ethernet` ends up true and the status is the Ethernet or Wi-Fi one.
    auto consider = [&](const std::string& interface) {
        if (interface == "lo" || !isUp(interface)) {
            return;
        }
        reachable = true;
        ethernet = ethernet || !isCellular(interface);
    };
    std::ifstream v4("/proc/net/route");
    std::string line;
    std::getline(v4, line); // header
    while (std::getline(v4, line)) {
        std::istringstream fields(line);
        std::string interface, destination, gateway, flags, refCount, use, metric, mask;
        fields >> interface >> destination >> gateway >> flags >> refCount >> use >> metric >> mask;
        // Addresses are in hexadecimal here, so zero for both destination and mask is the default
        // route. A line cut short leaves the later strings empty and fails the test.
        if (destination == "00000000" && mask == "00000000") {
            consider(interface);
        }
    }
    std::ifstream v6("/proc/net/ipv6_route");
    while (std::getline(v6, line)) {
        std::istringstream fields(line);
        std::string destination, prefixLength, source, sourceLength, nextHop, metric, refCount, use, flags, interface;
        fields >> destination >> prefixLength >> source >> sourceLength >> nextHop >> metric >> refCount >> use >>
            flags >> interface;
        // This table has no header line, and its interface name comes last. A prefix length of 00
        // with 32 zero digits is the IPv6 default route.
        if (prefixLength == "00" && destination == std::string(32, '0') && interface != "lo") {
            consider(interface);
        }
    }
    if (!reachable) {
        return NetworkReachability::Status::notReachable;
    }
    return ethernet ? NetworkReachability::Status::reachableEthernetOrWiFi
                    : NetworkReachability::Status::reachableCellular;
}

class RouteTableReachability final : public NetworkReachability,
                                     public std::enable_shared_from_this<RouteTableReachability> {
public:
    explicit RouteTableReachability(std::chrono::milliseconds interval) : interval_(interval) {}

    Status status() const override { return probe(); }

    void startListening(std::shared_ptr<DispatchQueue> queue, Listener listener) override
    {
        std::uint64_t generation;
        {
            std::lock_guard guard(lock_);
            // A new number retires the chain of checks, and the queued reports, of an earlier
            // round.
            generation = ++generation_;
            queue_ = std::move(queue);
            listener_ = std::move(listener);
            last_ = Status::unknown;
        }
        // Called with the lock free, because `check` takes the same non-recursive mutex.
        check(generation, true);
    }

    void stopListening() override
    {
        std::lock_guard guard(lock_);
        ++generation_;
        listener_ = nullptr;
        queue_ = nullptr;
    }

private:
    /// Reports a change (or the first status) and looks again later, as long
    /// as this round of listening is the current one.
    void check(std::uint64_t generation, bool first)
    {
        // Probed before locking, so that file reads do not hold up other callers.
        const auto now = probe();
        std::shared_ptr<DispatchQueue> queue;
        Listener listener;
        {
            std::lock_guard guard(lock_);
            if (generation != generation_ || !queue_) {
                return;
            }
            queue = queue_;
            if (first || now != last_) {
                last_ = now;
                listener = listener_;
            }
        }
        // Weak, so that neither a queued report nor the pending timer keeps this object alive.
        std::weak_ptr<RouteTableReachability> weakSelf = shared_from_this();
        if (listener) {
            queue->async([weakSelf, generation, listener, now] {
                auto self = weakSelf.lock();
                if (!self) {
                    return;
                }
                {
                    std::lock_guard guard(self->lock_);
                    // Tested again on the listener's queue: listening may have stopped or
                    // restarted since the report was queued.
                    if (generation != self->generation_) {
                        return;
                    }
                }
                // The lock is free here, so the listener may itself start or stop listening.
                listener(now);
            });
        }
        // Booked after the probe is done, so the checks of one round follow one another and do not
        // overlap.
        DispatchQueue::global()->asyncAfter(std::chrono::duration_cast<DispatchQueue::Clock::duration>(interval_),
                                            [weakSelf, generation] {
                                                if (auto self = weakSelf.lock()) {
                                                    self->check(generation, false);
                                                }
                                            });
    }

    const std::chrono::milliseconds interval_;
    mutable std::mutex lock_;
    std::uint64_t generation_ = 0;
    std::shared_ptr<DispatchQueue> queue_;
    Listener listener_;
    Status last_ = Status::unknown;
};

} // namespace

std::shared_ptr<NetworkReachability> NetworkReachability::makeDefault(std::chrono::milliseconds interval)
{
    return std::make_shared<RouteTableReachability>(interval);
}

} // namespace korvana::platform
