#include "support/TestWebSocketServer.h"

#include <KorvanaNet/HttpIo.h>
#include <KorvanaNet/Transport.h>
#include <KorvanaNet/WebSocketStream.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace korvana::platform::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;


// Ignores case, as HTTP field names do, and returns the first match. A missing header and an empty
// one both give an empty string.
std::string TestWebSocketServer::Handshake::value(std::string_view name) const
{
    for (const auto& [field, fieldValue] : headers) {
        if (beast::iequals(field, name)) {
            return fieldValue;
        }
    }
    return {};
}

// What the server state needs to know of a session, so that it can hold sessions before the
// concrete class is defined. It also keeps the actions that arrive before the upgrade is accepted.
class SessionBase {
public:
    virtual ~SessionBase() = default;
    virtual void start() = 0;
    virtual void send(bool text, std::string payload) = 0;
    virtual void sendClose(std::uint16_t code, std::string reason) = 0;
    virtual void drop() = 0;

    /// Runs `action` now once the upgrade was accepted, else as soon as it
    /// is. A client may see its handshake complete before the server thread
    /// has run the accept's completion, so a test acting right after its
    /// "connected" callback must not reach the previous session instead.
    /// Server thread only.
    void whenAccepted(std::function<void(SessionBase&)> action)
    {
        if (accepted_) {
            action(*this);
        } else {
            // Runs later in the order of arrival. If the upgrade is never accepted, the action is
            // discarded with the session.
            deferred_.push_back(std::move(action));
        }
    }

protected:
    void markAccepted()
    {
        // Set before the actions run, so that one which calls `whenAccepted` again is run at once
        // and not queued after the queue was emptied.
        accepted_ = true;
        // Moved out so that the loop walks a list which no action can change.
        auto pending = std::move(deferred_);
        deferred_.clear();
        for (auto& action : pending) {
            action(*this);
        }
    }

private:
    bool accepted_ = false;
    std::vector<std::function<void(SessionBase&)>> deferred_;
};

// Members are initialised in the order of their declaration: `certificate` needs `options`, and
// `acceptor` needs `io`. The acceptor listens from here on, at a port the system picks.
struct TestWebSocketServer::State {
    explicit State(Options serverOptions)
        : options(std::move(serverOptions))
        , certificate(options.certificateNames)
        , tls(ssl::context::tls_server)
        , acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))
    {
        tls.use_certificate_chain_file(certificate.certificateFile().string());
        tls.use_private_key_file(certificate.keyFile().string(), ssl::context::pem);
    }

    void accept();

    /// Runs `action` on the server thread with the newest session, once it is accepted.
    void withNewestSession(std::function<void(SessionBase&)> action)
    {
        asio::post(io, [self = this, action = std::move(action)] {
            // Empty until some client has sent an upgrade request that is being accepted; the
            // action is then dropped without notice.
            if (auto session = self->newest.lock()) {
                session->whenAccepted(std::move(action));
            }
        });
    }

    const Options options;
    TestCertificateFiles certificate;
    // Declared before `io` so that it outlives it: handlers destroyed along with `io` may hold
    // sessions that were given a pointer to this context.
    ssl::context tls;
    asio::io_context io;
    tcp::acceptor acceptor;
    std::thread thread;
    // Server thread only.
    std::vector<std::shared_ptr<SessionBase>> sessions;
    // Set when an upgrade is about to be accepted, so stalled and refused connections do not
    // become the newest.
    std::weak_ptr<SessionBase> newest;

    // Guards the fields below, which the server thread and the test's threads share.
    mutable std::mutex mutex;
    Mode mode = Mode::accept;
    unsigned refuseStatus = 403;
    std::size_t acceptedConnections = 0;
    std::vector<Handshake> handshakes;
    std::vector<std::string> texts;
    std::size_t openedSessions = 0;
    std::size_t endedSessions = 0;
    std::vector<std::uint16_t> closeCodes;
};

namespace {

// One connection, driven by callbacks on the server thread. The handlers of the handshake, reads
// and message writes hold a shared pointer to the session, so it lives as long as such an
// operation is pending.
class Session final : public SessionBase, public std::enable_shared_from_this<Session> {
    using State = TestWebSocketServer::State;
    using Mode = TestWebSocketServer::Mode;

public:
    Session(tcp::socket socket, State& state)
        : state_(state)
        , transport_(net::makeTransport(std::move(socket), state.options.tls ? &state.tls : nullptr))
        , ws_(*transport_)
    {
    }

    void start() override
    {
        Mode mode;
        {
            std::lock_guard lock(state_.mutex);
            mode = state_.mode;
        }
        // Nothing is read or answered, not even the TLS handshake. The list of sessions keeps the
        // socket open, so the client waits until the server goes.
        if (mode == Mode::stall) {
            return;
        }
        if (transport_->secure()) {
            transport_->async_handshake(ssl::stream_base::server,
                                        [self = shared_from_this()](const beast::error_code& error) {
                                            if (!error) {
                                                self->readRequest();
                                            }
                                        });
        } else {
            readRequest();
        }
    }

