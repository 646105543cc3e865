/*
 * Serves scripted HTTP/1.1 answers with blocking socket calls, so a client can be tested over real
 * connections. One thread accepts connections and starts a thread for each, which reads requests
 * in a loop, records them and picks an answer by path. The counters, the open descriptors and the
 * stopping flag are shared between these threads and the test under `mutex_`. The condition
 * variable `stopped_` signals both a new hit and the stop, so its waiters check their own
 * predicate. Stopping shuts the sockets down to wake blocked calls, then joins the acceptor before
 * the connection threads.
 */
#include "HttpTestServer.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <KorvanaPlatform/HttpPercentEncoding.h>

#include <fmt/format.h>

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <limits>

namespace korvana::platform::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// `io` is never run, as the socket calls here are synchronous. It comes before `acceptor`, which
// is built from it and must be destroyed first. An empty `tls` means plain HTTP.
struct HttpTestServer::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::optional<asio::ssl::context> tls;
};

namespace {

// Returns the raw value of the first pair named `key`, without percent-decoding. The fallback is
// for a missing key only: "size=" or a bare "size" gives an empty string. For
// "/bytes?size=10&chunk=4" and "chunk", the loop skips "size=10" and returns "4".
std::string queryValue(std::string_view target, std::string_view key, std::string_view fallback = "")
{
    const auto question = target.find('?');
    if (question == std::string_view::npos) {
        return std::string(fallback);
    }
    std::string_view query = target.substr(question + 1);
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const auto equals = pair.find('=');
        if (pair.substr(0, equals) == key) {
            return equals == std::string_view::npos ? std::string() : std::string(pair.substr(equals + 1));
        }
        if (amp == std::string_view::npos) {
            break;
        }
        query.remove_prefix(amp + 1);
    }
    return std::string(fallback);
}

// `extra` must consist of whole header lines, each ending in CRLF, because the blank line that
// closes the head follows it directly.
std::string head(int status, std::uint64_t length, const std::string& extra = "")
{
    return fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\n{}\r\n", status, length, extra);
}

} // namespace

HttpTestServer::HttpTestServer(Mode mode, std::string address)
    : HttpTestServer(mode == Mode::tls ? std::optional<TestCertificate>(TestCertificate::make()) : std::nullopt,
                     std::move(address))
{
}

HttpTestServer::HttpTestServer(TestCertificate certificate)
    : HttpTestServer(std::optional<TestCertificate>(std::move(certificate)), "127.0.0.1")
{
}

HttpTestServer::HttpTestServer(std::optional<TestCertificate> certificate, std::string address)
    : certificate_(std::move(certificate))
    , impl_(std::make_unique<Impl>())
    , address_(std::move(address))
{
    // Without a certificate `tls` stays empty, which is what makes `acceptLoop` serve plain HTTP
    // and `url` say "http".
    if (certificate_) {
        impl_->tls.emplace(asio::ssl::context::tls_server);
        impl_->tls->use_certificate_chain(asio::buffer(certificate_->certificatePem));
        impl_->tls->use_private_key(asio::buffer(certificate_->privateKeyPem), asio::ssl::context::pem);
    }
    const tcp::endpoint endpoint(asio::ip::make_address(address_), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    // The bind asked for port 0, so the system chose a free one; it has to be read back before
    // `url` can work.
    port_ = impl_->acceptor.local_endpoint().port();
    // Started last, since the loop uses the members set up above. The socket already listens, so a
    // client can connect as soon as the constructor returns.
    acceptor_ = std::thread([this] { acceptLoop(); });
}

HttpTestServer::~HttpTestServer() { stop(); }

std::string HttpTestServer::url(const std::string& target) const { return url(address_, target); }

std::string HttpTestServer::url(const std::string& host, const std::string& target) const
{
    return fmt::format("{}://{}:{}{}", certificate_ ? "https" : "http", host, port_, target);
}

int HttpTestServer::hits(const std::string& path) const
{
    std::lock_guard lock(mutex_);
    const auto found = hits_.find(path);
    return found == hits_.end() ? 0 : found->second;
}

// `serve` notifies `stopped_` after each recorded request, which makes the predicate look at the
// counter again. A stop does not end the wait early.
bool HttpTestServer::waitForHits(const std::string& path, int count, std::chrono::steady_clock::duration timeout)
{
    std::unique_lock lock(mutex_);
    return stopped_.wait_for(lock, timeout, [&] {
        const auto found = hits_.find(path);
        return found != hits_.end() && found->second >= count;
    });
}

std::vector<std::uint64_t> HttpTestServer::sinkSizes() const
{
    std::lock_guard lock(mutex_);
    return sinkSizes_;
}

int HttpTestServer::mostAtOnce() const
{
    std::lock_guard lock(mutex_);
    return mostAtOnce_;
}

int HttpTestServer::acceptedConnections() const
{
    std::lock_guard lock(mutex_);
    return accepted_;
}

void HttpTestServer::stop()
{
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            return;
        }
        // Set under the mutex that `acceptLoop` holds while it registers a connection. A new
        // connection is therefore either in `connections_` already and shut down below, or its
        // thread is never started.
        stopping_ = true;
        // Wakes the blocked accept and every blocked read or write.
        ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
        for (int fd : connections_) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    stopped_.notify_all();
    // Once the acceptor has ended, no thread can be added, so the swap below gets all of them.
    acceptor_.join();
    {
        std::lock_guard lock(mutex_);
        // Taken out so the joins run without `mutex_`, which every connection thread needs to
        // remove its descriptor before it ends.
        threads.swap(threads_);
    }
    for (auto& thread : threads) {
        thread.join();
    }
}

