// The engine's change channel against the service emulator: a real
// platform WebSocket over TLS to "<prefix>/subscribe", the reconnection task
// and the listener manager subscribing the root, and changes made through the
// emulator's REST API ringing the doorbell. Retry delays run on a manual clock.

#include <KorvanaSync/core/KorvanaSync.h>
#include <KorvanaSync/remote/APIItemWithHash.h>
#include <KorvanaSync/remote/ReconnectionTask.h>
#include <KorvanaSync/remote/RemoteChangeListenerManager.h>
#include <KorvanaSync/remote/WebSocketManager.h>

#include "support/ChannelEmulatorRest.h"
#include "support/ChannelOnlyCommunicator.h"
#include "support/TempFolder.h"
#include "support/TestCertificate.h"

#include <KorvanaEmulator/EmulatorServer.h>

#include <KorvanaPlatform/Clock.h>
#include <KorvanaPlatform/RunLoop.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace korvana::sync {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::ChannelEmulatorRestClient;

/// The host's communicator as the change channel uses it, backed by the
/// emulator: the bearer token of the REST client, a token refresh that asks
/// the test for a new token, and the directory lookup as a real "GET dir".
/// Everything else fails.
class EmulatorChannelCommunicator final : public testing::ChannelOnlyCommunicator {
public:
    explicit EmulatorChannelCommunicator(std::shared_ptr<ChannelEmulatorRestClient> rest)
        : rest_(std::move(rest))
    {
    }

    std::optional<std::string> bearerAccessToken() const override { return rest_->bearer(); }
    void refreshAuthentication(std::function<void(bool)> completion) override
    {
        ++refreshCount;
        completion(newToken ? (rest_->setToken(newToken()), true) : false);
    }
    void directoryInfo(const SyncAPIItemIdentifier& identifier, Completion<ItemWithHashPointer> completion) override
    {
        const std::string key = identifier.kind == SyncAPIItemIdentifier::Kind::pid ? "pid" : "path";
        rest_->send("GET", "dir?members=none&" + key + "=" + testing::channelEmulatorQueryValue(identifier.value),
                    [completion = std::move(completion)](platform::HttpResult result) {
                        auto item = result && result->statusCode == 200
                                        ? json::parse(result->body.begin(), result->body.end(), nullptr, false)
                                        : json(json::value_t::discarded);
                        if (!item.is_object()) {
                            completion(std::unexpected(SyncAPIError::unknown()));
                            return;
                        }
                        completion(std::make_shared<APIItemWithHash>(
                            item.at("id").get<std::string>(), std::nullopt, "", ItemType::directory,
                            item.at("path").get<std::string>(), std::nullopt, common::Date{},
                            item.at("nhash").get<std::string>(), item.at("chash").get<std::string>(),
                            item.at("mhash").get<std::string>(), std::nullopt, true, true, false));
                    });
    }

    int refreshCount = 0;
    /// Gives the refreshed token; none: the refresh fails.
    std::function<std::string()> newToken;

private:
    std::shared_ptr<ChannelEmulatorRestClient> rest_;
};

class EmulatorChannelStatus final : public SyncStatusProvider {
public:
    UserInitiatedSyncStatus userInitiatedSyncStatus() const override { return status; }
    UserInitiatedSyncStatus status = UserInitiatedSyncStatus::enabled;
};

/// What reaches the engine, with the arrival time of each doorbell.
class EmulatorChannelObserver final : public RemoteChangesObserver {
public:
    struct Doorbell {
        WebSocketSubscription subscription;
        std::string contentHash;
        std::string metaHash;
        std::chrono::steady_clock::time_point arrival;
    };

    void webSocketDidChangeConnectionStatus(ConnectionSyncStatus status) override { statuses.push_back(status); }
    void webSocketDidReceiveDoorbell(const WebSocketSubscription& subscription, const std::string& contentHash,
                                     const std::string& metaHash) override
    {
        doorbells.push_back({subscription, contentHash, metaHash, std::chrono::steady_clock::now()});
    }
    void webSocketDidReceiveEvent(WebSocketSubscriptionEvent) override { ++events; }

    bool isOnline() const { return !statuses.empty() && statuses.back() == ConnectionSyncStatus::online; }

    std::vector<ConnectionSyncStatus> statuses;
    std::vector<Doorbell> doorbells;
    int events = 0;
};