    // Queues the message, since a WebSocket stream allows one write at a time. Messages before the
    // upgrade or after the end of reading are discarded.
    void send(bool text, std::string payload) override
    {
        if (!open_) {
            return;
        }
        outgoing_.emplace_back(text, std::move(payload));
        pump();
    }

    // Does not pass through `outgoing_`, so it does not wait for messages still queued there.
    void sendClose(std::uint16_t code, std::string reason) override
    {
        if (!open_) {
            return;
        }
        ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason), [](const beast::error_code&) {});
    }

    // Closes the transport without sending a WebSocket close frame first.
    void drop() override
    {
        transport_->close();
    }

private:
    void readRequest()
    {
        // `buffer_` is also used by `read()`, so bytes left in it behind the request are not lost.
        net::async_read_http(*transport_, buffer_, parser_,
                             [self = shared_from_this()](const beast::error_code& error, std::size_t) {
                                 if (!error) {
                                     self->request_ = self->parser_.release();
                                     self->requestRead();
                                 }
                             });
    }

    void requestRead()
    {
        TestWebSocketServer::Handshake handshake;
        handshake.target = std::string(request_.target());
        for (const auto& field : request_) {
            handshake.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
        Mode mode;
        unsigned status;
        {
            std::lock_guard lock(state_.mutex);
            // Recorded before the mode is acted on, so refused and dropped handshakes are listed
            // as well. The mode is read anew here, so a `setMode` call made since the connection
            // started still counts.
            state_.handshakes.push_back(handshake);
            mode = state_.mode;
            status = state_.refuseStatus;
        }
        if (mode == Mode::closeDuringHandshake) {
            drop();
            return;
        }
        if (mode == Mode::refuseUpgrade) {
            // 11 stands for HTTP/1.1. The handler shares ownership of the response because the
            // write refers to it until it completes; the connection is then dropped, whether or
            // not the write worked.
            auto response = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), 11);
            response->set(http::field::content_type, "text/plain");
            response->body() = "refused";
            response->prepare_payload();
            net::async_write_http(*transport_, *response,
                                  [self = shared_from_this(), response](const beast::error_code&, std::size_t) {
                                      self->drop();
                                  });
            return;
        }
        std::string protocols(request_[http::field::sec_websocket_protocol]);
        // Picks the client's first offer: "chat, superchat" gives "chat". Without the header
        // `chosen` is empty and the response names no protocol.
        std::string chosen = protocols.substr(0, protocols.find(','));
        ws_.setResponseDecorator([chosen](websocket::response_type& response) {
            if (!chosen.empty()) {
                response.set(http::field::sec_websocket_protocol, chosen);
            }
        });
        ws_.setReadMessageMax(64 * 1024 * 1024);
        // Set before the accept starts. The client may see the connection open before `accepted()`
        // has run, and an action posted in between must be deferred on this session.
        state_.newest = weak_from_this();
        ws_.async_accept(request_, [self = shared_from_this()](const beast::error_code& error) {
            if (!error) {
                self->accepted();
            }
        });
    }

    void accepted()
    {
        // Must come before `markAccepted()`, because the deferred actions may send and `send`
        // discards messages while this is false.
        open_ = true;
        {
            std::lock_guard lock(state_.mutex);
            ++state_.openedSessions;
        }
        read();
        markAccepted();
    }

    void read()
    {
        ws_.async_read(buffer_, [self = shared_from_this()](const beast::error_code& error, std::size_t) {
            self->readDone(error);
        });
    }

    // Ends the session on any read error, be it a close by the peer or a lost connection;
    // otherwise handles one message and reads the next. Connections that never got through the
    // upgrade do not reach this and are not counted as ended.
    void readDone(const beast::error_code& error)
    {
        if (error) {
            open_ = false;
            std::lock_guard lock(state_.mutex);
            // Without a received close code nothing is added, so there can be fewer codes than
            // ended sessions.
            if (ws_.reason().code != websocket::close_code::none) {
                state_.closeCodes.push_back(static_cast<std::uint16_t>(ws_.reason().code));
            }
            ++state_.endedSessions;
            return;
        }
        // Binary messages are read and thrown away: they are neither recorded nor echoed.
        if (ws_.gotText()) {
            std::string text = beast::buffers_to_string(buffer_.data());
            {
                std::lock_guard lock(state_.mutex);
                state_.texts.push_back(text);
            }
            if (state_.options.echo) {
                send(true, std::move(text));
            }
        }
        // Empties the buffer so that the next message does not get appended to this one.
        buffer_.consume(buffer_.size());
        read();
    }

    // Starts the next write unless one is running. With A and B sent in a row, A starts at once,
    // the call for B returns, and A's completion removes A and starts B.
    void pump()
    {
        if (writing_ || outgoing_.empty()) {
            return;
        }
        writing_ = true;
        ws_.setText(outgoing_.front().first);
        // The write refers to the string inside the queue, so the entry is removed on completion
        // and not before. Appending to a deque leaves references to its elements valid.
        ws_.async_write(asio::buffer(outgoing_.front().second),
                        [self = shared_from_this()](const beast::error_code& error, std::size_t) {
                            self->writing_ = false;
                            self->outgoing_.pop_front();
                            if (!error) {
                                self->pump();
                            }
                        });
    }

    State& state_;
    // Declared before `ws_`, which refers to it and so must be destroyed first.
    std::unique_ptr<net::Transport> transport_;
    net::WebSocketStream ws_;
    beast::flat_buffer buffer_;
    http::request_parser<http::string_body> parser_;
    http::request<http::string_body> request_;
    // Messages to write, each with true for text and false for binary.
    std::deque<std::pair<bool, std::string>> outgoing_;
    bool writing_ = false;
    bool open_ = false;
};

} // namespace

