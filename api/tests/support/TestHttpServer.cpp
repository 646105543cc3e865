/*
 * Runs a loopback HTTP server inside the test process. The constructor binds the listening socket
 * and starts an accept thread, which hands each accepted connection to its own worker running
 * serve. A worker reads one request, records it under the shared lock, wakes waiting tests, and
 * only then calls the handler and writes its answer. The query methods copy or count what was
 * recorded, so a test can inspect traffic while the server runs. Shutdown relies on a stop flag
 * that the polling loops recheck.
 */
#include "support/TestHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <stdexcept>

namespace korvana::api::testing {

struct TestHttpServer::State {
    Handler handler;
    std::size_t bodyKeepLimit = 0;
    int listenFd = -1;
    std::atomic<bool> stopping{false};
    // Guards requests, arrivals and workers. The handler, the keep limit and the listening socket
    // are set before the accept thread starts, so threads read them without it.
    mutable std::mutex lock;
    mutable std::condition_variable changed;
    std::vector<Request> requests;
    // Grows together with requests under one lock, so entry i is the time request i was recorded,
    // after its body was read.
    std::vector<std::chrono::steady_clock::time_point> arrivals;
    std::vector<std::thread> workers;
};

namespace {

bool sendAll(int fd, const std::string& data)
{
    std::size_t sent = 0;
    while (sent < data.size()) {
        // A send may accept only part of the data, so the loop resumes at the offset reached.
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // end the test process.
        auto n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

std::string lower(std::string text)
{
    for (char& c : text) {
        // std::tolower is undefined for negative values, hence the detour through unsigned char.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

const char* reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

} // namespace

TestHttpServer::TestHttpServer(Handler handler, std::size_t bodyKeepLimit) : state_(std::make_shared<State>())
{
    state_->handler = std::move(handler);
    state_->bodyKeepLimit = bodyKeepLimit;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port; getsockname reads the choice back for url().
    address.sin_port = 0;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || // NOLINT
        ::listen(fd, 64) != 0) {
        throw std::runtime_error("test server cannot listen");
    }
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length); // NOLINT
    port_ = ntohs(address.sin_port);
    state_->listenFd = fd;
    acceptThread_ = std::thread([this] {
        while (!state_->stopping) {
            pollfd waiting{state_->listenFd, POLLIN, 0};
            // The 50 ms limit brings the loop back to check the stop flag even when nobody
            // connects.
            if (::poll(&waiting, 1, 50) <= 0) {
                continue;
            }
            int client = ::accept4(state_->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                continue;
            }
            std::lock_guard guard(state_->lock);
            state_->workers.emplace_back([this, client] { serve(client); });
        }
    });
}

TestHttpServer::~TestHttpServer()
{
    state_->stopping = true;
    acceptThread_.join();
    // The workers are moved out and joined without the lock, because a worker still has to take it
    // to record its request; joining while holding it could deadlock. The accept thread has
    // already ended, so no worker is added after the swap.
    std::vector<std::thread> workers;
    {
        std::lock_guard guard(state_->lock);
        workers.swap(state_->workers);
    }
    for (auto& worker : workers) {
        worker.join();
    }
    ::close(state_->listenFd);
}

std::string TestHttpServer::url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void TestHttpServer::serve(int fd)
{
    std::string buffer;
    char chunk[65536];
    // Appends one received chunk to buffer. False means the peer closed, an error occurred or the
    // server is stopping.
    auto readMore = [&]() -> bool {
        while (!state_->stopping) {
            pollfd waiting{fd, POLLIN, 0};
            int ready = ::poll(&waiting, 1, 50);
            if (ready == 0) {
                continue;
            }
            if (ready < 0) {
                return false;
            }
            auto n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) {
                return false;
            }
            buffer.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
        return false;
    };
    std::size_t headerEnd;
    while ((headerEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (!readMore()) {
            ::close(fd);
            return;
        }
    }
    Request request;
    {
        auto head = buffer.substr(0, headerEnd);
        auto lineEnd = head.find("\r\n");
        auto first = head.substr(0, lineEnd);
        auto space1 = first.find(' ');
        auto space2 = first.find(' ', space1 + 1);
        request.method = first.substr(0, space1);
        // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters
        // from position 4.
        request.target = first.substr(space1 + 1, space2 - space1 - 1);
        std::size_t at = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
        while (at < head.size()) {
            auto end = head.find("\r\n", at);
            if (end == std::string::npos) {
                end = head.size();
            }
            auto line = head.substr(at, end - at);
            auto colon = line.find(':');
            if (colon != std::string::npos) {
                auto value = line.substr(colon + 1);
                value.erase(0, value.find_first_not_of(' '));
                // Names are stored in lower case to make lookups case-insensitive; a repeated
                // header keeps its last value.
                request.headers[lower(line.substr(0, colon))] = value;
            }
            at = end + 2;
        }
    }
    // Whatever follows the blank line is the start of the body, received along with the head.
    buffer.erase(0, headerEnd + 4);
    // A client that sent this header may hold its body back until the interim answer arrives, so
    // it goes out before the body is read.
    if (lower(request.header("expect")) == "100-continue") {
        sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    }
    const std::uint64_t length = request.headers.contains("content-length")
                                     ? std::stoull(request.header("content-length"))
                                     : 0;
    std::uint64_t checksum = 1469598103934665603ULL;
    auto consume = [&](std::string_view data) {
        for (unsigned char c : data) {
            checksum = (checksum ^ c) * 1099511628211ULL;
        }
        // Checksum and size cover all consumed bytes, while the stored body stops at the limit:
        // with limit 10 and 8 bytes kept, a 5-byte chunk adds 2.
        if (request.body.size() < state_->bodyKeepLimit) {
            request.body.append(data.substr(0, state_->bodyKeepLimit - request.body.size()));
        }
        request.bodySize += data.size();
    };
    while (request.bodySize < length) {
        if (buffer.empty() && !readMore()) {
            // A body cut short is still recorded and passed to the handler, with bodySize below
            // the announced length.
            break;
        }
        auto take = std::min<std::uint64_t>(buffer.size(), length - request.bodySize);
        consume(std::string_view(buffer).substr(0, take));
        buffer.erase(0, take);
    }
    request.bodyChecksum = checksum;

    std::size_t index;
    {
        std::lock_guard guard(state_->lock);
        // The index is the request's position in the recorded list, taken under the same lock as
        // the insertion so that concurrent workers get distinct values.
        index = state_->requests.size();
        state_->requests.push_back(request);
        state_->arrivals.push_back(std::chrono::steady_clock::now());
    }
    state_->changed.notify_all();

    // Called without the lock, so the handler may query the server, but workers can run it
    // concurrently.
    auto response = state_->handler(request, index);
    if (response.delay.count() > 0) {
        auto until = std::chrono::steady_clock::now() + response.delay;
        // Waits in slices of at most 20 ms so that shutdown can cut a long delay short.
        while (!state_->stopping && std::chrono::steady_clock::now() < until) {
            pollfd waiting{fd, POLLIN, 0};
            ::poll(&waiting, 1, 20);
        }
    }
    if (!response.drop) {
        std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + reason(response.status) + "\r\n";
        for (const auto& [name, value] : response.headers) {
            out += name + ": " + value + "\r\n";
        }
        // An announced length of 100 with a 40-byte body makes the client see the connection close
        // 60 bytes early.
        out += "Content-Length: " + std::to_string(response.announcedLength.value_or(response.body.size())) +
               "\r\nConnection: close\r\n\r\n";
        out += response.body;
        sendAll(fd, out);
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

std::vector<TestHttpServer::Request> TestHttpServer::requests() const
{
    std::lock_guard guard(state_->lock);
    return state_->requests;
}

std::size_t TestHttpServer::requestCount() const
{
    std::lock_guard guard(state_->lock);
    return state_->requests.size();
}

std::vector<std::chrono::steady_clock::time_point> TestHttpServer::arrivals() const
{
    std::lock_guard guard(state_->lock);
    return state_->arrivals;
}

bool TestHttpServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock guard(state_->lock);
    // The condition is tested before waiting, so requests recorded earlier count too. A true
    // result does not mean they were answered, since recording precedes the handler.
    return state_->changed.wait_for(guard, timeout, [&] { return state_->requests.size() >= count; });
}

} // namespace korvana::api::testing
