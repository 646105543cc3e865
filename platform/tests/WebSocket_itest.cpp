#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/MainThread.h>
#include <KorvanaPlatform/RunLoop.h>
#include <KorvanaPlatform/WebSocket.h>

#include "support/TemporaryFolder.h"
#include "support/TestWebSocketServer.h"
#include "websocket/WebSocketTesting.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>

namespace korvana::platform {
namespace {

using namespace std::chrono_literals;
using testing::TestWebSocketServer;
using Kind = WebSocketError::Kind;

bool pumpUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout = 10s)
{
    return RunLoop::main().runUntil(predicate, timeout);
}

/// Records every callback, in order, from whatever queue delivers them.
class RecordingDelegate final : public WebSocketDelegate {
public:
    enum class Type { connected, disconnected, text, data };
    struct Entry {
        Type type;
        WebSocketHeaders headers;
        std::optional<WebSocketError> error;
        std::string text;
        std::vector<std::uint8_t> data;
        bool onMainThread = false;
    };

    void websocketDidConnect(WebSocket&, const WebSocketHeaders& headers) override
    {
        add({Type::connected, headers, std::nullopt, {}, {}, isMainThread()});
    }
    void websocketDidDisconnect(WebSocket&, const std::optional<WebSocketError>& error) override
    {
        add({Type::disconnected, {}, error, {}, {}, isMainThread()});
    }
    void websocketDidReceiveMessage(WebSocket&, const std::string& text) override
    {
        add({Type::text, {}, std::nullopt, text, {}, isMainThread()});
    }
    void websocketDidReceiveData(WebSocket&, const std::vector<std::uint8_t>& data) override
    {
        add({Type::data, {}, std::nullopt, {}, data, isMainThread()});
    }

    std::vector<Entry> entries() const
    {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    std::size_t count(Type type) const
    {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(
            std::ranges::count_if(entries_, [type](const Entry& entry) { return entry.type == type; }));
    }
    std::optional<Entry> last(Type type) const
    {
        std::lock_guard lock(mutex_);
        for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
            if (it->type == type) {
                return *it;
            }
        }
        return std::nullopt;
    }

private:
    void add(Entry entry)
    {
        std::lock_guard lock(mutex_);
        entries_.push_back(std::move(entry));
    }

    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

using Type = RecordingDelegate::Type;

std::string headerValue(const WebSocketHeaders& headers, std::string_view name)
{
    for (const auto& [field, value] : headers) {
        if (field.size() == name.size()
            && std::equal(field.begin(), field.end(), name.begin(), [](char a, char b) {
                   return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
               })) {
            return value;
        }
    }
    return {};
}

class WebSocketTest : public ::testing::Test {
protected:
    WebSocketRequest requestFor(const TestWebSocketServer& target) const
    {
        WebSocketRequest request;
        request.url = target.url();
        request.headers = {{"Authorization", "Bearer first-token"}, {"Sec-WebSocket-Version", "13"}};
        request.subProtocols = {"sync.v1"};
        request.caFile = target.certificateFile();
        request.timeout = 10s;
        return request;
    }

    std::shared_ptr<WebSocket> makeSocket(WebSocketRequest request,
                                          std::shared_ptr<DispatchQueue> queue = DispatchQueue::main())
    {
        auto socket = WebSocket::create(std::move(request), std::move(queue));
        socket->setDelegate(delegate);
        return socket;
    }

    /// Connects and waits for the connect callback.
    std::shared_ptr<WebSocket> connected()
    {
        auto socket = makeSocket(requestFor(server));
        socket->connect();
        EXPECT_TRUE(pumpUntil([&] { return delegate->count(Type::connected) == 1; }));
        return socket;
    }

    /// Waits for the one disconnect callback and returns its error.
    std::optional<WebSocketError> disconnectError()
    {
        EXPECT_TRUE(pumpUntil([&] { return delegate->count(Type::disconnected) >= 1; }));
        const auto entry = delegate->last(Type::disconnected);
        return entry ? entry->error : std::nullopt;
    }

