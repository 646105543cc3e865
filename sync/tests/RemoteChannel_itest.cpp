/*
 * Exercises the change channel over a real TLS connection, at two levels. RemoteChannelTest joins
 * all the parts: the listener looks up the folder through the communicator, the manager subscribes
 * to it, and doorbells, events and status changes come out at the observer. WebSocketManagerTest
 * drives the manager alone and sends each answer by hand, so that the order of completions and
 * delegate calls can be read from one log. Waits pump the main run loop under a real-time limit,
 * whereas request lifetimes and retry delays pass only when a test advances the manual clock.
 */
#include <KorvanaSync/core/KorvanaSync.h>
#include <KorvanaSync/remote/APIItemWithHash.h>
#include <KorvanaSync/remote/ReconnectionTask.h>
#include <KorvanaSync/remote/RemoteChangeListenerManager.h>
#include <KorvanaSync/remote/WebSocketManager.h>

#include "support/ChannelLogCapture.h"
#include "support/ChannelOnlyCommunicator.h"
#include "support/TestWebSocketServer.h"

#include <KorvanaPlatform/Clock.h>
#include <KorvanaPlatform/RunLoop.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <KorvanaSync/core/SyncLog.h>

#include <KorvanaPlatform/Logger.h>

#include <atomic>
#include <mutex>

namespace korvana::sync {
namespace {

using namespace std::chrono_literals;
using platform::testing::TestWebSocketServer;
using json = nlohmann::json;
using testing::ChannelLogCapture;
using ErrorKind = RemoteChangesListenerError::Kind;

/// The host's communicator as the change channel uses it: a bearer token, a
/// token refresh and the root directory's lookup; everything else fails.
class ChannelTestCommunicator final : public testing::ChannelOnlyCommunicator {
public:
    // The value includes the scheme, because it is sent as the Authorization header exactly as
    // returned here.
    std::optional<std::string> bearerAccessToken() const override { return "Bearer channel-token"; }
    void refreshAuthentication(std::function<void(bool)> completion) override
    {
        ++refreshCount;
        // The hook runs before the completion, so a test can change the server's behaviour before
        // the listener learns of the result and tries again.
        if (onRefresh) {
            onRefresh();
        }
        completion(refreshSucceeds);
    }
    void directoryInfo(const SyncAPIItemIdentifier& identifier, Completion<ItemWithHashPointer> completion) override
    {
        lookedUpPaths.push_back(identifier.value);
        // Whatever path is asked for, the answer is a directory with the identifier "root-pid",
        // which the subscription request then has to carry. The completion is called before this
        // method returns.
        completion(std::make_shared<APIItemWithHash>("root-pid", std::nullopt, "", ItemType::directory, "/",
                                                     std::nullopt, common::Date{}, "", "", "", std::nullopt, true,
                                                     true, false));
    }

    std::atomic<int> refreshCount{0};
    // False makes the listener take the path of a failed refresh, which waits for the reconnection
    // delay.
    bool refreshSucceeds = true;
    std::function<void()> onRefresh;
    std::vector<std::string> lookedUpPaths;

};

class ChannelTestStatus final : public SyncStatusProvider {
public:
    // Returns whatever the field holds at the moment of asking, so a test can pause or enable sync
    // by assigning to it.
    UserInitiatedSyncStatus userInitiatedSyncStatus() const override { return status; }
    UserInitiatedSyncStatus status = UserInitiatedSyncStatus::enabled;
};

class ChannelTestObserver final : public RemoteChangesObserver {
public:
    void webSocketDidChangeConnectionStatus(ConnectionSyncStatus status) override { statuses.push_back(status); }
    void webSocketDidReceiveDoorbell(const WebSocketSubscription& subscription, const std::string& contentHash,
                                     const std::string& metaHash) override
    {
        // The arguments are references, so copies are stored that outlive the call.
        doorbells.push_back({subscription, contentHash, metaHash});
    }
    void webSocketDidReceiveEvent(WebSocketSubscriptionEvent) override { ++events; }

