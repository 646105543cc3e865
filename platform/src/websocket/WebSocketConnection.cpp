// One connection of `WebSocket` on Boost.Beast: the opening (name lookup, TCP,
// TLS, WebSocket handshake), reading, writing and closing, all on the socket's
// I/O thread. Plain and TLS connections share one WebSocket stream type (over
// the type-erased transport), so Beast's templates are compiled once.

#include "websocket/WebSocketConnection.h"

#include <KorvanaNet/Transport.h>
#include <KorvanaNet/WebSocketStream.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <deque>

namespace korvana::platform::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

/// Sets the TCP options that let a dead connection be noticed within seconds:
/// keep-alive probes after 10 s idle, every 2 s, 4 of them; unacknowledged data
/// for 5 s drops the connection; Nagle off for the small JSON messages. One
/// failing option does not stop the others.
void tuneSocket(int fd)
{
    // Returns whether the kernel took the option, so a refusal ends up as a `false` in the debug
    // line below and nothing else changes. The value is passed as an `int`, the size these options
    // expect.
    const auto set = [fd](int level, int option, int value) {
        return ::setsockopt(fd, level, option, &value, sizeof value) == 0;
    };
    const bool keepAlive = set(SOL_SOCKET, SO_KEEPALIVE, 1);
    const bool count = set(IPPROTO_TCP, TCP_KEEPCNT, 4);
    const bool idle = set(IPPROTO_TCP, TCP_KEEPIDLE, 10);
    const bool interval = set(IPPROTO_TCP, TCP_KEEPINTVL, 2);
    // This one is in milliseconds, while the idle time and the interval above are in seconds. On
    // Linux it also overrides the keep-alive probe count when the kernel decides that an idle peer
    // is gone, so the two settings have to be tuned together.
    const bool timeout = set(IPPROTO_TCP, TCP_USER_TIMEOUT, 5000);
    const bool nagleDisabled = set(IPPROTO_TCP, TCP_NODELAY, 1);
    webSocketLog().debug(
        "TCP parameter status: keeepAlive: {}, countSet: {}, idle: {}, internal: {}, timeout: {}, Nagle disabled: {}",
        keepAlive, count, idle, interval, timeout, nagleDisabled);
}

// Moves through three flags: `open_` after the WebSocket handshake, `closing_` once a close is
// asked for, `finished_` at the end. Each asynchronous handler holds a `shared_ptr` to the
// connection, which keeps it alive until its last pending operation has called back. The flags
// have no lock, because everything here runs on one thread.
class Connection final : public ConnectionBase, public std::enable_shared_from_this<Connection> {
public:
    // The initialisers follow the declaration order of the members: `tls_` has to be filled before
    // `transport_` takes its raw pointer, and `transport_` has to exist before `ws_` refers to it.
    // Reordering the members would break this.
    Connection(asio::io_context& io, EventSink sink, ConnectionSettings settings, std::shared_ptr<ssl::context> tls)
        : sink_(std::move(sink))
        , settings_(std::move(settings))
        , tls_(std::move(tls))
        , resolver_(io)
        , transport_(net::makeTransport(tcp::socket(io), tls_.get()))
        , ws_(*transport_)
        , timer_(io)
    {
    }

    void start() override
    {
        // Needs an owning `shared_ptr` already, so this cannot move into the constructor.
        auto self = shared_from_this();
        // One budget covers all of the opening, from the name lookup to the WebSocket handshake;
        // it is not restarted between the steps. `webSocketHandshakeDone` cancels it.
        timer_.expires_after(settings_.timeout);
        timer_.async_wait([self](const beast::error_code& error) {
            if (!error) {
                self->openingTimedOut();
            }
        });
        resolver_.async_resolve(settings_.url.host, std::to_string(settings_.url.port),
                                [self](const beast::error_code& error, const tcp::resolver::results_type& results) {
                                    self->resolved(error, results);
                                });
    }

    void write(PendingWrite write) override
    {
        // While the connection is still opening, a write is accepted and waits in `writes_`; it is
        // refused only after a close or the end.
        if (finished_ || closing_) {
            write.completion.complete(makeError(Kind::notConnected, "The WebSocket is not connected"));
            return;
        }
        writes_.push_back(std::move(write));
        pumpWrites();
    }