    TestWebSocketServer server;
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
};

TEST_F(WebSocketTest, ConnectsWithHeadersAndSubProtocolAndExchangesTextAndData)
{
    auto socket = connected();
    ASSERT_TRUE(socket->isConnected());

    const auto handshakes = server.handshakes();
    ASSERT_EQ(handshakes.size(), 1u);
    EXPECT_EQ(handshakes[0].target, "/2.1/subscribe");
    EXPECT_EQ(handshakes[0].value("Authorization"), "Bearer first-token");
    EXPECT_EQ(handshakes[0].value("Sec-WebSocket-Protocol"), "sync.v1");
    EXPECT_EQ(handshakes[0].value("Sec-WebSocket-Version"), "13");
    const auto connectEntry = delegate->last(Type::connected);
    EXPECT_EQ(headerValue(connectEntry->headers, "Sec-WebSocket-Protocol"), "sync.v1");
    EXPECT_EQ(headerValue(connectEntry->headers, "Upgrade"), "websocket");

    // Client to server, and the server's echo back; then a binary frame.
    int completions = 0;
    std::optional<WebSocketError> writeError{WebSocketError{}};
    socket->write(R"({"name":"sub","args":{"pid":"a1","recursive":true}})",
                  [&](const std::optional<WebSocketError>& error) {
                      ++completions;
                      writeError = error;
                  });
    ASSERT_TRUE(pumpUntil([&] { return delegate->count(Type::text) == 1 && completions == 1; }));
    EXPECT_EQ(writeError, std::nullopt);
    EXPECT_EQ(server.receivedTexts(), std::vector<std::string>{R"({"name":"sub","args":{"pid":"a1","recursive":true}})"});
    EXPECT_EQ(delegate->last(Type::text)->text, R"({"name":"sub","args":{"pid":"a1","recursive":true}})");

    server.sendBinary({0x00, 0x01, 0xfe, 0xff});
    ASSERT_TRUE(pumpUntil([&] { return delegate->count(Type::data) == 1; }));
    EXPECT_EQ(delegate->last(Type::data)->data, (std::vector<std::uint8_t>{0x00, 0x01, 0xfe, 0xff}));

    for (const auto& entry : delegate->entries()) {
        EXPECT_TRUE(entry.onMainThread);
    }
    EXPECT_EQ(delegate->count(Type::disconnected), 0u);
    EXPECT_EQ(completions, 1);
}

TEST_F(WebSocketTest, ReconnectsOnTheSameObjectWithTheRewrittenAuthorization)
{
    auto socket = connected();

    socket->disconnect();
    EXPECT_FALSE(socket->isConnected());
    EXPECT_EQ(disconnectError(), std::nullopt);
    ASSERT_TRUE(pumpUntil([&] { return server.endedSessionCount() == 1; }));
    EXPECT_EQ(server.receivedCloseCodes(), std::vector<std::uint16_t>{1000});

    auto request = socket->request();
    request.setValue("Bearer second-token", "Authorization");
    socket->setRequest(request);
    socket->connect();
    ASSERT_TRUE(pumpUntil([&] { return delegate->count(Type::connected) == 2; }));
    EXPECT_TRUE(socket->isConnected());
    ASSERT_EQ(server.handshakes().size(), 2u);
    EXPECT_EQ(server.handshakes()[1].value("Authorization"), "Bearer second-token");

    // The new connection carries traffic; the old one said nothing more.
    socket->write("ping");
    ASSERT_TRUE(pumpUntil([&] { return delegate->count(Type::text) == 1; }));
    EXPECT_EQ(delegate->count(Type::disconnected), 1u);
}

TEST_F(WebSocketTest, DisconnectThenConnectOnALaterTurnReportsTheDisconnectFirst)
{
    // The reconnection flow of the change channel: disconnect, then connect
    // from a later main-queue block.
    auto socket = connected();
    socket->disconnect(0ms, 1000);
    DispatchQueue::main()->asyncAfter(0ms, [socket] { socket->connect(); });

    ASSERT_TRUE(pumpUntil([&] { return delegate->count(Type::connected) == 2; }));
    const auto entries = delegate->entries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[1].type, Type::disconnected);
    EXPECT_EQ(entries[1].error, std::nullopt);
    EXPECT_TRUE(socket->isConnected());
}

TEST_F(WebSocketTest, DisconnectWithForceTimeoutWaitsForTheServersClose)
{
    auto socket = connected();
    socket->disconnect(5000ms, 4000);
    EXPECT_FALSE(socket->isConnected());
    EXPECT_EQ(disconnectError(), std::nullopt);
    EXPECT_TRUE(pumpUntil([&] { return server.receivedCloseCodes() == std::vector<std::uint16_t>{4000}; }));

    // Further disconnects and writes find nothing to act on.
    socket->disconnect();
    std::optional<WebSocketError> writeError;
    socket->write("late", [&](const std::optional<WebSocketError>& error) { writeError = error; });
    ASSERT_TRUE(pumpUntil([&] { return writeError.has_value(); }));
    EXPECT_EQ(writeError->kind, Kind::notConnected);
    EXPECT_EQ(delegate->count(Type::disconnected), 1u);
}

TEST_F(WebSocketTest, FailedOpeningsReportOneErrorAndNoConnect)
{
    TestWebSocketServer otherNameServer(TestWebSocketServer::Options{true, {"DNS:other.example"}, true});
    const std::uint16_t closedPort = [] {
        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        return acceptor.local_endpoint().port();
    }();

    struct Case {
        const char* name;
        std::function<WebSocketRequest()> setUp;
        Kind expected;
        std::optional<int> httpStatus;
    };
    const Case cases[] = {
        {"refused with 403", [&] { server.setMode(TestWebSocketServer::Mode::refuseUpgrade, 403); return requestFor(server); },
         Kind::upgradeFailed, 403},
        {"refused with 500", [&] { server.setMode(TestWebSocketServer::Mode::refuseUpgrade, 500); return requestFor(server); },
         Kind::upgradeFailed, 500},
        {"closed mid-handshake", [&] { server.setMode(TestWebSocketServer::Mode::closeDuringHandshake); return requestFor(server); },
         Kind::connectionLost, std::nullopt},
        {"untrusted certificate", [&] { server.setMode(TestWebSocketServer::Mode::accept); auto r = requestFor(server); r.caFile.reset(); return r; },
         Kind::tlsFailed, std::nullopt},
        {"certificate for another host", [&] { return requestFor(otherNameServer); },
         Kind::tlsFailed, std::nullopt},
        {"no listener", [&] { auto r = requestFor(server); r.url = "wss://127.0.0.1:" + std::to_string(closedPort) + "/"; return r; },
         Kind::connectionRefused, std::nullopt},
        {"server silent past the time-out", [&] { server.setMode(TestWebSocketServer::Mode::stall); auto r = requestFor(server); r.timeout = 300ms; return r; },
         Kind::timedOut, std::nullopt},
        {"plain ws to a remote host", [&] { auto r = requestFor(server); r.url = "ws://sync.example.com/"; return r; },
         Kind::invalidRequest, std::nullopt},
        {"header with a line break", [&] { auto r = requestFor(server); r.setValue("Bearer x\r\nX-Evil: 1", "Authorization"); return r; },
         Kind::invalidRequest, std::nullopt},
        {"missing CA file", [&] { auto r = requestFor(server); r.caFile = "/nonexistent/ca.pem"; return r; },
         Kind::invalidRequest, std::nullopt},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        delegate = std::make_shared<RecordingDelegate>();
        auto socket = makeSocket(testCase.setUp());
        socket->connect();
        const auto error = disconnectError();
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->kind, testCase.expected) << error->description();
        EXPECT_EQ(error->httpStatus, testCase.httpStatus);
        EXPECT_EQ(delegate->count(Type::connected), 0u);
        EXPECT_FALSE(socket->isConnected());
        // Nothing else arrives for this attempt.
        socket->disconnect();
        bool drained = false;
        DispatchQueue::main()->async([&] { drained = true; });
        ASSERT_TRUE(pumpUntil([&] { return drained; }));
        EXPECT_EQ(delegate->entries().size(), 1u);
    }
    // The untrusted and mismatched attempts never got as far as the request.
    EXPECT_EQ(otherNameServer.handshakes().size(), 0u);
}

