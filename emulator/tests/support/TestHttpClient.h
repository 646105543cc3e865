#pragma once

#include <boost/beast/core/error.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace korvana::emulator::testing {

struct TestResponse {
    int status = 0;
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;
    // Set when the exchange failed (connection dropped, truncated body, time-out).
    boost::beast::error_code error;

    [[nodiscard]] std::string header(const std::string& lowerCaseName) const {
        const auto found = headers.find(lowerCaseName);
        return found == headers.end() ? std::string{} : found->second;
    }
};

// A deliberately tiny HTTP/1.1 client over Beast, independent of the product's
// client: one connection per exchange, TLS verified against a CA file when one
// is given, every exchange bounded by a generous deadline.
class TestHttpClient {
public:
    explicit TestHttpClient(std::uint16_t port, std::optional<std::filesystem::path> caFile = std::nullopt,
                            std::string hostName = "localhost");

    TestResponse send(const std::string& method, const std::string& target, const std::string& body = {},
                      const std::map<std::string, std::string>& headers = {});
    // Streams the file as the raw body.
    TestResponse sendFile(const std::string& method, const std::string& target, const std::filesystem::path& file,
                          const std::map<std::string, std::string>& headers = {});

    // Plain HTTP only: writes `bytes` as they are and returns what arrives
    // until `marker` has been seen, the peer closes, or the deadline passes.
    std::string raw(const std::string& bytes, const std::string& marker);

    std::chrono::seconds deadline{120};

private:
    template <class Body>
    TestResponse exchange(const std::string& method, const std::string& target, typename Body::value_type body,
                          const std::map<std::string, std::string>& headers);

    std::uint16_t port_;
    std::optional<std::filesystem::path> caFile_;
    std::string hostName_;
};

// "Bearer " + Base64 of the token.
std::string bearer(const std::string& token);

} // namespace korvana::emulator::testing