    struct Doorbell {
        WebSocketSubscription subscription;
        std::string contentHash;
        std::string metaHash;
    };
    // The whole history is kept in order, and its last entry is the current status.
    std::vector<ConnectionSyncStatus> statuses;
    std::vector<Doorbell> doorbells;
    int events = 0;
};

/// The whole change channel against the local TLS test server; the server
/// answers every subscription itself (see `pumpUntil`). Time-outs and retry
/// delays run on a manual clock.
class RemoteChannelTest : public ::testing::Test {
protected:
    // Echo is off so that the server says only what a test makes it send; an echoed "sub" would
    // reach the manager as if it were a server message.
    RemoteChannelTest()
        : server(TestWebSocketServer::Options{.tls = true, .echo = false})
    {
        platform::WebSocketRequest request;
        request.url = server.url("/2.1/subscribe");
        request.headers = KorvanaSync::RemoteChangeListener::WebSocket::customHeaders();
        request.subProtocols = KorvanaSync::RemoteChangeListener::WebSocket::urlProtocol();
        // The client verifies the TLS handshake against the test server's own certificate.
        request.caFile = server.certificateFile();
        socket = platform::WebSocket::create(request);
        // The reconnection task and the manager share one clock, so advancing it moves both the 10
        // s retry delay and the 30 s request lifetime. The 10 s steps used in these tests make a
        // retry due without expiring a new request.
        reconnectionTask = std::make_shared<ReconnectionTask>(10s, clock);
        // The listener comes first because the manager takes it as its delegate. The listener gets
        // to know the manager later, as an argument of its calls.
        listener = std::make_shared<RemoteChangeListenerManager>(observer, communicator, reconnectionTask, status);
        manager = WebSocketManager::create(socket, listener, WebSocketManager::Options{30s, clock});
    }

    ~RemoteChannelTest() override
    {
        // Pausing has to come before the disconnect, so that the listener sees sync as switched
        // off and does not open a new connection. The loop is then pumped until the reconnection
        // task is idle, for at most 2 s, while the fixture's members still exist.
        status->status = UserInitiatedSyncStatus::paused;
        manager->disconnect();
        pumpUntil([this] { return !reconnectionTask->isRunning(); }, 2s);
    }

    /// Pumps the main loop until `predicate` holds, answering each new "sub"
    /// the server received (unless `answerSubscriptions` is off).
    bool pumpUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout = 15s)
    {
        return platform::RunLoop::main().runUntil(
            [&] {
                // Answers go out each time the predicate is checked, and before it, so a wait for
                // the online status can make progress by itself.
                answerNewSubscriptions();
                return predicate();
            },
            timeout);
    }

    void answerNewSubscriptions()
    {
        // The server's list goes on growing across reconnections, and the cursor is kept as well.
        // After a reconnect only the new requests are answered, and none is answered twice.
        auto texts = server.receivedTexts();
        for (; answered < texts.size(); ++answered) {
            // With answering switched off a text still counts as handled, so switching it on later
            // does not answer old requests.
            if (!answerSubscriptions) {
                continue;
            }
            // With exceptions disabled, malformed text yields a discarded value. That has to be
            // tested first, because value() throws on anything that is not an object.
            auto message = json::parse(texts[answered], nullptr, false);
            if (message.is_discarded() || message.value("name", "") != "sub") {
                continue;
            }
            const auto& args = message["args"];
            if (args.contains("event")) {
                server.sendText(json{{"name", "subresult"}, {"args", {{"code", 200}, {"event", args["event"]}}}}.dump());
            } else {
                // Each directory is given the number 1, which the doorbells in the tests below
                // use. This suits tests that subscribe to a single folder.
                server.sendText(
                    json{{"name", "subresult"}, {"args", {{"code", 200}, {"id", 1}, {"pid", args["pid"]}}}}.dump());
            }
        }
    }

    bool isOnline() const
    {
        // The list is empty until the first status arrives, and back() must not be called on an
        // empty vector.
        return !observer->statuses.empty() && observer->statuses.back() == ConnectionSyncStatus::online;
    }

    // Subscribes to the root and returns once the last reported status is online. By then the
    // server has received the requests and answered them.
    void start()
    {
        listener->listenForRemoteChanges(manager, {SubscribableItem("/", true)});
        ASSERT_TRUE(pumpUntil([this] { return isOnline(); }));
    }