class RemoteChannelEmulatorTest : public ::testing::Test {
protected:
    RemoteChannelEmulatorTest()
    {
        // One certificate for every start, as a real server keeps its own.
        options.dataFolder = dataFolder.path();
        options.certificateFile = certificates.certificateFile();
        options.keyFile = certificates.keyFile();
        // Every doorbell counted here comes from a change the test makes.
        options.ringNewSubscriptions = false;
        server.start(options);
        userId = server.addUser("alice");
        token = server.issueToken(userId);
        rest = std::make_shared<ChannelEmulatorRestClient>(server.baseURL(), certificates.certificateFile(), token);
        communicator = std::make_shared<EmulatorChannelCommunicator>(rest);

        platform::WebSocketRequest request;
        request.url = "wss" + server.baseURL().substr(std::string("https").size()) + "/subscribe";
        request.headers = KorvanaSync::RemoteChangeListener::WebSocket::customHeaders();
        request.subProtocols = KorvanaSync::RemoteChangeListener::WebSocket::urlProtocol();
        request.caFile = certificates.certificateFile();
        reconnectionTask = std::make_shared<ReconnectionTask>(10s, clock);
        listener = std::make_shared<RemoteChangeListenerManager>(observer, communicator, reconnectionTask, status);
        manager = WebSocketManager::create(platform::WebSocket::create(request), listener);
    }

    ~RemoteChannelEmulatorTest() override
    {
        status->status = UserInitiatedSyncStatus::paused;
        manager->disconnect();
        pumpUntil([this] { return !reconnectionTask->isRunning(); }, 5s);
        server.stop();
    }

    static bool pumpUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout = 20s)
    {
        return platform::RunLoop::main().runUntil(predicate, timeout);
    }

    void start()
    {
        listener->listenForRemoteChanges(manager, {SubscribableItem("/", true)});
        ASSERT_TRUE(pumpUntil([this] { return observer->isOnline(); }));
    }

    /// Sends a change (a new directory below the root) and pumps until its
    /// answer and the next doorbell are there; the time from sending to the
    /// doorbell reaching the engine.
    std::optional<std::chrono::steady_clock::duration> changeAndWaitForDoorbell(const std::string& name)
    {
        const auto before = observer->doorbells.size();
        auto httpStatus = std::make_shared<int>(-1);
        const auto sent = std::chrono::steady_clock::now();
        rest->send("POST", rest->createDirectoryQuery("/" + name),
                   [httpStatus](platform::HttpResult result) { *httpStatus = result ? result->statusCode : 0; });
        const bool arrived = pumpUntil([&] { return *httpStatus != -1 && observer->doorbells.size() > before; });
        EXPECT_TRUE(arrived) << "change " << name << ": status " << *httpStatus;
        EXPECT_EQ(*httpStatus, 200);
        if (!arrived) {
            return std::nullopt;
        }
        return observer->doorbells[before].arrival - sent;
    }

    testing::TempFolder dataFolder;
    platform::testing::TestCertificateFiles certificates;
    emulator::EmulatorOptions options;
    emulator::EmulatorServer server;
    std::string userId;
    std::string token;
    std::shared_ptr<ChannelEmulatorRestClient> rest;
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    std::shared_ptr<EmulatorChannelCommunicator> communicator;
    std::shared_ptr<EmulatorChannelStatus> status = std::make_shared<EmulatorChannelStatus>();
    std::shared_ptr<EmulatorChannelObserver> observer = std::make_shared<EmulatorChannelObserver>();
    std::shared_ptr<ReconnectionTask> reconnectionTask;
    std::shared_ptr<RemoteChangeListenerManager> listener;
    std::shared_ptr<WebSocketManager> manager;
};