// Returns true after the full pause and false as soon as the server stops. Notifications for hits
// wake it too, but the predicate sends it back to waiting.
bool HttpTestServer::pause(int milliseconds)
{
    std::unique_lock lock(mutex_);
    return !stopped_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return stopping_; });
}

void HttpTestServer::acceptLoop()
{
    for (;;) {
        auto socket = std::make_shared<tcp::socket>(impl_->io);
        boost::system::error_code error;
        impl_->acceptor.accept(*socket, error);
        std::lock_guard lock(mutex_);
        // A connection accepted during the stop is closed here, as `socket` is its sole owner.
        if (error || stopping_) {
            return;
        }
        const int fd = socket->native_handle();
        connections_.insert(fd);
        ++accepted_;
        // The captured `socket` keeps the connection open until the thread function is gone.
        // Finished threads stay in `threads_` until `stop` joins them.
        threads_.emplace_back([this, socket, fd] {
            if (impl_->tls) {
                asio::ssl::stream<tcp::socket&> stream(*socket, *impl_->tls);
                boost::system::error_code handshakeError;
                stream.handshake(asio::ssl::stream_base::server, handshakeError);
                if (!handshakeError) {
                    serve(stream);
                }
            } else {
                serve(*socket);
            }
            std::lock_guard guard(mutex_);
            // Removed before the socket is closed, which happens when the lambda's captures are
            // destroyed. Otherwise `stop` could shut down a descriptor number that the system had
            // already given to something else.
            connections_.erase(fd);
            ::shutdown(fd, SHUT_RDWR);
        });
    }
}