// Sockets share the trusted certificates read for a CA file, yet one made
// after the file was replaced reads the new file: a certificate that is no
// longer in it is refused, and trusted again once it is back.
TEST_F(WebSocketTest, ASocketMadeAfterItsCAFileWasReplacedTrustsTheNewFile)
{
    const TestWebSocketServer otherServer;
    const testing::TemporaryFolder folder;
    const auto caFile = folder.path() / "ca.pem";
    const auto replaceCAFile = [&](const std::filesystem::path& source) {
        const auto staging = folder.path() / "ca.pem.new";
        std::filesystem::copy_file(source, staging, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::rename(staging, caFile);
    };
    const auto attempt = [&] {
        delegate = std::make_shared<RecordingDelegate>();
        auto request = requestFor(server);
        request.caFile = caFile;
        auto socket = makeSocket(request);
        socket->connect();
        EXPECT_TRUE(pumpUntil([&] { return delegate->count(Type::connected) + delegate->count(Type::disconnected) >= 1; }));
        const bool connected = delegate->count(Type::connected) == 1;
        socket->disconnect();
        EXPECT_TRUE(pumpUntil([&] { return delegate->count(Type::disconnected) >= 1; }));
        return connected;
    };

    replaceCAFile(server.certificateFile());
    EXPECT_TRUE(attempt());
    EXPECT_TRUE(attempt());
    replaceCAFile(otherServer.certificateFile());
    EXPECT_FALSE(attempt());
    ASSERT_TRUE(delegate->last(Type::disconnected).has_value());
    ASSERT_TRUE(delegate->last(Type::disconnected)->error.has_value());
    EXPECT_EQ(delegate->last(Type::disconnected)->error->kind, Kind::tlsFailed);
    replaceCAFile(server.certificateFile());
    EXPECT_TRUE(attempt());
}

// The trusted certificates are read on the socket's own thread as its
// connection starts, never by the caller of connect(): with a CA file that is
// a pipe nobody has written yet, connect() returns, and the socket opens once
// the certificates come through the pipe. Disconnected before they came, it
// reports that end alone and never reaches the server.
TEST_F(WebSocketTest, ConnectDoesNotWaitForTheTrustedCertificatesToBeRead)
{
    std::string certificates;
    {
        std::ifstream in(server.certificateFile(), std::ios::binary);
        certificates.assign(std::istreambuf_iterator<char>(in), {});
    }
    ASSERT_FALSE(certificates.empty());
    const testing::TemporaryFolder folder;
    const auto attempt = [&](const char* name, bool disconnectFirst) {
        SCOPED_TRACE(name);
        delegate = std::make_shared<RecordingDelegate>();
        const auto pipe = folder.path() / (std::string(name) + ".pem");
        ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
        auto request = requestFor(server);
        request.caFile = pipe;
        auto socket = makeSocket(request);

        // The pipe is written once connect() returned; a connect() that reads
        // the pipe itself would wait for ever, so the writer gives up waiting
        // after a while and says so.
        std::promise<void> returned;
        std::atomic<bool> writtenBeforeConnectReturned{false};
        std::thread writer([&, waited = returned.get_future()] {
            if (waited.wait_for(20s) != std::future_status::ready) {
                writtenBeforeConnectReturned = true;
            }
            std::ofstream(pipe, std::ios::binary) << certificates;
        });
        socket->connect();
        returned.set_value();
        if (disconnectFirst) {
            socket->disconnect();
        }
        writer.join();
        EXPECT_FALSE(writtenBeforeConnectReturned);
        if (disconnectFirst) {
            EXPECT_FALSE(disconnectError().has_value());
            bool drained = false;
            DispatchQueue::main()->async([&] { drained = true; });
            ASSERT_TRUE(pumpUntil([&] { return drained; }));
            EXPECT_EQ(delegate->count(Type::connected), 0u);
            EXPECT_EQ(delegate->entries().size(), 1u);
        } else {
            ASSERT_TRUE(pumpUntil([&] { return delegate->count(Type::connected) == 1; }));
            socket->disconnect();
            EXPECT_FALSE(disconnectError().has_value());
        }
    };
    attempt("connected", false);
    attempt("disconnected first", true);
    EXPECT_EQ(server.handshakes().size(), 1u);
}

TEST_F(WebSocketTest, EndsOfAnOpenConnectionAreReportedWithTheirCause)
{
    struct Case {
        const char* name;
        std::function<void(WebSocket&)> act;
        Kind expected;
        std::optional<std::uint16_t> closeCode;
        std::string closeReason;
    };
    const Case cases[] = {
        {"close frame", [&](WebSocket&) { server.sendClose(4001, "going away"); }, Kind::closedByPeer, 4001, "going away"},
        {"dropped without close frame", [&](WebSocket&) { server.dropConnection(); }, Kind::connectionLost, std::nullopt, ""},
        {"oversized message",
         [&](WebSocket&) { server.sendText(std::string(4096, 'x')); }, Kind::messageTooBig, std::nullopt, ""},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        delegate = std::make_shared<RecordingDelegate>();
        auto socket = makeSocket(requestFor(server));
        socket->setMaximumMessageSize(1024);
        socket->connect();
        ASSERT_TRUE(pumpUntil([&] { return delegate->count(Type::connected) == 1; }));
        testCase.act(*socket);
        const auto error = disconnectError();
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->kind, testCase.expected) << error->description();
        EXPECT_EQ(error->closeCode, testCase.closeCode);
        EXPECT_EQ(error->closeReason, testCase.closeReason);
        EXPECT_FALSE(socket->isConnected());
        EXPECT_EQ(delegate->count(Type::text), 0u);
    }
}