    void close(std::chrono::milliseconds forceTimeout, std::uint16_t closeCode) override
    {
        // Only the first close counts: a later call with a shorter `forceTimeout` does not speed
        // up the one under way.
        if (finished_ || closing_) {
            return;
        }
        closing_ = true;
        // With `closing_` set, `pumpWrites` starts nothing more, so messages still waiting could
        // not be sent and are answered now. A message already being written may still succeed.
        failQueuedWrites();
        // No close frame can be sent before the WebSocket handshake is done, so the attempt is
        // just dropped and reported as an end without error.
        if (!open_) {
            finish(std::nullopt);
            return;
        }
        auto self = shared_from_this();
        const bool closeOnceSent = forceTimeout <= std::chrono::milliseconds::zero();
        // With a positive `forceTimeout`, a successful completion here does not end the
        // connection: the end then comes from the read that fails in `readDone`, or from the timer
        // below. Whichever comes first wins, since `finish` acts once.
        ws_.async_close(websocket::close_reason(closeCode), [self, closeOnceSent](const beast::error_code& error) {
            if (error || closeOnceSent) {
                self->finish(std::nullopt);
            }
        });
        // The timer is free for reuse because the opening wait was cancelled when the connection
        // opened. A `forceTimeout` of 3000 ms waits up to 3000 ms; zero or less gives the close
        // frame 1000 ms to get out.
        timer_.expires_after(closeOnceSent ? std::chrono::milliseconds(1000) : forceTimeout);
        timer_.async_wait([self](const beast::error_code& error) {
            if (!error) {
                self->finish(std::nullopt);
            }
        });
    }

    void abort() override
    {
        // Tests `finished_` alone, so a connection in the middle of a close can still be aborted.
        // Setting the flag here rather than calling `finish` is what suppresses the `ClosedEvent`;
        // writes still get their completions.
        if (finished_) {
            return;
        }
        finished_ = true;
        closing_ = true;
        tearDown();
    }

private:
    tcp::socket& socket() { return transport_->socket(); }

    void openingTimedOut()
    {
        // A timer that had already expired when it was cancelled can still call back without an
        // error, so an open connection has to be left alone here.
        if (open_ || finished_) {
            return;
        }
        // Nothing is reported from here. Cancelling the lookup and closing the socket make the
        // pending step fail, and its handler calls `finish`; the flag lets `classify` name the
        // time-out instead of the resulting abort error.
        timedOut_ = true;
        resolver_.cancel();
        beast::error_code ignored;
        socket().close(ignored);
    }

    void resolved(const beast::error_code& error, const tcp::resolver::results_type& results)
    {
        // Operations cancelled by `tearDown` still call their handlers, so the opening handlers
        // and `readDone` start with this test. Without it, a retired connection would go on
        // opening.
        if (finished_) {
            return;
        }
        if (error) {
            finish(classify(error));
            return;
        }
        auto self = shared_from_this();
        // Tries the resolved addresses in turn until one accepts; the error is that of the last
        // attempt if none does.
        asio::async_connect(socket(), results, [self](const beast::error_code& connectError, const tcp::endpoint&) {
            self->connected(connectError);
        });
    }

    void connected(const beast::error_code& error)
    {
        if (finished_) {
            return;
        }
        if (error) {
            finish(classify(error));
            return;
        }
        // Has to wait for the connect: trying several addresses closes and reopens the socket, and
        // options set on an earlier descriptor would be lost.
        tuneSocket(socket().native_handle());
        if (transport_->secure()) {
            // The server name travels in the first TLS message, so it has to be set before the
            // handshake starts. OpenSSL keeps its own copy of the string.
            const std::string& host = settings_.url.host;
            // Server name indication is for host names only, never for IP literals.
            if (!settings_.url.hostIsIPAddress()
                && SSL_ctrl(transport_->tlsHandle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                            const_cast<char*>(host.c_str()))
                       != 1) {
                finish(makeError(Kind::tlsFailed, "Cannot set the TLS server name"));
                return;
            }
            transport_->verifyPeer(host);
            auto self = shared_from_this();
            transport_->async_handshake(ssl::stream_base::client, [self](const beast::error_code& tlsError) {
                self->tlsHandshakeDone(tlsError);
            });
        } else {
            startWebSocketHandshake();
        }
    }

