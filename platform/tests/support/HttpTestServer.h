#pragma once

#include "TestCertificate.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace korvana::platform::testing {

/// A small HTTP/1.1 server on 127.0.0.1 (or another loopback address) for the
/// HTTP client's tests, plain or with TLS (a fresh self-signed certificate).
/// One thread per connection.
///
/// Paths:
/// - "/echo": answers 200 with "METHOD target\n", one "name: value\n" line per
///   request header, an empty line, then the request body.
/// - "/bytes?size=N[&chunk=C&pause=MS]": N bytes of `patternByte`, honouring
///   "Range: bytes=a-b" / "bytes=a-" with 206; sent in chunks of C bytes with a
///   pause of MS milliseconds between them when asked.
/// - "/hang": reads the request and never answers.
/// - "/truncate?size=N": announces N bytes, sends half of them and closes.
/// - "/status/NNN": answers NNN with the body "status NNN".
/// - "/sink[?status=NNN]": reads the body without keeping it and answers
///   (200 by default) with "received=<bytes>"; the sizes are recorded.
/// - "/cookie/set": sets the cookie "session=s3cr3t".
/// - "/redirect?to=URL[&status=NNN]": answers NNN (302 by default) with
///   "Location: URL" (`URL` percent-decoded).
class HttpTestServer {
public:
    enum class Mode { plain, tls };

    explicit HttpTestServer(Mode mode = Mode::plain, std::string address = "127.0.0.1");
    /// A TLS server with the given certificate.
    explicit HttpTestServer(TestCertificate certificate);
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    std::uint16_t port() const noexcept { return port_; }
    /// "http://<address>:<port>" or "https://<address>:<port>", then `target`.
    std::string url(const std::string& target = "") const;
    /// The same URL with another host name for this server's address.
    std::string url(const std::string& host, const std::string& target) const;
    const TestCertificate& certificate() const noexcept { return *certificate_; }

    /// Requests seen whose path (without query) is `path`.
    int hits(const std::string& path) const;
    /// Waits until `hits(path)` reaches `count`; false when `timeout` passed first.
    bool waitForHits(const std::string& path, int count, std::chrono::steady_clock::duration timeout);
    /// Body sizes "/sink" received, in order.
    std::vector<std::uint64_t> sinkSizes() const;
    /// The most requests that were being answered at the same time, from the
    /// end of a request's head until the last piece of its answer is written
    /// ("/hang" does not count).
    int mostAtOnce() const;
    /// Connections accepted since the start.
    int acceptedConnections() const;

    static std::uint8_t patternByte(std::uint64_t index) noexcept
    {
        return static_cast<std::uint8_t>((index * 7 + index / 251 + 3) & 0xFF);
    }

    void stop();

private:
    HttpTestServer(std::optional<TestCertificate> certificate, std::string address);
    struct Impl;
    void acceptLoop();
    template <typename Stream>
    void serve(Stream& stream);
    bool pause(int milliseconds);

    std::optional<TestCertificate> certificate_;
    std::unique_ptr<Impl> impl_;
    std::string address_;
    std::uint16_t port_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable stopped_;
    bool stopping_ = false;
    std::set<int> connections_;
    std::vector<std::thread> threads_;
    std::map<std::string, int> hits_;
    std::vector<std::uint64_t> sinkSizes_;
    int atOnce_ = 0;
    int mostAtOnce_ = 0;
    int accepted_ = 0;
    std::thread acceptor_;
};

} // namespace korvana::platform::testing
