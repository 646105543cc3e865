/*
 * Sends HTTP requests to a server on the loopback address and waits for each answer. Every request
 * gets its own `io_context` and connection, so nothing carries over between calls. `send` and
 * `sendFile` differ only in the body type they hand to `exchange`, which connects, does the
 * handshake and lets `talk` write the request and read the answer. `raw` goes round all of this
 * and exchanges plain bytes over TCP. Network errors end up in the response rather than being
 * thrown, and a deadline bounds each run.
 */
#include "support/TestHttpClient.h"

#include <KorvanaNet/HttpIo.h>
#include <KorvanaNet/Transport.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/file_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>

namespace korvana::emulator::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
// Makes each awaited call return its error code as part of a tuple instead of throwing, so the
// coroutines can store it and stop.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

std::string lower(std::string text) {
    // `std::tolower` is undefined for negative values, hence the `unsigned char` parameter.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

template <class Body>
asio::awaitable<void> talk(net::Transport& stream, http::request<Body>& request, TestResponse& out) {
    auto [writeError, written] = co_await net::async_write_http(stream, request, kNoThrow);
    if (writeError) {
        out.error = writeError;
        co_return;
    }
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Beast limits response bodies to a few MiB by default, and a larger download would end in an
    // error.
    parser.body_limit(boost::none);
    auto [readError, read] = co_await net::async_read_http(stream, buffer, parser, kNoThrow);
    out.error = readError;
    // Without a complete header there is no status to report. When the header arrived but the body
    // broke off, the status and the part received are still handed on, together with the error.
    if (!parser.is_header_done()) co_return;
    const auto& response = parser.get();
    out.status = static_cast<int>(response.result_int());
    // Names are stored in lower case because servers may spell them in any case. If a field is
    // repeated, the last value wins.
    for (const auto& field : response) out.headers[lower(std::string(field.name_string()))] = std::string(field.value());
    out.body = response.body();
}

} // namespace

std::string bearer(const std::string& token) {
    // Base64 turns each started group of 3 bytes into 4 characters, and `EVP_EncodeBlock` adds a
    // NUL. A token of 5 bytes needs 4 * (7 / 3) + 1 = 9; the returned length is 8, and the resize
    // below cuts off the NUL.
    std::string encoded(4 * ((token.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                       reinterpret_cast<const unsigned char*>(token.data()),
                                       static_cast<int>(token.size()));
    encoded.resize(static_cast<std::size_t>(length));
    return "Bearer " + encoded;
}

TestHttpClient::TestHttpClient(std::uint16_t port, std::optional<std::filesystem::path> caFile, std::string hostName)
    : port_(port), caFile_(std::move(caFile)), hostName_(std::move(hostName)) {}

template <class Body>
TestResponse TestHttpClient::exchange(const std::string& method, const std::string& target,
                                      typename Body::value_type body,
                                      const std::map<std::string, std::string>& headers) {
    http::request<Body> request{http::string_to_verb(method), target, 11};
    request.set(http::field::host, hostName_);
    // Set after the host, so a caller can replace that header too.
    for (const auto& [name, value] : headers) request.set(name, value);
    request.body() = std::move(body);
    // Derives the length header from the body, so it has to follow the assignment of the body.
    request.prepare_payload();

    TestResponse out;
    asio::io_context io;
    bool finished = false;
    std::optional<asio::ssl::context> ssl;
    // A CA file selects TLS, with the server's certificate checked against that file. Without one,
    // `ssl` stays empty and a null context is passed to `makeTransport`.
    if (caFile_) {
        ssl.emplace(asio::ssl::context::tls_client);
        ssl->load_verify_file(caFile_->string());
        ssl->set_verify_mode(asio::ssl::verify_peer);
    }
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            tcp::socket socket(io);
            auto [connectError] = co_await socket.async_connect(
                tcp::endpoint(asio::ip::address_v4::loopback(), port_), kNoThrow);
            if (connectError) {
                out.error = connectError;
                finished = true;
                co_return;
            }
            const auto stream = net::makeTransport(std::move(socket), ssl ? &*ssl : nullptr);
            if (ssl) {
                // The name to send (SNI) and the name to verify must both be set before the
                // handshake.
                SSL_ctrl(stream->tlsHandle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                         const_cast<char*>(hostName_.c_str()));
                stream->verifyPeer(hostName_);
            }
            // Awaited with and without TLS, so the steps that follow are the same for both.
            auto [handshakeError] = co_await stream->async_handshake(asio::ssl::stream_base::client, kNoThrow);
            if (handshakeError) {
                out.error = handshakeError;
            } else {
                co_await talk(*stream, request, out);
            }
            finished = true;
        },
        asio::detached);
    // Returns as soon as the coroutine has ended, or at the deadline. In the second case
    // `finished` is still false, and the timeout is reported as the error.
    io.run_for(deadline);
    if (!finished) out.error = asio::error::timed_out;
    return out;
}

// Connects without TLS even if a CA file was given. It returns what arrived until the marker was
// seen, the connection ended or the deadline passed; the caller can't tell these apart except by
// looking for the marker.
std::string TestHttpClient::raw(const std::string& bytes, const std::string& marker) {
    asio::io_context io;
    std::string received;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            tcp::socket socket(io);
            auto [connectError] = co_await socket.async_connect(
                tcp::endpoint(asio::ip::address_v4::loopback(), port_), kNoThrow);
            if (connectError) co_return;
            auto [writeError, written] = co_await asio::async_write(socket, asio::buffer(bytes), kNoThrow);
            if (writeError) co_return;
            char buffer[1024];
            // Searches all the text received so far, so a marker split over two reads is still
            // found.
            while (received.find(marker) == std::string::npos) {
                auto [readError, got] = co_await socket.async_read_some(asio::buffer(buffer), kNoThrow);
                if (readError) co_return;
                received.append(buffer, got);
            }
        },
        asio::detached);
    io.run_for(deadline);
    return received;
}

TestResponse TestHttpClient::send(const std::string& method, const std::string& target, const std::string& body,
                                  const std::map<std::string, std::string>& headers) {
    return exchange<http::string_body>(method, target, body, headers);
}

TestResponse TestHttpClient::sendFile(const std::string& method, const std::string& target,
                                      const std::filesystem::path& file,
                                      const std::map<std::string, std::string>& headers) {
    http::file_body::value_type body;
    beast::error_code ec;
    // Opened before connecting, so a file that can't be read is reported as an error without any
    // request being sent.
    body.open(file.c_str(), beast::file_mode::read, ec);
    if (ec) {
        TestResponse out;
        out.error = ec;
        return out;
    }
    // The body is an open file that is read piece by piece while sending, so it is moved and its
    // content is not loaded whole.
    return exchange<http::file_body>(method, target, std::move(body), headers);
}

} // namespace korvana::emulator::testing
