#include "support/HttpTestServer.h"
#include "support/HttpTestSupport.h"

#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/HttpSession.h>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace korvana::platform;
using namespace korvana::platform::testing;
using namespace std::chrono_literals;

namespace {

std::shared_ptr<HttpSession> sessionWithConnectionsPerHost(std::size_t connections,
                                                           std::shared_ptr<HttpRetrier> retrier = nullptr)
{
    HttpSessionConfiguration configuration;
    configuration.identifier = "queue-tests";
    configuration.httpCookieStorage = nullptr;
    configuration.httpMaximumConnectionsPerHost = connections;
    return HttpSession::create(configuration, std::move(retrier));
}

/// One task with the box its completions go to.
struct Sent {
    std::unique_ptr<ResultBox> box = std::make_unique<ResultBox>();
    std::shared_ptr<HttpTask> task;
};

Sent startTask(HttpSession& session, HttpRequest request)
{
    Sent sent;
    sent.task = session.dataRequest(std::move(request), completionQueue(), sent.box->completion());
    return sent;
}

/// Waits for the task's completion and checks that there was only one.
HttpResult outcome(Sent& sent)
{
    auto result = sent.box->wait(60s);
    EXPECT_TRUE(result) << "no completion for task " << sent.task->taskIdentifier();
    EXPECT_EQ(sent.box->calls(), 1) << "task " << sent.task->taskIdentifier();
    return result ? std::move(*result) : HttpResult(std::unexpected(HttpError(HttpError::Kind::other, "none")));
}

} // namespace

// Far more transfers than connections, to two hosts: each host gets its
// connections and never more, and every transfer ends exactly once.
TEST(HttpConnectionQueue, ManyTransfersKeepTheLimitOfEachHostAndEachEndsOnce)
{
    HttpTestServer first;
    HttpTestServer second(HttpTestServer::Mode::plain, "127.0.0.2");
    auto session = sessionWithConnectionsPerHost(3);
    constexpr int perHost = 120;
    std::vector<Sent> sent;
    for (int i = 0; i < perHost; ++i) {
        for (auto* server : {&first, &second}) {
            // Slow enough that the transfers overlap.
            sent.push_back(startTask(*session, get(server->url(fmt::format("/bytes?size=300&chunk=100&pause=2&n={}", i)))));
        }
    }
    for (auto& one : sent) {
        const auto result = outcome(one);
        ASSERT_TRUE(result.has_value()) << result.error().message();
        EXPECT_EQ(result->body.size(), 300u);
    }
    for (auto* server : {&first, &second}) {
        EXPECT_EQ(server->hits("/bytes"), perHost);
        EXPECT_LE(server->mostAtOnce(), 3);
        EXPECT_GE(server->mostAtOnce(), 2) << "the transfers to one host never overlapped";
    }
}

// Transfers waiting for a connection that are cancelled, one by one or all
// at once, end once with `cancelled` and never reach the server; the ones
// left start as connections come free.
TEST(HttpConnectionQueue, CancelledWaitingTransfersEndOnceAndNeverStart)
{
    HttpTestServer server;
    auto session = sessionWithConnectionsPerHost(2);
    std::vector<Sent> hanging;
    for (int i = 0; i < 2; ++i) {
        hanging.push_back(startTask(*session, get(server.url("/hang"))));
    }
    ASSERT_TRUE(server.waitForHits("/hang", 2, 20s));
    std::vector<Sent> waiting;
    for (int i = 0; i < 6; ++i) {
        waiting.push_back(startTask(*session, get(server.url(fmt::format("/status/200?n={}", i)))));
    }
    for (int i : {0, 2, 3, 5}) {
        waiting[i].task->cancel();
        const auto result = outcome(waiting[i]);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), HttpError::Kind::cancelled);
    }
    EXPECT_EQ(server.hits("/status/200"), 0);

    // Freed connections go to the two left, in their order.
    for (auto& one : hanging) {
        one.task->cancel();
        EXPECT_EQ(outcome(one).error().kind(), HttpError::Kind::cancelled);
    }
    for (int i : {1, 4}) {
        const auto result = outcome(waiting[i]);
        ASSERT_TRUE(result.has_value()) << result.error().message();
        EXPECT_EQ(text(result->body), "status 200");
    }
    EXPECT_EQ(server.hits("/status/200"), 2);

    // Cancelling everything ends the waiting ones too.
    std::vector<Sent> more;
    for (int i = 0; i < 2; ++i) {
        more.push_back(startTask(*session, get(server.url("/hang"))));
    }
    ASSERT_TRUE(server.waitForHits("/hang", 4, 20s));
    for (int i = 0; i < 20; ++i) {
        more.push_back(startTask(*session, get(server.url("/status/201"))));
    }
    session->cancelAllTasks();
    for (auto& one : more) {
        const auto result = outcome(one);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), HttpError::Kind::cancelled);
    }
    EXPECT_EQ(server.hits("/status/201"), 0);
    EXPECT_LE(server.mostAtOnce(), 2);
}

