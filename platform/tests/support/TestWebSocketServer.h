#pragma once

#include "TestCertificate.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvana::platform::testing {

/// A small WebSocket server on 127.0.0.1 (any free port) for the client's
/// tests, on Boost.Beast with a thread of its own. It speaks TLS with a
/// certificate of its own unless made plain, records every opening request and
/// every received text, echoes texts back when asked to, and lets a test push
/// frames, close frames or a dropped connection to the newest open session.
/// Everything is callable from any thread.
class TestWebSocketServer {
public:
    enum class Mode {
        /// Completes the WebSocket handshake, answering with the first offered
        /// sub-protocol.
        accept,
        /// Answers the upgrade request with `refuseStatus` and closes.
        refuseUpgrade,
        /// Reads the upgrade request and closes the connection without a word.
        closeDuringHandshake,
        /// Accepts TCP and then never answers (not even TLS).
        stall,
    };

    struct Options {
        bool tls = true;
        /// Subject alternative names of the server's certificate.
        std::vector<std::string> certificateNames = {"IP:127.0.0.1", "DNS:localhost"};
        bool echo = true;
    };

    using Headers = std::vector<std::pair<std::string, std::string>>;
    struct Handshake {
        std::string target;
        Headers headers;
        /// The value of the first header named `name` (without case), or "".
        std::string value(std::string_view name) const;
    };

    TestWebSocketServer();
    explicit TestWebSocketServer(Options options);
    ~TestWebSocketServer();
    TestWebSocketServer(const TestWebSocketServer&) = delete;
    TestWebSocketServer& operator=(const TestWebSocketServer&) = delete;

    std::uint16_t port() const;
    /// "wss://127.0.0.1:<port><path>" (or "ws://" when plain).
    std::string url(std::string_view path = "/2.1/subscribe") const;
    /// The server's certificate, for the client's trusted CA file.
    const std::filesystem::path& certificateFile() const;

    void setMode(Mode mode, unsigned refuseStatus = 403);

    std::size_t acceptedConnectionCount() const;
    std::vector<Handshake> handshakes() const;
    std::vector<std::string> receivedTexts() const;
    /// Sessions whose WebSocket handshake completed, and of those, how many have ended.
    std::size_t openedSessionCount() const;
    std::size_t endedSessionCount() const;
    /// The close codes of close frames received from clients, in order.
    std::vector<std::uint16_t> receivedCloseCodes() const;

    /// These act on the newest session whose handshake completed.
    void sendText(std::string text);
    void sendBinary(std::vector<std::uint8_t> data);
    void sendClose(std::uint16_t code, std::string reason);
    /// Closes the TCP connection without a close frame.
    void dropConnection();

    struct State;

private:
    std::unique_ptr<State> state_;
};

} // namespace korvana::platform::testing
