/*
 * Implements one transport interface over either a plain TCP stream or a TLS stream on top of TCP.
 * makeTransport picks the variant at run time; inside the template, compile-time branches leave
 * out the TLS calls that a plain stream does not have. Asynchronous operations finish on the
 * stream's own executor, and steps that plain TCP does not need still complete later through the
 * handler, so callers can follow one sequence for both.
 */
#include <KorvanaNet/Transport.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <type_traits>
#include <utility>

namespace korvana::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

// `Stream` is beast::tcp_stream or beast::ssl_stream<beast::tcp_stream> (which
// gathers a write's buffers into one TLS record).
template <class Stream>
class StreamTransport final : public Transport {
    // Derived from the stream type, so it cannot disagree with the layer really in use.
    static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

public:
    // Passes its arguments straight to the stream: a socket for plain TCP, a socket and a TLS
    // context for TLS.
    template <class... Args>
    explicit StreamTransport(Args&&... args) : stream_(std::forward<Args>(args)...) {}

    executor_type get_executor() override { return stream_.get_executor(); }
    bool secure() const override { return kTls; }
    asio::ip::tcp::socket& socket() override { return lowest().socket(); }

    SSL* tlsHandle() override {
        // Must be a compile-time branch, since a plain TCP stream has no native_handle and an
        // ordinary if would not compile.
        if constexpr (kTls) {
            return stream_.native_handle();
        } else {
            return nullptr;
        }
    }

    // Call it before the handshake, which is when the certificate is checked against the host
    // name. On plain TCP it does nothing.
    void verifyPeer(const std::string& hostName) override {
        if constexpr (kTls) {
            stream_.set_verify_mode(asio::ssl::verify_peer);
            stream_.set_verify_callback(asio::ssl::host_name_verification(hostName));
        }
    }

    // The time limit belongs to the TCP layer, so under TLS it also covers the traffic that the
    // TLS layer causes.
    void expiresAfter(std::chrono::steady_clock::duration limit) override { lowest().expires_after(limit); }
    void expiresNever() override { lowest().expires_never(); }

    void close() override {
        // Passing an error code keeps a failed close from throwing; the result is dropped.
        error_code ignored;
        lowest().socket().close(ignored);
    }

    void teardown(beast::role_type role, Handler handler) override {
        using beast::websocket::async_teardown;
        // Left unqualified so that overload resolution picks the teardown that fits the stream
        // type.
        async_teardown(role, stream_, bound(std::move(handler)));
    }

protected:
    void readSome(asio::mutable_buffer buffer, IoHandler handler) override {
        stream_.async_read_some(buffer, bound(std::move(handler)));
    }

    void writeSome(const WriteBuffers& buffers, IoHandler handler) override {
        stream_.async_write_some(buffers, bound(std::move(handler)));
    }

    void handshake(asio::ssl::stream_base::handshake_type role, Handler handler) override {
        if constexpr (kTls) {
            stream_.async_handshake(role, bound(std::move(handler)));
        } else {
            // There is nothing to negotiate on plain TCP, so this reports success, but through the
            // executor and not from inside this call.
            completeLater(std::move(handler), {});
        }
    }

    void shutdown(Handler handler) override {
        if constexpr (kTls) {
            stream_.async_shutdown(bound(std::move(handler)));
        } else {
            // Ends only the sending direction, so data from the peer can still be read. The
            // outcome is kept and handed to the handler.
            error_code error;
            lowest().socket().shutdown(asio::ip::tcp::socket::shutdown_send, error);
            completeLater(std::move(handler), error);
        }
    }

private:
    beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

    // The executor a type-erased handler carries cannot be posted to (Asio
    // 1.81), so the transport's operations complete on the socket's executor,
    // the one every user of a transport runs its handlers on.
    template <class ErasedHandler>
    auto bound(ErasedHandler handler) {
        return asio::bind_executor(stream_.get_executor(), std::move(handler));
    }

    void completeLater(Handler handler, error_code error) {
        // The handler can only be moved and is used up by its call, hence the mutable lambda and
        // the second move. Posting makes sure it never runs before the caller has returned.
        asio::post(stream_.get_executor(), [handler = std::move(handler), error]() mutable { std::move(handler)(error); });
    }

    Stream stream_;
};

} // namespace

// A null context selects plain TCP. The socket is moved on one path only, because the TLS branch
// returns.
std::unique_ptr<Transport> makeTransport(asio::ip::tcp::socket socket, asio::ssl::context* tls) {
    if (tls) return std::make_unique<StreamTransport<beast::ssl_stream<beast::tcp_stream>>>(std::move(socket), *tls);
    return std::make_unique<StreamTransport<beast::tcp_stream>>(std::move(socket));
}

} // namespace korvana::net