    void tlsHandshakeDone(const beast::error_code& error)
    {
        if (finished_) {
            return;
        }
        if (error) {
            WebSocketError failure = classify(error);
            // Only errors that `classify` could not place become `tlsFailed`. A connection reset
            // during the handshake, for instance, stays `connectionLost`.
            if (failure.kind == Kind::other) {
                failure.kind = Kind::tlsFailed;
            }
            finish(std::move(failure));
            return;
        }
        startWebSocketHandshake();
    }

    void startWebSocketHandshake()
    {
        // The opening budget also bounds each closing handshake (a peer that
        // never answers a close must not hold the connection); once open, dead
        // peers are found by TCP keep-alive and the user time-out.
        ws_.setTimeout(websocket::stream_base::timeout{
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(settings_.timeout),
            websocket::stream_base::none(), false});
        // The size limit is enforced while reading (see `read`).
        ws_.setReadMessageMax(0);
        // Joins the offers into one header value: "chat" and "json" give "chat, json". With no
        // offers the string stays empty and the header is left out.
        std::string protocols;
        for (const auto& protocol : settings_.subProtocols) {
            protocols += protocols.empty() ? protocol : ", " + protocol;
        }
        // The lambda owns copies of the headers and the protocol list, so it does not depend on
        // this function's locals.
        ws_.setRequestDecorator(
            [headers = settings_.headers, protocols](websocket::request_type& request) {
                if (!protocols.empty()) {
                    request.set(http::field::sec_websocket_protocol, protocols);
                }
                // A field named twice in the list is sent twice; a field the
                // handshake sets itself is replaced by the caller's value.
                std::vector<std::string_view> seen;
                // Names compare without regard to case: for "Cookie: a" and "cookie: b" the first
                // goes through `set` and the second through `insert`, so both are sent. The views
                // in `seen` point into the captured headers, which outlive the loop.
                for (const auto& [name, value] : headers) {
                    const bool repeated = std::ranges::any_of(seen, [&](std::string_view other) {
                        return beast::iequals(other, name);
                    });
                    if (repeated) {
                        request.insert(name, value);
                    } else {
                        request.set(name, value);
                        seen.push_back(name);
                    }
                }
            });
        auto self = shared_from_this();
        // `response_` is a member because the stream fills it after this function has returned;
        // the handler then reads the status and the headers from it.
        ws_.async_handshake(response_, settings_.url.hostHeader(), settings_.url.target,
                            [self](const beast::error_code& error) { self->webSocketHandshakeDone(error); });
    }