    // Members are destroyed in reverse order, so the server, being declared first, outlives the
    // manager and the socket that are connected to it.
    TestWebSocketServer server;
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    std::shared_ptr<ChannelTestCommunicator> communicator = std::make_shared<ChannelTestCommunicator>();
    std::shared_ptr<ChannelTestStatus> status = std::make_shared<ChannelTestStatus>();
    std::shared_ptr<ChannelTestObserver> observer = std::make_shared<ChannelTestObserver>();
    std::shared_ptr<platform::WebSocket> socket;
    std::shared_ptr<ReconnectionTask> reconnectionTask;
    std::shared_ptr<RemoteChangeListenerManager> listener;
    std::shared_ptr<WebSocketManager> manager;
    std::size_t answered = 0;
    bool answerSubscriptions = true;
};

TEST_F(RemoteChannelTest, SubscribesTheRootAndTheEventAndDeliversDoorbells)
{
    start();
    EXPECT_EQ(communicator->lookedUpPaths, std::vector<std::string>{"/"});
    auto handshakes = server.handshakes();
    ASSERT_FALSE(handshakes.empty());
    EXPECT_EQ(handshakes.back().target, "/2.1/subscribe");
    EXPECT_EQ(handshakes.back().value("Authorization"), "Bearer channel-token");
    auto texts = server.receivedTexts();
    // Exactly two requests are sent, the folder's first and the event's second.
    ASSERT_EQ(texts.size(), 2U);
    EXPECT_EQ(json::parse(texts[0]), json::parse(R"({"name":"sub","args":{"pid":"root-pid","recursive":true}})"));
    EXPECT_EQ(json::parse(texts[1]), json::parse(R"({"name":"sub","args":{"event":"user_acl_changed"}})"));
    // The number 1 comes from the fixture's answer; the recursive flag comes from the request, as
    // the answer does not contain it.
    EXPECT_EQ(manager->subscribedFolders(), (std::vector<WebSocketSubscription>{{1, "root-pid", true}}));

    server.sendText(R"({"name":"doorbell","args":{"subs_id":1,"tld_chash":"c1","tld_mhash":"m1"}})");
    server.sendText(R"({"name":"event","args":{"event":"user_acl_changed"}})");
    // The event was sent after the doorbell on the same connection, so once it has been delivered
    // the doorbell must have been delivered too.
    ASSERT_TRUE(pumpUntil([this] { return observer->events == 1; }));
    ASSERT_EQ(observer->doorbells.size(), 1U);
    EXPECT_EQ(observer->doorbells[0].subscription.directoryPublicID, "root-pid");
    EXPECT_EQ(observer->doorbells[0].contentHash, "c1");
    EXPECT_EQ(observer->doorbells[0].metaHash, "m1");

    // The same list again changes nothing.
    listener->listenForRemoteChanges(manager, {SubscribableItem("/", true)});
    EXPECT_FALSE(reconnectionTask->isRunning());
}

TEST_F(RemoteChannelTest, BadInputIsReportedWithoutResettingTheConnection)
{
    start();
    server.sendText("this is not json");
    server.sendText(R"({"name":"mystery","args":{}})");
    server.sendBinary({1, 2, 3});
    // No subscription has the number 42, so this doorbell must be dropped without reaching the
    // observer.
    server.sendText(R"({"name":"doorbell","args":{"subs_id":42,"tld_chash":"c","tld_mhash":"m"}})");
    // This valid doorbell marks the end of the bad input. Messages are handled in order, so once
    // it arrives the four before it have been dealt with, and a count of 1 shows that none of them
    // was passed on.
    server.sendText(R"({"name":"doorbell","args":{"subs_id":1,"tld_chash":"after","tld_mhash":"m"}})");
    ASSERT_TRUE(pumpUntil([this] { return observer->doorbells.size() == 1; }));
    EXPECT_EQ(observer->doorbells[0].contentHash, "after");
    // A reset would have opened a second connection.
    EXPECT_EQ(server.acceptedConnectionCount(), 1U);
    EXPECT_EQ(manager->connectionState(), WebSocketManager::ConnectionState::connected);
    EXPECT_FALSE(reconnectionTask->isRunning());
}

TEST_F(RemoteChannelTest, ServerErrorsAndOversizedMessagesReconnect)
{
    // The limit of 1024 bytes leaves room for the subscription answers but not for the 4096 bytes
    // sent further down.
    socket->setMaximumMessageSize(1024);
    start();
    server.sendText(R"({"name":"generic_error","args":{"code":500}})");
    // Both conditions are needed: right after the error the last status may still be the online of
    // the old session. The clock is not advanced in this test, so neither reconnection waits for
    // the 10 s delay.
    ASSERT_TRUE(pumpUntil([this] { return server.openedSessionCount() == 2 && isOnline(); }));

    // The text is not JSON either, but unreadable text alone leaves the connection open, as the
    // previous test shows. Here it is the size that forces the reconnect.
    server.sendText(std::string(4096, 'x'));
    ASSERT_TRUE(pumpUntil([this] { return server.openedSessionCount() == 3 && isOnline(); }));
    // A new session replaces the list of subscriptions; adding to it would give 3 after two
    // reconnects.
    EXPECT_EQ(manager->subscribedFolders().size(), 1U);
}

TEST_F(RemoteChannelTest, RefusedHandshakeRefreshesTheTokenAndRetriesAtOnce)
{
    // A refused upgrade with 403 is the case that asks for a new access token.
    server.setMode(TestWebSocketServer::Mode::refuseUpgrade, 403);
    // The server starts to accept only during the refresh, so going online proves that the refresh
    // came before the successful attempt.
    communicator->onRefresh = [this] { server.setMode(TestWebSocketServer::Mode::accept); };
    start(); // no clock advance: the retry after a refresh does not wait
    EXPECT_EQ(communicator->refreshCount.load(), 1);
}

TEST_F(RemoteChannelTest, FailedRefreshWaitsTheReconnectionDelay)
{
    server.setMode(TestWebSocketServer::Mode::refuseUpgrade, 403);
    communicator->refreshSucceeds = false;
    listener->listenForRemoteChanges(manager, {SubscribableItem("/", true)});
    // Waits until the retry timer is set. If the clock were advanced earlier, the timer would
    // start from the later time and would not be due after the 10 s step below.
    ASSERT_TRUE(pumpUntil([this] { return communicator->refreshCount == 1 && clock->pendingCount() > 0; }));
    // The full delay is still ahead, counted from the manual clock's current time.
    EXPECT_EQ(clock->nextDeadline(), clock->now() + 10s);
    server.setMode(TestWebSocketServer::Mode::accept);
    clock->advance(10s);
    ASSERT_TRUE(pumpUntil([this] { return isOnline(); }));
}

TEST_F(RemoteChannelTest, ReconnectsAfterTheServerRestarts)
{
    start();
    // The server goes away: handshakes break off until it is back.
    server.setMode(TestWebSocketServer::Mode::closeDuringHandshake);
    server.dropConnection();
    // The second connection shows that the first attempt after a drop is made at once, without a
    // clock step. It breaks off during the handshake, and only the attempt after it has to wait.
    // Accepted connections are counted here, since a handshake that fails opens no session.
    ASSERT_TRUE(pumpUntil([this] {
        // A retry disconnects first, then waits: the manager stays "disconnecting".
        return server.acceptedConnectionCount() == 2 && !isOnline() &&
               manager->connectionState() == WebSocketManager::ConnectionState::disconnecting;
    }));
    // The next attempt waits for the reconnection delay.
    pumpUntil([] { return false; }, 100ms);
    // The 100 ms of real time give a premature attempt the chance to show itself in this count.
    EXPECT_EQ(server.acceptedConnectionCount(), 2U);

    server.setMode(TestWebSocketServer::Mode::accept);
    clock->advance(10s);
    ASSERT_TRUE(pumpUntil([this] { return isOnline(); }));
    EXPECT_EQ(manager->subscribedFolders().size(), 1U);
}

TEST_F(RemoteChannelTest, OfflineParksTheReconnectionUntilTheNetworkReturns)
{
    start();
    reconnectionTask->setInternetAvailable(false); // connected, no attempt: nothing to hold yet
    server.dropConnection();
    // While offline the manager comes to rest as disconnected; in the test above, with a retry
    // waiting, it stays at disconnecting.
    ASSERT_TRUE(pumpUntil([this] { return manager->connectionState() == WebSocketManager::ConnectionState::disconnected; }));
    pumpUntil([] { return false; }, 100ms);
    // No attempt is started while the network is away, so the server still counts only the first
    // connection.
    EXPECT_FALSE(reconnectionTask->isRunning());
    EXPECT_EQ(server.acceptedConnectionCount(), 1U);
    EXPECT_EQ(observer->statuses.back(), ConnectionSyncStatus::offline);

    // The return of the network itself triggers the attempt, again without any step of the clock.
    reconnectionTask->setInternetAvailable(true);
    ASSERT_TRUE(pumpUntil([this] { return isOnline(); }));
    EXPECT_EQ(server.acceptedConnectionCount(), 2U);
}

TEST_F(RemoteChannelTest, PausingSyncStopsAndEnablingReconnects)
{
    start();
    // The provider is changed before the listener is told, so that whatever the listener reads
    // from it agrees with the argument. Enabling below follows the same order.
    status->status = UserInitiatedSyncStatus::paused;
    listener->enableSync(false, manager);
    ASSERT_TRUE(pumpUntil([this] { return manager->connectionState() == WebSocketManager::ConnectionState::disconnected; }));
    EXPECT_FALSE(reconnectionTask->isRunning());

    status->status = UserInitiatedSyncStatus::enabled;
    listener->enableSync(true, manager);
    // The session count rules out an online status left over from the first session.
    ASSERT_TRUE(pumpUntil([this] { return isOnline() && server.openedSessionCount() == 2; }));
}

/// Records the manager's delegate calls and the requesters' completions in one sequence.
class ChannelTestManagerDelegate final : public WebSocketManagerDelegate {
public:
    // Doorbells and events are left out, so the log holds nothing but errors and completions and
    // can be compared as a whole.
    void doorbellReceived(const WebSocketSubscription&, const std::string&, const std::string&) override {}
    void eventReceived(WebSocketSubscriptionEvent) override {}
    void webSocketManagerDidReceiveError(WebSocketManager&, const WebSocketChannelError& error) override
    {
        log.push_back("error " + error.description());
    }
    void webSocketManagerDidDisconnectWithError(WebSocketManager&, const WebSocketChannelError& error) override
    {
        log.push_back("disconnected " + error.description());
    }
    std::vector<std::string> log;
};

// There is no listener here, so nothing reconnects or answers by itself: each test sends the
// server's replies, and the log shows what the manager alone does.
class WebSocketManagerTest : public ::testing::Test {
protected:
    WebSocketManagerTest()
        : server(TestWebSocketServer::Options{.tls = true, .echo = false})
    {
        platform::WebSocketRequest request;
        request.url = server.url();
        request.caFile = server.certificateFile();
        manager = WebSocketManager::create(platform::WebSocket::create(request), delegate,
                                           WebSocketManager::Options{30s, clock});
    }