// Handles the requests of one connection in turn, for plain and TLS streams alike. Returning ends
// the connection, since the caller then shuts the socket down.
template <typename Stream>
void HttpTestServer::serve(Stream& stream)
{
    // Lives across requests, because a read may already have fetched the start of the next one.
    boost::beast::flat_buffer buffer;
    for (;;) {
        // With `buffer_body` the parser writes into memory supplied by the caller, so a large
        // upload to "/sink" never has to fit in memory. The limit is lifted because Beast's
        // default would reject such bodies.
        http::request_parser<http::buffer_body> parser;
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        boost::system::error_code error;
        http::read_header(stream, buffer, parser, error);
        if (error) {
            return;
        }
        // Counted from the end of the head until the last piece of the
        // answer is about to be written: the client cannot have finished
        // the request before, so the count never exceeds what it has running.
        struct Answering {
            HttpTestServer* server;
            explicit Answering(HttpTestServer& owner)
                : server(&owner)
            {
                std::lock_guard lock(server->mutex_);
                server->mostAtOnce_ = std::max(server->mostAtOnce_, ++server->atOnce_);
            }
            // Covers the early returns, such as a body that breaks off. After `done()` the pointer
            // is null, so the request is not counted down twice.
            ~Answering() { done(); }
            void done()
            {
                if (server != nullptr) {
                    std::lock_guard lock(server->mutex_);
                    --server->atOnce_;
                    server = nullptr;
                }
            }
            Answering(const Answering&) = delete;
            Answering& operator=(const Answering&) = delete;
        } answering(*this);
        auto& request = parser.get();
        const std::string target(request.target());
        const std::string path = target.substr(0, target.find('?'));
        const bool sink = path == "/sink";
        std::string body;
        std::uint64_t received = 0;
        std::vector<char> chunk(64 * 1024);
        while (!parser.is_done()) {
            // The parser moves `data` and lowers `size` as it fills the chunk, so both are reset
            // before each read.
            request.body().data = chunk.data();
            request.body().size = chunk.size();
            http::read(stream, buffer, parser, error);
            // Means that the chunk is full while more body is to come, which is the normal course
            // for a large body.
            if (error == http::error::need_buffer) {
                error = {};
            }
            if (error) {
                return;
            }
            // `size` now holds the unused rest: with 536 bytes left of 65536, this read brought
            // 65000.
            const std::size_t got = chunk.size() - request.body().size;
            received += got;
            if (!sink) {
                body.append(chunk.data(), got);
            }
        }
        {
            std::lock_guard lock(mutex_);
            // Counted once the whole body is in and before the answer starts, so a test that has
            // the response also sees the hit. A request that breaks off is not counted.
            ++hits_[path];
            if (sink) {
                sinkSizes_.push_back(received);
            }
        }
        stopped_.notify_all();
        // `last`: the rest of the answer is this piece.
        const auto send = [&](const std::string& text, bool last = true) {
            if (last) {
                answering.done();
            }
            boost::system::error_code writeError;
            asio::write(stream, asio::buffer(text), writeError);
            return !writeError;
        };

        if (path == "/echo") {
            std::string text = fmt::format("{} {}\n", std::string(request.method_string()), target);
            for (const auto& field : request) {
                text += fmt::format("{}: {}\n", std::string(field.name_string()), std::string(field.value()));
            }
            text += "\n" + body;
            if (!send(head(200, text.size(), "Content-Type: text/plain\r\n") + text)) {
                return;
            }
        } else if (path == "/bytes") {
            const std::uint64_t size = std::stoull(queryValue(target, "size", "0"));
            const std::uint64_t chunkSize = std::stoull(queryValue(target, "chunk", "0"));
            const int pauseMs = std::stoi(queryValue(target, "pause", "0"));
            std::uint64_t first = 0;
            // Inclusive, as in a Range header. Size 0 is handled apart because `size - 1` would
            // wrap around.
            std::uint64_t last = size == 0 ? 0 : size - 1;
            int status = 200;
            std::string extra;
            if (auto range = request.find(http::field::range); range != request.end() && size > 0) {
                const std::string value(range->value());
                const auto dash = value.find('-');
                // Skips the six characters of "bytes=". With size=150 and "bytes=100-199", `first`
                // is 100, `last` is cut to 149 and the length is 50.
                first = std::stoull(value.substr(6, dash - 6));
                if (dash + 1 < value.size()) {
                    last = std::min<std::uint64_t>(last, std::stoull(value.substr(dash + 1)));
                }
                status = 206;
                extra = fmt::format("Content-Range: bytes {}-{}/{}\r\n", first, last, size);
            }
            const std::uint64_t length = size == 0 ? 0 : last - first + 1;
            // The head goes out alone and is the last piece only when no body follows.
            if (!send(head(status, length, extra), length == 0)) {
                return;
            }
            std::string piece;
            for (std::uint64_t i = first; i < first + length;) {
                // Without "chunk" the pieces are 256 KiB. With size=10 and chunk=4 they are 4, 4
                // and 2 bytes.
                const std::uint64_t n = std::min<std::uint64_t>(chunkSize ? chunkSize : 256 * 1024, first + length - i);
                piece.resize(n);
                for (std::uint64_t j = 0; j < n; ++j) {
                    // Uses the position in the whole resource, so a ranged answer holds the same
                    // bytes as that part of a full one.
                    piece[j] = static_cast<char>(patternByte(i + j));
                }
                if (!send(piece, i + n == first + length)) {
                    return;
                }
                i += n;
                // Pauses between pieces but not after the last, and gives up when the server
                // stops.
                if (pauseMs > 0 && i < first + length && !pause(pauseMs)) {
                    return;
                }
            }
        } else if (path == "/hang") {
            answering.done(); // never answers: not counted
            // Keeps the connection open and silent until `stop`; the hit is already recorded.
            std::unique_lock lock(mutex_);
            stopped_.wait(lock, [this] { return stopping_; });
            return;
        } else if (path == "/truncate") {
            const std::uint64_t size = std::stoull(queryValue(target, "size", "1000"));
            // For size=1000 the head announces 1000 bytes and 500 follow. Returning then ends the
            // connection in the middle of the body.
            send(head(200, size) + std::string(size / 2, 'x'));
            return;
        } else if (path.starts_with("/status/")) {
            const int status = std::stoi(path.substr(8));
            const std::string text = fmt::format("status {}", status);
            if (!send(head(status, text.size()) + text)) {
                return;
            }
        } else if (sink) {
            const int status = std::stoi(queryValue(target, "status", "200"));
            const std::string text = fmt::format("received={}", received);
            if (!send(head(status, text.size()) + text)) {
                return;
            }
        } else if (path == "/redirect") {
            const int status = std::stoi(queryValue(target, "status", "302"));
            // Encoded by the caller so that an "&" in the URL does not end the parameter. A
            // missing parameter gives an empty Location.
            const std::string location = percentDecode(queryValue(target, "to")).value_or("");
            if (!send(head(status, 8, "Location: " + location + "\r\n") + "redirect")) {
                return;
            }
        } else if (path == "/cookie/set") {
            if (!send(head(200, 2, "Set-Cookie: session=s3cr3t; Path=/\r\n") + "ok")) {
                return;
            }
        } else {
            if (!send(head(404, 9) + "not found")) {
                return;
            }
        }
        // HTTP/1.1 requests keep the connection unless they carry "Connection: close".
        if (!request.keep_alive()) {
            return;
        }
    }
}

} // namespace korvana::platform::testing