    void webSocketHandshakeDone(const beast::error_code& error)
    {
        if (finished_) {
            return;
        }
        // A refusal, such as status 403, reaches the caller with 403 in `httpStatus`. If the
        // time-out has already struck, it takes precedence and `classify` reports that instead.
        if (error == websocket::error::upgrade_declined && !timedOut_) {
            WebSocketError failure = makeError(
                Kind::upgradeFailed, "The server refused the WebSocket upgrade with HTTP status "
                                         + std::to_string(response_.result_int()));
            failure.httpStatus = static_cast<int>(response_.result_int());
            finish(std::move(failure));
            return;
        }
        if (error) {
            finish(classify(error));
            return;
        }
        // Empty when the server names no sub-protocol, which is accepted even if some were
        // offered. If none were offered, a named one is refused. This is a view into `response_`
        // and is invalid once that is cleared below.
        const auto chosen = response_[http::field::sec_websocket_protocol];
        if (!chosen.empty() && std::ranges::find(settings_.subProtocols, chosen) == settings_.subProtocols.end()) {
            finish(makeError(Kind::protocolError, "The server chose a sub-protocol that was not offered"));
            return;
        }
        timer_.cancel();
        open_ = true;
        WebSocketHeaders headers;
        for (const auto& field : response_) {
            headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
        response_ = {};
        // Posted before the first read is started, so `ConnectedEvent` goes into the queue ahead
        // of any message. The descriptor is only a number here: the socket still owns it and may
        // close it before the event is delivered.
        sink_.post(WebSocketEvent{ConnectedEvent{std::move(headers), socket().native_handle()}});
        read();
        // Starts sending the messages that were queued while the connection was opening.
        pumpWrites();
    }

    /// Reads message by message, frame piece by frame piece, so that an
    /// oversized message is refused after at most one piece beyond the limit
    /// (the stream's own limit would be reported through its closing
    /// handshake, whose failure can hide the reason).
    void read()
    {
        // At least 1, since `readDone` reads on only while the buffer is within the limit. The
        // extra byte is what reveals an oversized message: with a limit of 100000, the first piece
        // is at most 65536 bytes and, if it is full, the next at most 34465, enough to reach
        // 100001.
        const std::size_t room = settings_.maximumMessageSize + 1 - buffer_.size();
        auto self = shared_from_this();
        ws_.async_read_some(buffer_, std::min<std::size_t>(room, 64 * 1024),
                            [self](const beast::error_code& error, std::size_t) { self->readDone(error); });
    }

    void readDone(const beast::error_code& error)
    {
        if (finished_) {
            return;
        }
        if (error) {
            // During a close, a read error is the expected end, so it is reported without an
            // error.
            finish(closing_ ? std::nullopt : std::optional(classify(error)));
            return;
        }
        if (buffer_.size() > settings_.maximumMessageSize) {
            finish(closing_ ? std::nullopt
                            : std::optional(makeError(Kind::messageTooBig,
                                                      "A received message is larger than "
                                                          + std::to_string(settings_.maximumMessageSize) + " bytes")));
            return;
        }
        // The buffer is kept between pieces, so a fragmented message gathers there and its total
        // size is checked after each piece.
        if (!ws_.isMessageDone()) {
            read();
            return;
        }
        // Messages that arrive during a close are dropped, but reading goes on so that the
        // server's close frame can be reached.
        if (!closing_) {
            if (ws_.gotText()) {
                sink_.post(WebSocketEvent{TextEvent{beast::buffers_to_string(buffer_.data())}});
            } else {
                // A `flat_buffer` holds its content in one contiguous block, which is why a single
                // pointer and the size cover the whole message.
                const auto bytes = static_cast<const std::uint8_t*>(buffer_.data().data());
                sink_.post(WebSocketEvent{DataEvent{std::vector<std::uint8_t>(bytes, bytes + buffer_.size())}});
            }
        }
        // Has to come before the next read: leftover bytes would be joined to the next message and
        // count against its limit.
        buffer_.consume(buffer_.size());
        read();
    }

    void pumpWrites()
    {
        // Called whenever a write might become possible; `writing_` keeps it to one at a time, as
        // Beast allows no second write while one is pending.
        if (!open_ || writing_ || writes_.empty() || finished_ || closing_) {
            return;
        }
        writing_ = true;
        ws_.setText(true);
        auto self = shared_from_this();
        // The stream reads the text straight from the front of the queue, so that element has to
        // stay until `writeDone`. Appending to a `deque` or removing from its back leaves
        // references to the front valid.
        ws_.async_write(asio::buffer(writes_.front().text),
                        [self](const beast::error_code& error, std::size_t) { self->writeDone(error); });
    }

    void writeDone(const beast::error_code& error)
    {
        writing_ = false;
        // The message is taken off the queue before it is answered, leaving the queue consistent
        // for `pumpWrites`.
        PendingWrite done = std::move(writes_.front());
        writes_.pop_front();
        if (!error) {
            done.completion.complete(std::nullopt);
        } else if (finished_ || closing_) {
            // A failure caused by our own close or abort is told as `cancelled`, not as a network
            // error. A write that got through during a close is still reported as a success.
            done.completion.complete(makeError(Kind::cancelled, "The connection was closed before the message was sent"));
        } else {
            done.completion.complete(classify(error));
        }
        // A failed write does not end the connection here; only that message is answered and the
        // next one is tried. The end is reported by the read side.
        pumpWrites();
    }

    /// Fails every write not yet handed to the stream (`cancelled`); the one in
    /// flight completes through its own handler.
    void failQueuedWrites()
    {
        // The front element is kept while a write is in flight because the stream still uses its
        // text. With three messages queued and the first being written, the last two are failed,
        // newest first.
        const std::size_t keep = writing_ ? 1 : 0;
        while (writes_.size() > keep) {
            writes_.pop_back(); // the guard completes it with `cancelled`
        }
    }

    void tearDown()
    {
        timer_.cancel();
        resolver_.cancel();
        beast::error_code ignored;
        // Closing the socket makes pending operations call back with an error, which releases the
        // references their handlers hold on this connection.
        socket().close(ignored);
        failQueuedWrites();
    }

    void finish(std::optional<WebSocketError> error)
    {
        // Several paths can reach the end, such as a failed read and the close timer; the first
        // one decides the reported error, so there is at most one `ClosedEvent`.
        if (finished_) {
            return;
        }
        finished_ = true;
        // Runs before the event is posted, so waiting writes are answered ahead of it. A write in
        // flight is answered later, from `writeDone`.
        tearDown();
        sink_.post(WebSocketEvent{ClosedEvent{std::move(error)}});
    }

    WebSocketError classify(const beast::error_code& error) const
    {
        // Taken from one of the category's own codes. Error categories are singletons, so the
        // reference can be kept for the life of the program.
        static const auto& httpCategory = http::make_error_code(http::error::end_of_stream).category();
        // The tests below run from the most specific cause to the least. The time-out comes first
        // because it closes the socket itself, and the error seen here is only the consequence.
        if (timedOut_) {
            return makeError(Kind::timedOut, "The connection could not be opened within the time-out");
        }
        // A close frame from the server counts even when the closing handshake
        // that follows it fails (the server may cut the TCP connection at once).
        const websocket::close_reason& reason = ws_.reason();
        // If the server sends close code 1001 and then cuts the connection, the error may be an
        // end of file, yet the result is `closedByPeer` with 1001 rather than `connectionLost`.
        if (error == websocket::error::closed || reason.code != websocket::close_code::none) {
            WebSocketError failure = makeError(Kind::closedByPeer, "The server closed the connection");
            // A close frame without a code reads as "no status received".
            failure.closeCode = reason.code == websocket::close_code::none ? std::uint16_t{1005}
                                                                           : static_cast<std::uint16_t>(reason.code);
            failure.closeReason = std::string(reason.reason.data(), reason.reason.size());
            return failure;
        }
        std::string message = error.message();
        if (error == asio::error::operation_aborted) {
            return makeError(Kind::cancelled, std::move(message));
        }
        if (error == asio::error::connection_refused) {
            return makeError(Kind::connectionRefused, std::move(message));
        }
        if (error.category() == asio::error::get_netdb_category()
            || error.category() == asio::error::get_addrinfo_category()) {
            return makeError(Kind::hostNotFound, std::move(message));
        }
        if (error == asio::error::timed_out || error == beast::error::timeout) {
            return makeError(Kind::timedOut, std::move(message));
        }
        if (error == websocket::condition::protocol_violation || error == websocket::condition::handshake_failed) {
            return makeError(Kind::protocolError, std::move(message));
        }
        // `end_of_stream` also belongs to the HTTP category tested further down, so it has to be
        // matched here first or a dropped connection would read as a protocol error.
        if (error == ssl::error::stream_truncated || error == asio::error::eof || error == http::error::end_of_stream
            || error == asio::error::connection_reset || error == asio::error::broken_pipe
            || error == asio::error::connection_aborted || error == asio::error::not_connected
            || error == asio::error::bad_descriptor) {
            return makeError(Kind::connectionLost, std::move(message));
        }
        if (error.category() == asio::error::get_ssl_category()) {
            return makeError(Kind::tlsFailed, std::move(message));
        }
        if (error.category() == httpCategory) {
            return makeError(Kind::protocolError, std::move(message));
        }
        return makeError(Kind::other, std::move(message));
    }

    EventSink sink_;
    ConnectionSettings settings_;
    // Keeps the context alive for the transport, which was given only a raw pointer; null for a
    // plain connection.
    std::shared_ptr<ssl::context> tls_;
    tcp::resolver resolver_;
    // Declared before `ws_`, which refers to it, so that it is destroyed after it.
    std::unique_ptr<net::Transport> transport_;
    net::WebSocketStream ws_;
    asio::steady_timer timer_;
    // Holds the message being received, and nothing between messages.
    beast::flat_buffer buffer_;
    websocket::response_type response_;
    // The front element is the one being written while `writing_` is set. Elements can be moved
    // out but not assigned, as `CompletionGuard` has no move assignment.
    std::deque<PendingWrite> writes_;
    bool writing_ = false;
    bool open_ = false;
    bool closing_ = false;
    // Set once and not reset; after that no event is posted.
    bool finished_ = false;
    bool timedOut_ = false;
};

/// A connection that is made once its TLS context is had, when it starts.
/// Everything asked of it before then (on the I/O thread, so after its start)
/// goes to that connection.
class ConnectionTrustedAtStart final : public ConnectionBase {
public:
    // Only stores its arguments; `tls` is not called until `start`. `io` is kept by reference and
    // has to outlive this object.
    ConnectionTrustedAtStart(asio::io_context& io, EventSink sink, ConnectionSettings settings, TlsContextSource tls)
        : io_(io)
        , sink_(std::move(sink))
        , settings_(std::move(settings))
        , tls_(std::move(tls))
    {
    }

