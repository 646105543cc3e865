#pragma once

// A TCP connection, plain or TLS, client or server side, as one stream type
// (see ErasedStream.h). The transports themselves are compiled once, in this
// library. Include it only in sources that use Asio or Beast anyway.

#include <KorvanaNet/ErasedStream.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>

#include <chrono>
#include <memory>
#include <string>

using SSL = struct ssl_st;

namespace korvana::net {

class Transport : public ErasedStream {
public:
    [[nodiscard]] virtual bool secure() const = 0;
    // The TCP socket underneath: to connect it, set its options, close it.
    virtual boost::asio::ip::tcp::socket& socket() = 0;
    // The TLS connection's OpenSSL handle; null over plain TCP.
    virtual SSL* tlsHandle() = 0;
    // TLS client: the handshake accepts only a certificate valid for
    // `hostName` (a name or an IP address). Nothing over plain TCP.
    virtual void verifyPeer(const std::string& hostName) = 0;

    // Operations started from now on fail with a time-out once `limit` has
    // passed, until `expiresNever` (the default).
    virtual void expiresAfter(std::chrono::steady_clock::duration limit) = 0;
    virtual void expiresNever() = 0;

    // The TLS handshake in the given role; completes at once over plain TCP.
    template <class Token>
    auto async_handshake(boost::asio::ssl::stream_base::handshake_type role, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [](auto handler, Transport* self, boost::asio::ssl::stream_base::handshake_type type) {
                self->handshake(type, Handler(std::move(handler)));
            },
            token, this, role);
    }

    // Ends the connection politely: the TLS closing alert (then waiting for
    // the peer's), or the end of TCP sending.
    template <class Token>
    auto async_shutdown(Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [](auto handler, Transport* self) { self->shutdown(Handler(std::move(handler))); }, token, this);
    }

protected:
    virtual void handshake(boost::asio::ssl::stream_base::handshake_type role, Handler handler) = 0;
    virtual void shutdown(Handler handler) = 0;
};

// A transport over `socket` (connected or not): TLS with `tls`, plain TCP
// without. Its operations run on the socket's executor.
std::unique_ptr<Transport> makeTransport(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context* tls);

} // namespace korvana::net
