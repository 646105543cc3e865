/*
 * Tests the business connectivity manager on top of an api manager fed by a fake reachability
 * source. A reported status travels from the fake through the api manager to the business manager,
 * which notifies its subscribers; each of these then reads the state back and records it. Offline
 * simulation enters at the business manager and reaches the subscribers the same way. The tests
 * compare the recorded sequences, also after a subscriber or the manager is gone and with two
 * threads notifying at once.
 */
#include <KorvanaBusiness/BusinessLog.h>
#include <KorvanaBusiness/KorvanaConnectivityManager.h>

#include <support/BusinessTestSupport.h>
#include <support/FakeReachability.h>

#include <LogTestSupport.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace korvana::business {
namespace {

using testing::FakeReachability;
using testing::VerboseChannel;
using Status = platform::NetworkReachability::Status;

/// Records what the manager reports at each notification.
class RecordingSubscriber final : public ConnectivityChangeSubscriber {
public:
    Identifier<UUID> identifier() const override { return id_; }
    // Queries the manager from inside the notification, so the manager has to answer its getters
    // while it notifies. The mutex is needed because notifications may arrive on several threads.
    void connectionChanged(ConnectivityManager& manager) override
    {
        std::lock_guard lock(mutex_);
        seen_.emplace_back(manager.hasInternetConnection(), manager.connectionType());
    }
    // Returns a copy made under the lock, so the caller can compare it while further notifications
    // arrive.
    std::vector<std::pair<bool, ConnectionType>> seen() const
    {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    const Identifier<UUID> id_{UUID::random()};
    mutable std::mutex mutex_;
    std::vector<std::pair<bool, ConnectionType>> seen_;
};

struct ConnectivityFixture : ::testing::Test {
    // Must stay declared before manager, whose initialiser passes it on.
    std::shared_ptr<FakeReachability> reachability = std::make_shared<FakeReachability>();
    std::shared_ptr<KorvanaConnectivityManager> manager =
        KorvanaConnectivityManager::create(std::make_shared<api::KorvanaConnectivityManager>(reachability));
    std::shared_ptr<RecordingSubscriber> subscriber = std::make_shared<RecordingSubscriber>();
};

TEST_F(ConnectivityFixture, OfflineSimulationNotifiesOncePerSwitchAndKeepsTheRealType)
{
    ASSERT_TRUE(manager->add(subscriber));
    reachability->report(Status::reachableCellular);
    EXPECT_TRUE(manager->hasInternetConnection());

    manager->setOfflineSimulation(true);
    // Repeating the current state notifies nobody. The five calls here, one report and four
    // switches, thus leave three entries: online, offline, online. The type stays cellular
    // throughout, as the simulation hides only the connection.
    manager->setOfflineSimulation(true);
    EXPECT_FALSE(manager->hasInternetConnection());
    EXPECT_EQ(manager->connectionType(), ConnectionType::cellular);

    manager->setOfflineSimulation(false);
    manager->setOfflineSimulation(false);
    EXPECT_TRUE(manager->hasInternetConnection());
    EXPECT_EQ(subscriber->seen(), (std::vector<std::pair<bool, ConnectionType>>{
                                      {true, ConnectionType::cellular},
                                      {false, ConnectionType::cellular},
                                      {true, ConnectionType::cellular},
                                  }));
}

TEST_F(ConnectivityFixture, ReachabilityReportsMapToTheBusinessView)
{
    ASSERT_TRUE(manager->add(subscriber));
    VerboseChannel verbose(BusinessLogChannel::connectivity);
    platform::testing::LogCapture log("Connectivity");
    // The last three rows all map to {false, unknown}, yet each must produce its own entry.
    // Reports are passed on even when the view stays the same, unlike repeated simulation
    // switches.
    const std::vector<std::pair<Status, std::pair<bool, ConnectionType>>> table = {
        {Status::reachableEthernetOrWiFi, {true, ConnectionType::ethernetOrWiFi}},
        {Status::reachableCellular, {true, ConnectionType::cellular}},
        {Status::notReachable, {false, ConnectionType::unknown}},
        {Status::unknown, {false, ConnectionType::unknown}},
        {static_cast<Status>(97), {false, ConnectionType::unknown}}, // nonsense from the layer below
    };
    std::vector<std::pair<bool, ConnectionType>> expected;
    for (const auto& [status, view] : table) {
        reachability->report(status);
        expected.push_back(view);
    }
    EXPECT_EQ(subscriber->seen(), expected);
    const auto records = log.records();
    // One log record for each report. This has to be an assertion that stops the test, as
    // records[1] is read next; that record belongs to the cellular row, whose type is logged as
    // "wwan".
    ASSERT_EQ(records.size(), table.size());
    EXPECT_EQ(records[1].message,
              "connection status changes. NetworkConnectivityInfo(hasInternetConnection: true, connectionType: wwan)");
}

TEST_F(ConnectivityFixture, SubscriberListFailuresLeaveItUnchanged)
{
    ASSERT_TRUE(manager->add(subscriber));
    // The refused second add must not leave a double entry: the report below has to arrive once,
    // not twice.
    EXPECT_EQ(manager->add(subscriber).error(), MultiDelegateError::alreadyAdded());
    RecordingSubscriber stranger;
    EXPECT_EQ(manager->remove(stranger).error(), MultiDelegateError::notFound());
    reachability->report(Status::notReachable);
    EXPECT_EQ(subscriber->seen().size(), 1U);
    ASSERT_TRUE(manager->remove(*subscriber));
    reachability->report(Status::reachableEthernetOrWiFi);
    EXPECT_EQ(subscriber->seen().size(), 1U);
}

TEST(KorvanaConnectivityManager, AReleasedManagerOnlyLogs)
{
    auto reachability = std::make_shared<FakeReachability>();
    auto api = std::make_shared<api::KorvanaConnectivityManager>(reachability);
    auto subscriber = std::make_shared<RecordingSubscriber>();
    {
        // This block holds the only named pointer to the manager, while api and reachability live
        // on. The report after it therefore reaches an api manager whose listener is gone.
        auto manager = KorvanaConnectivityManager::create(api);
        ASSERT_TRUE(manager->add(subscriber));
    }
    VerboseChannel verbose(BusinessLogChannel::connectivity);
    platform::testing::LogCapture log("Connectivity");
    reachability->report(Status::notReachable);
    EXPECT_TRUE(subscriber->seen().empty());
    EXPECT_EQ(log.records().size(), 1U);
}

// A network report and simulation switches arriving together: every walk
// reaches every subscriber once.
TEST_F(ConnectivityFixture, ConcurrentNotificationsEachReachEverySubscriber)
{
    std::vector<std::shared_ptr<RecordingSubscriber>> subscribers;
    for (int i = 0; i < 8; ++i) {
        subscribers.push_back(std::make_shared<RecordingSubscriber>());
        // These assertions run before the threads exist. Leaving the test early with a thread
        // still joinable would end the whole program.
        ASSERT_TRUE(manager->add(subscribers.back()));
    }
    constexpr int reports = 50;
    // Holds both threads in their loops until both have been created, so that their notifications
    // overlap.
    std::atomic<bool> go{false};
    std::thread network([&] {
        while (!go) {
        }
        for (int i = 0; i < reports; ++i) {
            reachability->report(i % 2 == 0 ? Status::reachableCellular : Status::reachableEthernetOrWiFi);
        }
    });
    std::thread simulation([&] {
        while (!go) {
        }
        for (int i = 0; i < reports; ++i) {
            // Starts with true and then alternates, so each of the 50 calls changes the state and
            // notifies; a repeated value would be swallowed and spoil the count.
            manager->setOfflineSimulation(i % 2 == 0);
        }
    });
    go = true;
    network.join();
    simulation.join();
    for (const auto& s : subscribers) {
        // 50 reports and 50 switches make 100 entries for each subscriber. Only the number is
        // checked, since the order depends on how the threads interleave.
        EXPECT_EQ(s->seen().size(), static_cast<std::size_t>(2 * reports));
    }
}

} // namespace
} // namespace korvana::business