    // Returns only after the completion has run, because a subscribe on a manager that is not
    // connected fails at once.
    void connect()
    {
        bool connected = false;
        manager->connect("Bearer t", [&](const std::optional<WebSocketChannelError>& error) {
            EXPECT_FALSE(error.has_value());
            connected = true;
        });
        ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return connected; }, 15s));
    }

    WebSocketManager::Completion recordCompletion(const std::string& name)
    {
        // The name is captured by value, since the closure is called after this function has
        // returned. An absent error stands for success and is written as "ok".
        return [this, name](const std::optional<WebSocketChannelError>& error) {
            delegate->log.push_back(name + " " + (error ? error->description() : "ok"));
        };
    }

    TestWebSocketServer server;
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    std::shared_ptr<ChannelTestManagerDelegate> delegate = std::make_shared<ChannelTestManagerDelegate>();
    std::shared_ptr<WebSocketManager> manager;
};

TEST_F(WebSocketManagerTest, DisconnectFailsWaitingRequestsBeforeTheDelegateHears)
{
    // There is no connection yet, so the completion runs within the call itself, and the log can
    // be checked without pumping the loop.
    manager->subscribe("early", true, recordCompletion("early"));
    EXPECT_EQ(delegate->log, std::vector<std::string>{
                                 "early connectionRequired(Impossible to subscribe if the websocket is disconnected)"});
    delegate->log.clear();

    connect();
    manager->subscribe("confirmed", true, recordCompletion("confirmed"));
    server.sendText(R"({"name":"subresult","args":{"code":200,"id":3,"pid":"confirmed"}})");
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return manager->subscribedFolders().size() == 1; }, 15s));
    // Removes the "confirmed ok" entry, so that the log compared below starts with the
    // disconnection.
    delegate->log.clear();

    // Each requester hears of the disconnection while the waiting requests
    // and the confirmed subscription are still listed; both go afterwards.
    auto recordWithLists = [this](const std::string& name) -> WebSocketManager::Completion {
        return [this, name](const std::optional<WebSocketChannelError>& error) {
            delegate->log.push_back(name + " " + (error ? error->description() : "ok") + " with " +
                                    std::to_string(manager->pendingRequestCount()) + " waiting, " +
                                    std::to_string(manager->subscribedFolders().size()) + " subscribed");
        };
    };
    manager->subscribe("a", true, recordWithLists("a"));
    manager->subscribeToEvent(WebSocketSubscriptionEvent::userACLChanged, recordWithLists("event"));
    // The three texts are "confirmed", "a" and the event. Waiting for them ensures that the last
    // two have been sent and lack only an answer when the connection is closed.
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return server.receivedTexts().size() == 3; }, 15s));
    // The capture starts just before the disconnect, so messages from the connect do not appear in
    // it.
    ChannelLogCapture log(SyncLog::remoteChangesListener(), platform::LogVerbosity::info);
    manager->disconnect();
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return delegate->log.size() == 3; }, 15s));
    // Both completions see 2 waiting requests, so the list is cleared after the last completion
    // and not one entry at a time. The requesters are told in the order of their requests, and the
    // delegate comes last.
    EXPECT_EQ(delegate->log,
              (std::vector<std::string>{"a webSocketRequestTimeout(WebSocket is disconnected) with 2 waiting, 1 subscribed",
                                        "event webSocketRequestTimeout(WebSocket is disconnected) with 2 waiting, 1 "
                                        "subscribed",
                                        "disconnected userTriggeredDisconnect"}));
    EXPECT_EQ(manager->pendingRequestCount(), 0U);
    EXPECT_TRUE(manager->subscribedFolders().empty());
    // No connect was in progress: its handler is absent, which is logged.
    EXPECT_EQ(log.messages(), std::vector<std::string>{
                                  "triggerConnectionCompletionHandler called although the state was not .connecting"});
}