TEST_F(RemoteChannelEmulatorTest, RestChangesRingTheRootSubscriptionWithTheNewHashes)
{
    start();
    const auto [rootStatus, root] = rest->root();
    ASSERT_EQ(rootStatus, 200) << root;
    const auto subscriptions = manager->subscribedFolders();
    ASSERT_EQ(subscriptions.size(), 1U);
    EXPECT_EQ(subscriptions[0].directoryPublicID, root.at("id").get<std::string>());
    EXPECT_TRUE(subscriptions[0].recursive);
    EXPECT_EQ(server.channelConnectionCount(), 1U);

    // A change in the root, then one deeper down: the recursive root
    // subscription rings for both with the root's hashes after the change.
    ASSERT_TRUE(changeAndWaitForDoorbell("a"));
    auto [afterStatus, after] = rest->root();
    ASSERT_EQ(afterStatus, 200);
    ASSERT_EQ(observer->doorbells.size(), 1U);
    EXPECT_EQ(observer->doorbells[0].subscription, subscriptions[0]);
    EXPECT_EQ(observer->doorbells[0].contentHash, after.at("chash").get<std::string>());
    EXPECT_EQ(observer->doorbells[0].metaHash, after.at("mhash").get<std::string>());
    EXPECT_NE(observer->doorbells[0].contentHash, root.at("chash").get<std::string>());

    ASSERT_TRUE(changeAndWaitForDoorbell("a/b"));
    std::tie(afterStatus, after) = rest->root();
    ASSERT_EQ(observer->doorbells.size(), 2U);
    EXPECT_EQ(observer->doorbells[1].subscription, subscriptions[0]);
    EXPECT_EQ(observer->doorbells[1].contentHash, after.at("chash").get<std::string>());
    EXPECT_EQ(observer->doorbells[1].metaHash, after.at("mhash").get<std::string>());

    // A read changes nothing; the access event reaches the engine too.
    EXPECT_EQ(rest->call("GET", "dir?path=%2Fa").first, 200);
    server.notifyAccessChange(userId);
    ASSERT_TRUE(pumpUntil([this] { return observer->events == 1; }));
    EXPECT_EQ(observer->doorbells.size(), 2U);
}

TEST_F(RemoteChannelEmulatorTest, ExpiredTokenIsRefreshedAndTheHandshakeRetriedAtOnce)
{
    server.expireToken(token);
    communicator->newToken = [this] { return server.issueToken(userId); };
    start(); // the manual clock never moves: the retry after a refresh does not wait
    EXPECT_EQ(communicator->refreshCount, 1);
    EXPECT_EQ(server.channelConnectionCount(), 1U);
    EXPECT_EQ(manager->subscribedFolders().size(), 1U);
    EXPECT_TRUE(changeAndWaitForDoorbell("after-refresh"));
}

TEST_F(RemoteChannelEmulatorTest, ReconnectsWhenTheEmulatorComesBackOnTheSamePort)
{
    start();
    const auto port = server.port();
    const auto firstSubscription = manager->subscribedFolders().at(0);

    // The server goes away: the first attempt fails and the next one waits
    // for the reconnection delay.
    server.stop();
    ASSERT_TRUE(pumpUntil([this] { return !observer->isOnline() && clock->pendingCount() > 0; }));
    EXPECT_EQ(clock->nextDeadline(), clock->now() + 10s);

    // Back on the same port with the same data folder; its tokens are new,
    // so the handshake is refused once and the token refreshed.
    options.port = port;
    try {
        server.start(options);
    } catch (const std::runtime_error& error) {
        GTEST_SKIP() << "port " << port << " cannot be bound again: " << error.what();
    }
    ASSERT_EQ(server.addUser("alice"), userId);
    communicator->newToken = [this] { return server.issueToken(userId); };
    clock->advance(10s);
    ASSERT_TRUE(pumpUntil([this] { return observer->isOnline(); }));
    EXPECT_EQ(communicator->refreshCount, 1);
    const auto subscriptions = manager->subscribedFolders();
    ASSERT_EQ(subscriptions.size(), 1U);
    EXPECT_EQ(subscriptions[0].directoryPublicID, firstSubscription.directoryPublicID);

    ASSERT_TRUE(changeAndWaitForDoorbell("after-restart"));
    EXPECT_EQ(observer->doorbells.back().subscription, subscriptions[0]);
}

TEST_F(RemoteChannelEmulatorTest, DoorbellLatencyOverAHundredChanges)
{
    start();
    std::vector<std::chrono::steady_clock::duration> latencies;
    for (int i = 0; i < 100; ++i) {
        auto latency = changeAndWaitForDoorbell("d" + std::to_string(i));
        ASSERT_TRUE(latency);
        latencies.push_back(*latency);
    }
    std::sort(latencies.begin(), latencies.end());
    const auto micros = [](std::chrono::steady_clock::duration d) {
        return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    };
    const auto median = micros(latencies[latencies.size() / 2]);
    const auto p90 = micros(latencies[latencies.size() * 9 / 10]);
    RecordProperty("doorbell_latency_median_us", std::to_string(median));
    RecordProperty("doorbell_latency_p90_us", std::to_string(p90));
    std::cout << "doorbell latency over 100 changes: median " << median << " us, p90 " << p90 << " us\n";
    // Every change rang exactly once.
    EXPECT_EQ(observer->doorbells.size(), 100U);
}

} // namespace
} // namespace korvana::sync
