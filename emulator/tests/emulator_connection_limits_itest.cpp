// The emulator as a server under abuse: connections that stall in the TLS
// handshake or in a request's head, an upload without a valid token, and an
// accept loop that runs out of file descriptors.

#include "support/TestChannelClient.h"
#include "support/TestHttpClient.h"

#include <KorvanaEmulator/EmulatorServer.h>

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace korvana::emulator::testing {
namespace {

using namespace std::chrono_literals;

// A blocking loopback TCP connection whose every wait is bounded.
class RawConnection {
public:
    explicit RawConnection(std::uint16_t port) : RawConnection() { connect(port); }
    // A socket made now and connected later, when making one may no longer be possible.
    RawConnection() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {}
    void connect(std::uint16_t port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawConnection() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    [[nodiscard]] bool connected() const { return connected_; }

    bool send(const std::string& bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }

    // What arrives until the peer closes or `deadline` passes; `closed` tells which.
    std::string receive(std::chrono::milliseconds deadline, bool& closed) {
        const auto until = std::chrono::steady_clock::now() + deadline;
        std::string received;
        closed = false;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - std::chrono::steady_clock::now());
            if (left <= 0us) return received;
            timeval limit{};
            limit.tv_sec = static_cast<time_t>(left.count() / 1000000);
            limit.tv_usec = static_cast<suseconds_t>(left.count() % 1000000);
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            char buffer[4096];
            const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
            if (got > 0) {
                received.append(buffer, static_cast<std::size_t>(got));
                continue;
            }
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return received;
            closed = true; // end of stream or reset
            return received;
        }
    }

    // Whether the peer closes within `deadline`.
    bool closedWithin(std::chrono::milliseconds deadline) {
        bool closed = false;
        receive(deadline, closed);
        return closed;
    }

private:
    int fd_;
    bool connected_ = false;
};

// Generous against a loaded machine; a passing run never waits for it.
constexpr auto kDeadline = 20s;

TEST(EmulatorConnectionLimits, StalledHandshakesAndRequestHeadsAreClosed) {
    struct Case {
        const char* name;
        bool tls;
        std::string sent; // bytes sent before the connection stalls
    };
    const std::vector<Case> cases = {
        {"TLS handshake never started", true, ""},
        {"TLS handshake cut short", true, std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)},
        {"no request", false, ""},
        {"half a request head", false, "GET /2.1/dir HTTP/1.1\r\nHost: localhost\r\n"},
        {"idle after a kept-alive answer", false, "GET /__emulator/calls HTTP/1.1\r\nHost: localhost\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EmulatorOptions options;
        options.tls = c.tls;
        options.handshakeTimeout = 100ms;
        options.requestHeadTimeout = 100ms;
        EmulatorServer server;
        const auto port = server.start(options);
        RawConnection connection(port);
        ASSERT_TRUE(connection.connected());
        if (!c.sent.empty()) {
            ASSERT_TRUE(connection.send(c.sent));
        }
        EXPECT_TRUE(connection.closedWithin(kDeadline));
    }
}

TEST(EmulatorConnectionLimits, TheHeadTimeOutDoesNotCutABodyOrTheChannel) {
    // Only the head time-out is short: a TLS handshake on a loaded machine may
    // take longer than that, and is not what this test is about.
    EmulatorOptions options;
    options.requestHeadTimeout = 100ms;
    EmulatorServer server;
    const auto port = server.start(options);

    // A body that arrives well after its head is still read and answered.
    {
        EmulatorServer plain;
        EmulatorOptions plainOptions = options;
        plainOptions.tls = false;
        RawConnection connection(plain.start(plainOptions));
        ASSERT_TRUE(connection.connected());
        const std::string body = R"({"name":"bob"})";
        ASSERT_TRUE(connection.send("POST /__emulator/users HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
        bool closed = false;
        EXPECT_EQ(connection.receive(500ms, closed), ""); // five head time-outs: still open
        EXPECT_FALSE(closed);
        ASSERT_TRUE(connection.send(body));
        const std::string answer = connection.receive(kDeadline, closed);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    }

    // An open change channel is not a request head: it stays open while idle.
    const std::string user = server.addUser("alice");
    TestChannelClient channel(port, server.certificateFile());
    ASSERT_EQ(channel.connect(bearer(server.issueToken(user))), 101);
    EXPECT_FALSE(channel.next(std::chrono::seconds(1)));
    EXPECT_EQ(channel.error(), boost::asio::error::timed_out) << channel.error().message();
    channel.send({{"name", "sub"}, {"args", {{"event", "user_acl_changed"}}}});
    const auto answer = channel.next();
    ASSERT_TRUE(answer) << channel.error().message();
    EXPECT_EQ(answer->at("name"), "subresult");
}

TEST(EmulatorConnectionLimits, AnUploadWithoutAValidTokenIsRefusedBeforeItsBody) {
    EmulatorOptions options;
    options.tls = false;
    EmulatorServer server;
    const auto port = server.start(options);
    const std::string user = server.addUser("alice");
    const std::string token = server.issueToken(user);

    struct Case {
        const char* name;
        std::string authorization;
    };
    const std::vector<Case> cases = {
        {"no token", ""},
        {"unknown token", "Authorization: " + bearer("not-a-token") + "\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection connection(port);
        ASSERT_TRUE(connection.connected());
        // Ten gigabytes announced, none sent: the answer must not wait for them.
        ASSERT_TRUE(connection.send("POST /2.1/file?dir=%2F&name=big.bin HTTP/1.1\r\nHost: localhost\r\n" +
                                    c.authorization + "Content-Length: 10737418240\r\n\r\n"));
        bool closed = false;
        const std::string answer = connection.receive(kDeadline, closed);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 401")) << answer;
        EXPECT_TRUE(closed);
    }

    // A small body with a bad token is read and answered on a kept-alive
    // connection as before; a valid token still uploads.
    TestHttpClient client(port);
    EXPECT_EQ(client.send("POST", "/2.1/file?dir=%2F&name=a.txt", "abc", {{"Authorization", bearer("nope")}}).status,
              401);
    const auto uploaded = client.send("POST", "/2.1/file?dir=%2F&name=a.txt", "abc", {{"Authorization", bearer(token)}});
    EXPECT_EQ(uploaded.status, 200) << uploaded.body;
    EXPECT_EQ(server.fileContent(user, "/a.txt"), "abc");
}

TEST(EmulatorConnectionLimits, AcceptPausesWhileFileDescriptorsRunOut) {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::chrono::steady_clock::time_point> failures;

    EmulatorOptions options;
    options.tls = false;
    options.acceptRetryDelay = 50ms;
    options.onAcceptError = [&](const std::error_code&) {
        const std::lock_guard lock(mutex);
        failures.push_back(std::chrono::steady_clock::now());
        changed.notify_all();
    };
    EmulatorServer server;
    const auto port = server.start(options);

    // The client's socket is made first; then this process's descriptor limit
    // is lowered just above what is open and filled, so the server cannot
    // accept. (Leaving one descriptor free for the client would race with
    // any other thread of the process that opens one.)
    auto connection = std::make_unique<RawConnection>();
    // One request served first, so that nothing the server does for the first
    // time (the sanitizers' own checks among it) needs a descriptor later.
    {
        RawConnection warmUp(port);
        ASSERT_TRUE(warmUp.send("GET /__emulator/calls HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
        bool closed = false;
        ASSERT_TRUE(warmUp.receive(kDeadline, closed).starts_with("HTTP/1.1 200"));
    }
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        highest = std::max(highest, std::stoi(entry.path().filename().string()));
    }
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    rlimit lowered = original;
    lowered.rlim_cur = static_cast<rlim_t>(highest + 16);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::vector<int> fillers;
    for (;;) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) break;
        fillers.push_back(fd);
    }
    ASSERT_FALSE(fillers.empty());
    connection->connect(port);
    const bool connected = connection->connected();

    bool sawRetries = false;
    {
        std::unique_lock lock(mutex);
        sawRetries = changed.wait_for(lock, kDeadline, [&] { return failures.size() >= 3; });
    }
    for (const int fd : fillers) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);

    ASSERT_TRUE(connected);
    ASSERT_TRUE(sawRetries);
    {
        const std::lock_guard lock(mutex);
        for (std::size_t i = 1; i < 3; ++i) EXPECT_GE(failures[i] - failures[i - 1], options.acceptRetryDelay);
    }
    // With descriptors free again, the waiting connection is served.
    ASSERT_TRUE(connection->send("GET /__emulator/calls HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
    bool closed = false;
    const std::string answer = connection->receive(kDeadline, closed);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
}

TEST(EmulatorConnectionLimits, ADeeplyNestedChannelMessageIsRefused) {
    EmulatorServer server;
    const auto port = server.start(EmulatorOptions{});
    const std::string user = server.addUser("alice");
    TestChannelClient channel(port, server.certificateFile());
    ASSERT_EQ(channel.connect(bearer(server.issueToken(user))), 101);

    const std::size_t depth = 30000; // within the channel's message size limit
    channel.sendText(R"({"name":"sub","args":)" + std::string(depth, '[') + std::string(depth, ']') + "}");
    const auto refused = channel.next();
    ASSERT_TRUE(refused) << channel.error().message();
    EXPECT_EQ(refused->at("name"), "generic_error") << *refused;

    // The connection and the server go on.
    channel.send({{"name", "sub"}, {"args", {{"event", "user_acl_changed"}}}});
    const auto answer = channel.next();
    ASSERT_TRUE(answer) << channel.error().message();
    EXPECT_EQ(answer->at("name"), "subresult") << *answer;
}

} // namespace
} // namespace korvana::emulator::testing
