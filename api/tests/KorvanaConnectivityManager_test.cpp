/*
 * Checks how reachability states become connectivity information and who is told about a change. A
 * fake whose status the test sets stands in for the network; it calls its listener directly, so
 * results can be checked right after each report. The last test runs the default implementation
 * instead, whose report goes through the main dispatch queue and so needs the main run loop to
 * turn.
 */
#include <KorvanaAPI/KorvanaConnectivityManager.h>

#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/RunLoop.h>

#include <gtest/gtest.h>

using namespace korvana::api;
using korvana::platform::NetworkReachability;
using Status = NetworkReachability::Status;
using Type = NetworkConnectivityInfo::ConnectionType;
using namespace std::chrono_literals;

namespace {

/// Reachability whose status the test sets; reports go straight to the listener.
class FakeReachability : public NetworkReachability {
public:
    Status current = Status::unknown;
    Listener listener;
    int starts = 0;

    Status status() const override { return current; }
    // The queue is ignored, which is what makes reports synchronous; a new listener replaces the
    // previous one.
    void startListening(std::shared_ptr<korvana::platform::DispatchQueue>, Listener newListener) override
    {
        ++starts;
        listener = std::move(newListener);
    }
    void stopListening() override { listener = nullptr; }
    void report(Status status)
    {
        // The status is set before the listener runs, so a listener that asks for it sees the new
        // value.
        current = status;
        if (listener) {
            listener(status);
        }
    }
};

} // namespace

TEST(KorvanaConnectivityManager, MapsReachabilityAndReportsToTheCurrentCallback)
{
    const std::pair<Status, NetworkConnectivityInfo> table[] = {
        {Status::reachableEthernetOrWiFi, {true, Type::ethernetOrWiFi}},
        {Status::reachableCellular, {true, Type::wwan}},
        {Status::notReachable, {false, std::nullopt}},
        {Status::unknown, {false, std::nullopt}},
    };
    auto fake = std::make_shared<FakeReachability>();
    KorvanaConnectivityManager manager(fake);
    std::vector<NetworkConnectivityInfo> seen;
    manager.setConnectionStatusChanged([&](NetworkConnectivityInfo info) { seen.push_back(info); });
    for (const auto& [status, expected] : table) {
        fake->report(status);
        EXPECT_EQ(manager.networkConnectivity(), expected);
        EXPECT_EQ(manager.isReachable(), expected.hasInternetConnection);
    }
    ASSERT_EQ(seen.size(), 4U);
    EXPECT_EQ(seen[1], (NetworkConnectivityInfo{true, Type::wwan}));

    // An empty callback still restarts listening; reports are then dropped.
    manager.setConnectionStatusChanged(nullptr);
    // Each call to set the callback starts listening once, so two calls make two starts.
    EXPECT_EQ(fake->starts, 2);
    fake->report(Status::reachableCellular);
    EXPECT_EQ(seen.size(), 4U);
    manager.stopListening();
    EXPECT_FALSE(fake->listener);
}

TEST(KorvanaConnectivityManager, WithoutReachabilityNothingIsReachable)
{
    KorvanaConnectivityManager manager(nullptr);
    // A manager without a reachability object must accept a callback, leave it uncalled and answer
    // with the default value.
    bool called = false;
    manager.setConnectionStatusChanged([&](auto) { called = true; });
    EXPECT_FALSE(manager.isReachable());
    EXPECT_EQ(manager.networkConnectivity(), NetworkConnectivityInfo{});
    EXPECT_FALSE(called);
}

TEST(NetworkReachability, RouteTableReportsItsStatusOnceOnStart)
{
    auto reachability = NetworkReachability::makeDefault(50ms);
    std::vector<Status> reports;
    reachability->startListening(korvana::platform::DispatchQueue::main(), [&](Status status) { reports.push_back(status); });
    // The wait ends at the first report; the ten seconds only bound a run in which none arrives.
    ASSERT_TRUE(korvana::platform::RunLoop::main().runUntil([&] { return !reports.empty(); }, 10s));
    EXPECT_EQ(reports.front(), reachability->status());
    EXPECT_NE(reports.front(), Status::unknown);
    reachability->stopListening();
}