    void start() override
    {
        // An abort that came before the start wins: the TLS source is then not asked at all. A
        // second start is ignored once a connection exists.
        if (aborted_ || connection_) {
            return;
        }
        auto context = tls_();
        // The source is needed once; dropping it frees whatever it captured.
        tls_ = nullptr;
        if (!context) {
            // There is no `Connection` to report the end, so the event is posted from here, with
            // the source's message as its text.
            sink_.post(WebSocketEvent{ClosedEvent{makeError(Kind::invalidRequest, std::move(context.error()))}});
            return;
        }
        // `settings_` is moved from and must not be used after this.
        connection_ = std::make_shared<Connection>(io_, sink_, std::move(settings_), std::move(*context));
        connection_->start();
    }

    void write(PendingWrite write) override
    {
        // Reached when the start failed or has not happened; the write is answered at once rather
        // than queued.
        if (!connection_) {
            write.completion.complete(makeError(Kind::notConnected, "The WebSocket is not connected"));
            return;
        }
        connection_->write(std::move(write));
    }

    void close(std::chrono::milliseconds forceTimeout, std::uint16_t closeCode) override
    {
        // Without a connection its end was reported when it started.
        if (connection_) {
            connection_->close(forceTimeout, closeCode);
        }
    }

    void abort() override
    {
        // Recorded even without a connection, so that a later `start` does nothing.
        aborted_ = true;
        if (connection_) {
            connection_->abort();
        }
    }

private:
    asio::io_context& io_;
    EventSink sink_;
    ConnectionSettings settings_;
    TlsContextSource tls_;
    std::shared_ptr<Connection> connection_;
    bool aborted_ = false;
};

} // namespace

std::shared_ptr<ConnectionBase> makeConnectionTrustedAtStart(asio::io_context& io, EventSink sink,
                                                             ConnectionSettings settings, TlsContextSource tls)
{
    return std::make_shared<ConnectionTrustedAtStart>(io, std::move(sink), std::move(settings), std::move(tls));
}

std::shared_ptr<ConnectionBase> makeConnection(asio::io_context& io, EventSink sink, ConnectionSettings settings,
                                               std::shared_ptr<ssl::context> tls)
{
    // `Connection` has to be owned by a `shared_ptr`, since `start` calls `shared_from_this`. A
    // null `tls` gives a transport without a TLS context.
    return std::make_shared<Connection>(io, std::move(sink), std::move(settings), std::move(tls));
}

} // namespace korvana::platform::detail
