#pragma once

#include <boost/beast/core/error.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace korvana::emulator::testing {

// A deliberately tiny TLS WebSocket client for the emulator's change channel,
// independent of the product's client. Everything runs on the calling thread;
// every wait is bounded by a deadline.
class TestChannelClient {
public:
    TestChannelClient(std::uint16_t port, std::filesystem::path caFile);
    ~TestChannelClient();
    TestChannelClient(const TestChannelClient&) = delete;
    TestChannelClient& operator=(const TestChannelClient&) = delete;

    // Opens "/2.1/subscribe" with the given "Authorization" (none when
    // absent) and sub-protocol; 101 once upgraded, else the HTTP status of
    // the refusal (0 when there was no answer).
    int connect(const std::optional<std::string>& authorization,
                const std::string& subProtocol = "com.korvana.notifications");
    // The sub-protocol the server chose in its 101 answer.
    [[nodiscard]] const std::string& chosenSubProtocol() const { return chosen_; }

    void send(const nlohmann::json& message);
    // Sends `text` as it is, as one text message.
    void sendText(const std::string& text);
    // The next message as JSON (a text that is not JSON as a JSON string);
    // absent when the connection ended (see `error`) or the deadline passed.
    std::optional<nlohmann::json> next(std::chrono::seconds deadline = std::chrono::seconds(60));
    // Why the last `next` got nothing: websocket::error::closed after a close frame.
    [[nodiscard]] boost::beast::error_code error() const { return error_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string chosen_;
    boost::beast::error_code error_;
};

} // namespace korvana::emulator::testing