// The request time-out counts from when a transfer gets its connection:
// waiting behind a long transfer is no lack of progress. Once running, idle
// transfers still time out, also when they are retried.
TEST(HttpConnectionQueue, TimeOutsCountFromTheStartNotFromTheQueue)
{
    HttpTestServer server;
    auto retrier = std::make_shared<RecordingRetrier>(1);
    auto session = sessionWithConnectionsPerHost(1);

    // About 2.5 s of steady progress, then a quick request with a 1 s time-out.
    Sent slow = startTask(*session, get(server.url("/bytes?size=25000&chunk=1000&pause=100")));
    Sent behind = startTask(*session, get(server.url("/status/200"), 1s));
    const auto slowResult = outcome(slow);
    ASSERT_TRUE(slowResult.has_value()) << slowResult.error().message();
    const auto behindResult = outcome(behind);
    ASSERT_TRUE(behindResult.has_value()) << behindResult.error().message();
    EXPECT_EQ(text(behindResult->body), "status 200");

    // Idle transfers time out; a retried one is timed afresh and waits for
    // its connection like any other.
    session->setRetrier(retrier);
    Sent idle = startTask(*session, get(server.url("/hang"), 0.3s));
    Sent next = startTask(*session, get(server.url("/status/200")));
    const auto idleResult = outcome(idle);
    ASSERT_FALSE(idleResult.has_value());
    EXPECT_EQ(idleResult.error().kind(), HttpError::Kind::timedOut);
    EXPECT_EQ(idle.task->retryCount(), 1u);
    EXPECT_EQ(retrier->codes(), (std::vector<int>{-1001, -1001}));
    const auto nextResult = outcome(next);
    ASSERT_TRUE(nextResult.has_value()) << nextResult.error().message();
    EXPECT_EQ(server.hits("/hang"), 2);
    EXPECT_EQ(server.mostAtOnce(), 1);
}

// Bursts that use a host's every connection, each ending before the next
// begins: the connections of the first carry all the later ones, however few
// transfers were under way when each connection fell idle.
TEST(HttpConnectionQueue, IdleConnectionsAreKeptForTheNextBurst)
{
    HttpTestServer server;
    constexpr int connections = 8;
    auto session = sessionWithConnectionsPerHost(connections);
    for (int burst = 0; burst < 3; ++burst) {
        std::vector<Sent> sent;
        for (int i = 0; i < connections; ++i) {
            // Slow enough that the burst's transfers overlap.
            sent.push_back(startTask(*session, get(server.url(fmt::format("/bytes?size=300&chunk=100&pause=20&n={}", i)))));
        }
        for (auto& one : sent) {
            const auto result = outcome(one);
            ASSERT_TRUE(result.has_value()) << result.error().message();
        }
        // One more alone, after the burst: it finds a connection waiting.
        auto alone = startTask(*session, get(server.url("/bytes?size=10")));
        ASSERT_TRUE(outcome(alone).has_value());
    }
    EXPECT_EQ(server.mostAtOnce(), connections) << "the bursts' transfers never used every connection";
    EXPECT_EQ(server.acceptedConnections(), connections);
}