TEST_F(WebSocketTest, StaleDisconnectOfARetiredConnectionNeverReachesTheDelegate)
{
    // Callbacks go to a queue the test holds up, so that the old connection's
    // "disconnected" is already queued when the new connect happens.
    auto queue = DispatchQueue::create("WebSocketTest.callbacks");
    auto socket = makeSocket(requestFor(server), queue);
    socket->connect();
    ASSERT_TRUE(pumpUntil([&] { return delegate->count(Type::connected) == 1; }));

    std::promise<void> release;
    std::atomic<bool> blocked{false};
    queue->async([&, released = release.get_future().share()] {
        blocked = true;
        released.wait();
    });
    ASSERT_TRUE(pumpUntil([&] { return blocked.load(); }));

    const auto postedBefore = detail::WebSocketAccess::postedEventCount(*socket);
    server.dropConnection();
    ASSERT_TRUE(pumpUntil([&] { return detail::WebSocketAccess::postedEventCount(*socket) > postedBefore; }));
    socket->connect();
    release.set_value();

    ASSERT_TRUE(pumpUntil([&] { return delegate->count(Type::connected) == 2; }));
    EXPECT_GE(detail::WebSocketAccess::droppedEventCount(*socket), 1u);
    EXPECT_EQ(delegate->count(Type::disconnected), 0u);
    EXPECT_TRUE(socket->isConnected());

    socket->write("still alive");
    ASSERT_TRUE(pumpUntil([&] { return delegate->count(Type::text) == 1; }));
    EXPECT_EQ(delegate->count(Type::disconnected), 0u);
}

