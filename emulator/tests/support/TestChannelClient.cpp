/*
 * Drives an asynchronous WebSocket connection from blocking calls. Each public call starts an
 * operation whose handler sets a flag, then runs the `io_context` on the calling thread until the
 * flag is set or time is up. `connect` must come first, since it creates the transport and the
 * stream that the other calls use. State that has to outlast a single call, such as a read still
 * under way, lives in `Impl`.
 */
#include "support/TestChannelClient.h"

#include <KorvanaNet/Transport.h>
#include <KorvanaNet/WebSocketStream.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <openssl/ssl.h>

namespace korvana::emulator::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// The member order matters: members are destroyed in reverse, so `ws` goes before the transport it
// was built on, and both go before `io`.
struct TestChannelClient::Impl {
    Impl(std::uint16_t portNumber, const std::filesystem::path& caFile)
        : port(portNumber), ssl(asio::ssl::context::tls_client) {
        ssl.load_verify_file(caFile.string());
        ssl.set_verify_mode(asio::ssl::verify_peer);
    }

    // Runs handlers until `done` holds or the deadline passes.
    template <class Predicate>
    bool runUntil(Predicate done, std::chrono::seconds deadline) {
        const auto until = std::chrono::steady_clock::now() + deadline;
        // An `io_context` that ran out of work stays stopped, and `run_one_until` would then
        // return 0 at once. The restart lets each new wait run handlers again.
        io.restart();
        while (!done()) {
            // 0 means that time is up or no work is left, so `done` is asked one last time.
            if (io.run_one_until(until) == 0) return done();
        }
        return true;
    }

    std::uint16_t port;
    asio::io_context io;
    asio::ssl::context ssl;
    std::unique_ptr<net::Transport> transport;
    std::optional<net::WebSocketStream> ws;
    beast::flat_buffer buffer;
    // True from the start of a read until `next` has collected its result, which can take several
    // calls.
    bool reading = false;
    bool readDone = false;
    beast::error_code readError;
};

TestChannelClient::TestChannelClient(std::uint16_t port, std::filesystem::path caFile)
    : impl_(std::make_unique<Impl>(port, caFile)) {}

TestChannelClient::~TestChannelClient() = default;

int TestChannelClient::connect(const std::optional<std::string>& authorization, const std::string& subProtocol) {
    Impl& impl = *impl_;
    const std::string host = "localhost";
    // The old stream refers to the old transport, so it is dropped before the transport is
    // replaced.
    impl.ws.reset();
    impl.transport = net::makeTransport(tcp::socket(impl.io), &impl.ssl);
    // Sends the host name in the TLS handshake (SNI), so it has to be set before the handshake
    // starts.
    SSL_ctrl(impl.transport->tlsHandle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
             const_cast<char*>(host.c_str()));
    impl.transport->verifyPeer(host);
    impl.ws.emplace(*impl.transport);
    // The decorator runs later, when the upgrade request is built, so it holds copies of both
    // values.
    impl.ws->setRequestDecorator([authorization, subProtocol](net::WebSocketStream::Request& request) {
        if (authorization) request.set(http::field::authorization, *authorization);
        request.set(http::field::sec_websocket_protocol, subProtocol);
    });

    bool done = false;
    int status = 0;
    net::WebSocketStream::Response response;
    impl.transport->socket().async_connect(
        tcp::endpoint(asio::ip::address_v4::loopback(), impl.port), [&](beast::error_code connectError) {
            if (connectError) {
                done = true;
                return;
            }
            impl.transport->async_handshake(asio::ssl::stream_base::client, [&](beast::error_code tlsError) {
                if (tlsError) {
                    done = true;
                    return;
                }
                // The error is not looked at because a refused upgrade ends in one too; the status
                // in `response` tells 101 from a refusal. A failure before this point leaves
                // `status` at 0.
                impl.ws->async_handshake(response, host, "/2.1/subscribe", [&](beast::error_code) {
                    status = static_cast<int>(response.result_int());
                    done = true;
                });
            });
        });
    if (!impl.runUntil([&] { return done; }, std::chrono::seconds(60))) return 0;
    chosen_ = std::string(response[http::field::sec_websocket_protocol]);
    return status;
}

void TestChannelClient::send(const nlohmann::json& message) { sendText(message.dump()); }

void TestChannelClient::sendText(const std::string& text) {
    Impl& impl = *impl_;
    bool done = false;
    impl.ws->setText(true);
    // `asio::buffer` does not copy, so `text` must stay alive until the write has finished.
    impl.ws->async_write(asio::buffer(text), [&](beast::error_code, std::size_t) { done = true; });
    impl.runUntil([&] { return done; }, std::chrono::seconds(60));
}

std::optional<nlohmann::json> TestChannelClient::next(std::chrono::seconds deadline) {
    Impl& impl = *impl_;
    // A read that missed its deadline is still pending, and Beast allows one read at a time. The
    // next call therefore waits for that same read, and a late message is not lost. The handler
    // refers to `impl`, not to locals, because it can run in a later call.
    if (!impl.reading) {
        impl.reading = true;
        impl.readDone = false;
        impl.ws->async_read(impl.buffer, [&impl](beast::error_code readError, std::size_t) {
            impl.readError = readError;
            impl.readDone = true;
        });
    }
    if (!impl.runUntil([&] { return impl.readDone; }, deadline)) {
        error_ = asio::error::timed_out;
        return std::nullopt;
    }
    impl.reading = false;
    error_ = impl.readError;
    if (error_) return std::nullopt;
    std::string text = beast::buffers_to_string(impl.buffer.data());
    // Reads append to the buffer, so without this the next message would start with the text of
    // this one.
    impl.buffer.consume(impl.buffer.size());
    // With exceptions off, text that is not JSON gives a discarded value, and the raw text is
    // returned as a JSON string.
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded()) return nlohmann::json(text);
    return parsed;
}

} // namespace korvana::emulator::testing