TEST_F(WebSocketManagerTest, RequestsTimeOutAfterTheirLifeTimeAndLateAnswersMatchNothing)
{
    connect();
    manager->subscribe("a", false, recordCompletion("a"));
    // One second short of the 30 s lifetime, the request must still be waiting.
    clock->advance(29s);
    platform::RunLoop::main().runUntil([] { return false; }, 50ms);
    EXPECT_TRUE(delegate->log.empty());
    clock->advance(1s);
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return delegate->log.size() == 1; }, 15s));
    EXPECT_EQ(delegate->log[0],
              "a webSocketRequestTimeout(Request of type sub(recursive: false) for a took longer than 30 to get a "
              "response)");

    // The answer itself is valid, with code 200 and a number, but its request has already expired.
    // It goes to the delegate as an error, the requester is not called a second time, and no
    // subscription is added.
    server.sendText(R"({"name":"subresult","args":{"code":200,"id":4,"pid":"a"}})");
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return delegate->log.size() == 2; }, 15s));
    EXPECT_EQ(delegate->log[1], "error noCorrespondingRequest");
    EXPECT_TRUE(manager->subscribedFolders().empty());
    EXPECT_EQ(manager->pendingRequestCount(), 0U);
}

TEST_F(WebSocketManagerTest, RefusedSubscriptionsReachTheRequesterAndTheDelegate)
{
    connect();
    manager->subscribeToEvent(WebSocketSubscriptionEvent::userACLChanged, recordCompletion("event"));
    manager->subscribe("b", true, recordCompletion("b"));
    server.sendText(R"({"name":"subresult","args":{"code":403,"event":"user_acl_changed"}})");
    // The code says success but there is no "id", so this request fails just like the one refused
    // with 403 before it.
    server.sendText(R"({"name":"subresult","args":{"code":200,"pid":"b"}})");
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return delegate->log.size() == 4; }, 15s));
    // For each failed request the requester is told first and the delegate directly afterwards,
    // before the next answer is handled. Two failures therefore give four entries in pairs.
    EXPECT_EQ(delegate->log, (std::vector<std::string>{"event subscriptionResult(httpCode: 403)",
                                                      "error subscriptionResult(httpCode: 403)",
                                                      "b subscriptionResult(httpCode: 200)",
                                                      "error subscriptionResult(httpCode: 200)"}));
}

} // namespace
} // namespace korvana::sync
