#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace korvana::api::testing {

/// A plain HTTP/1.1 server on 127.0.0.1 for the request layer's tests: every
/// connection answers one request and closes. The handler decides each
/// answer; every request is recorded.
class TestHttpServer {
public:
    struct Request {
        std::string method;
        std::string target; ///< path and query, as sent
        std::map<std::string, std::string> headers; ///< lower-case names
        std::string body; ///< kept up to `bodyKeepLimit` bytes
        std::uint64_t bodySize = 0;
        std::uint64_t bodyChecksum = 0; ///< FNV-1a of the whole body

        std::string header(const std::string& lowerName) const
        {
            auto found = headers.find(lowerName);
            return found == headers.end() ? std::string{} : found->second;
        }
        std::string path() const { return target.substr(0, target.find('?')); }
        std::string query() const
        {
            auto at = target.find('?');
            return at == std::string::npos ? std::string{} : target.substr(at + 1);
        }
    };

    struct Response {
        int status = 200;
        std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "application/json"}};
        std::string body = "{}";
        /// Close the connection without answering.
        bool drop = false;
        /// Announce this Content-Length but close after the body (a truncated answer).
        std::optional<std::size_t> announcedLength;
        /// Wait this long before answering.
        std::chrono::milliseconds delay{0};

        static Response json(std::string body, int status = 200)
        {
            Response response;
            response.status = status;
            response.body = std::move(body);
            return response;
        }
    };

    using Handler = std::function<Response(const Request&, std::size_t index)>;

    explicit TestHttpServer(Handler handler, std::size_t bodyKeepLimit = 1 << 20);
    ~TestHttpServer();
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    std::uint16_t port() const noexcept { return port_; }
    /// "http://127.0.0.1:<port>" followed by `path`.
    std::string url(const std::string& path = "") const;

    std::vector<Request> requests() const;
    std::size_t requestCount() const;
    /// Waits until `count` requests have arrived; false at the deadline.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    /// Times at which the requests arrived.
    std::vector<std::chrono::steady_clock::time_point> arrivals() const;

private:
    struct State;
    void serve(int fd);

    std::shared_ptr<State> state_;
    std::uint16_t port_ = 0;
    std::thread acceptThread_;
};

} // namespace korvana::api::testing