TEST_F(WebSocketTest, TunesTheTcpSocket)
{
    auto socket = connected();
    const int fd = detail::WebSocketAccess::nativeHandle(*socket);
    ASSERT_GE(fd, 0);
    const struct {
        int level;
        int option;
        int expected;
        const char* name;
    } options[] = {
        {SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE"},   {IPPROTO_TCP, TCP_KEEPIDLE, 10, "TCP_KEEPIDLE"},
        {IPPROTO_TCP, TCP_KEEPINTVL, 2, "TCP_KEEPINTVL"}, {IPPROTO_TCP, TCP_KEEPCNT, 4, "TCP_KEEPCNT"},
        {IPPROTO_TCP, TCP_USER_TIMEOUT, 5000, "TCP_USER_TIMEOUT"}, {IPPROTO_TCP, TCP_NODELAY, 1, "TCP_NODELAY"},
    };
    for (const auto& option : options) {
        int value = -1;
        socklen_t length = sizeof value;
        ASSERT_EQ(::getsockopt(fd, option.level, option.option, &value, &length), 0) << option.name;
        EXPECT_EQ(value, option.expected) << option.name;
    }
}

TEST_F(WebSocketTest, PlainWebSocketToLoopbackWorks)
{
    TestWebSocketServer plainServer(TestWebSocketServer::Options{false, {"IP:127.0.0.1"}, true});
    WebSocketRequest request;
    request.url = plainServer.url("/plain?x=1");
    request.subProtocols = {"sync.v1"};
    auto socket = makeSocket(request);
    socket->connect();
    ASSERT_TRUE(pumpUntil([&] { return delegate->count(Type::connected) == 1; }));
    EXPECT_EQ(plainServer.handshakes().at(0).target, "/plain?x=1");
    socket->write("hello");
    ASSERT_TRUE(pumpUntil([&] { return delegate->count(Type::text) == 1; }));
    EXPECT_EQ(delegate->last(Type::text)->text, "hello");
}

TEST_F(WebSocketTest, WritesCompleteExactlyOnceWhateverTheState)
{
    // Before any connection.
    auto socket = makeSocket(requestFor(server));
    std::vector<std::optional<WebSocketError>> results;
    socket->write("too early", [&](const std::optional<WebSocketError>& error) { results.push_back(error); });
    ASSERT_TRUE(pumpUntil([&] { return results.size() == 1; }));
    ASSERT_TRUE(results[0].has_value());
    EXPECT_EQ(results[0]->kind, Kind::notConnected);

    // A burst on an open connection arrives in order, each completed once.
    socket->connect();
    ASSERT_TRUE(pumpUntil([&] { return delegate->count(Type::connected) == 1; }));
    results.clear();
    for (int index = 0; index < 20; ++index) {
        socket->write("m" + std::to_string(index),
                      [&](const std::optional<WebSocketError>& error) { results.push_back(error); });
    }
    ASSERT_TRUE(pumpUntil([&] { return results.size() == 20 && delegate->count(Type::text) == 20; }));
    std::vector<std::string> expected;
    for (int index = 0; index < 20; ++index) {
        expected.push_back("m" + std::to_string(index));
        EXPECT_EQ(results[static_cast<std::size_t>(index)], std::nullopt);
    }
    EXPECT_EQ(server.receivedTexts(), expected);

    // Writes racing the socket's destruction still complete, once.
    results.clear();
    for (int index = 0; index < 5; ++index) {
        socket->write("bye", [&](const std::optional<WebSocketError>& error) { results.push_back(error); });
    }
    socket.reset();
    ASSERT_TRUE(pumpUntil([&] { return results.size() == 5; }));
    bool drained = false;
    DispatchQueue::main()->async([&] { drained = true; });
    ASSERT_TRUE(pumpUntil([&] { return drained; }));
    EXPECT_EQ(results.size(), 5u);
}

TEST_F(WebSocketTest, DestroyingAConnectedSocketClosesItSilently)
{
    auto socket = connected();
    socket.reset();
    ASSERT_TRUE(pumpUntil([&] { return server.endedSessionCount() == 1; }));
    bool drained = false;
    DispatchQueue::main()->async([&] { drained = true; });
    ASSERT_TRUE(pumpUntil([&] { return drained; }));
    EXPECT_EQ(delegate->count(Type::disconnected), 0u);
}

} // namespace
} // namespace korvana::platform