void TestWebSocketServer::State::accept()
{
    acceptor.async_accept([self = this](const beast::error_code& error, tcp::socket socket) {
        // Also reached when the destructor closes the acceptor; accepting is not started again.
        if (error) {
            return;
        }
        {
            std::lock_guard lock(self->mutex);
            ++self->acceptedConnections;
        }
        std::shared_ptr<SessionBase> session = std::make_shared<Session>(std::move(socket), *self);
        // Keeps the session, and with it the socket, until the server is destroyed, even when no
        // operation is pending.
        self->sessions.push_back(session);
        session->start();
        self->accept();
    });
}

TestWebSocketServer::TestWebSocketServer()
    : TestWebSocketServer(Options{})
{
}

TestWebSocketServer::TestWebSocketServer(Options options)
    : state_(std::make_unique<State>(std::move(options)))
{
    // Has to come before the thread starts: `run()` returns at once when it finds no work, and the
    // pending accept is that work.
    state_->accept();
    state_->thread = std::thread([state = state_.get()] { state->io.run(); });
}

TestWebSocketServer::~TestWebSocketServer()
{
    // Posted because the acceptor and the sessions belong to the server thread. Stopping `io`
    // makes `run()` return even if operations are still pending.
    asio::post(state_->io, [state = state_.get()] {
        beast::error_code ignored;
        state->acceptor.close(ignored);
        for (const auto& session : state->sessions) {
            session->drop();
        }
        state->sessions.clear();
        state->io.stop();
    });
    // The thread uses the state, which must therefore not be freed before it has ended.
    state_->thread.join();
}

std::uint16_t TestWebSocketServer::port() const
{
    return state_->acceptor.local_endpoint().port();
}

// `path` is appended directly after the port, so it needs its own leading slash.
std::string TestWebSocketServer::url(std::string_view path) const
{
    return std::string(state_->options.tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port())
           + std::string(path);
}

const std::filesystem::path& TestWebSocketServer::certificateFile() const
{
    return state_->certificate.certificateFile();
}

// Applies to connections that have yet to check the mode. Sessions already open go on, and a
// stalled connection stays stalled.
void TestWebSocketServer::setMode(Mode mode, unsigned refuseStatus)
{
    std::lock_guard lock(state_->mutex);
    state_->mode = mode;
    state_->refuseStatus = refuseStatus;
}

std::size_t TestWebSocketServer::acceptedConnectionCount() const
{
    std::lock_guard lock(state_->mutex);
    return state_->acceptedConnections;
}

std::vector<TestWebSocketServer::Handshake> TestWebSocketServer::handshakes() const
{
    std::lock_guard lock(state_->mutex);
    return state_->handshakes;
}

std::vector<std::string> TestWebSocketServer::receivedTexts() const
{
    std::lock_guard lock(state_->mutex);
    return state_->texts;
}

std::size_t TestWebSocketServer::openedSessionCount() const
{
    std::lock_guard lock(state_->mutex);
    return state_->openedSessions;
}

std::size_t TestWebSocketServer::endedSessionCount() const
{
    std::lock_guard lock(state_->mutex);
    return state_->endedSessions;
}

std::vector<std::uint16_t> TestWebSocketServer::receivedCloseCodes() const
{
    std::lock_guard lock(state_->mutex);
    return state_->closeCodes;
}

// Returns before anything is sent, as the work is only posted. The message is lost if there is no
// newest session or if it has ended.
void TestWebSocketServer::sendText(std::string text)
{
    state_->withNewestSession([text = std::move(text)](SessionBase& session) { session.send(true, text); });
}

void TestWebSocketServer::sendBinary(std::vector<std::uint8_t> data)
{
    // The bytes travel in a string so that text and binary messages share one queue; `false` marks
    // them as binary.
    state_->withNewestSession([payload = std::string(data.begin(), data.end())](SessionBase& session) {
        session.send(false, payload);
    });
}

void TestWebSocketServer::sendClose(std::uint16_t code, std::string reason)
{
    state_->withNewestSession(
        [code, reason = std::move(reason)](SessionBase& session) { session.sendClose(code, reason); });
}

void TestWebSocketServer::dropConnection()
{
    // Waits for the upgrade like the sends do, so a connection still in its handshake is closed
    // once it has been accepted.
    state_->withNewestSession([](SessionBase& session) { session.drop(); });
}

} // namespace korvana::platform::testing
