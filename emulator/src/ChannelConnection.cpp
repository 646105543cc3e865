// The network side of the change channel: the upgrade's checks, the WebSocket
// handshake, a reader handing the client's messages to the service, and a
// writer sending what the service hands to the connection.

#include "ApiHandler.h"
#include "FaultTable.h"
#include "ServerConnection.h"

#include <KorvanaNet/WebSocketStream.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>

namespace korvana::emulator {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// The sub-protocol the client offers for the change channel.
const std::string kChannelSubProtocol = "com.korvana.notifications";
constexpr std::size_t kChannelMessageLimit = 64 * 1024;


// The network side of one change-channel connection. Lives on the I/O
// thread only; outputs reach it by posting there.
struct ChannelConnectionState {
    explicit ChannelConnectionState(const asio::any_io_executor& executor)
        : wake(executor), delay(executor), done(executor) {}
    std::deque<ChannelOutput> outbox;
    asio::steady_timer wake;  // cancelled when the outbox gains an entry or the reader ends
    asio::steady_timer delay; // a delayed output's wait
    asio::steady_timer done;  // cancelled when the writer has ended
    bool closed = false;
    bool writerDone = false;
};

// Ends the connection's registration with the service, on every way out.
class ChannelRegistration {
public:
    ChannelRegistration(ApiHandler& api, std::uint64_t connection) : api_(api), connection_(connection) {}
    ~ChannelRegistration() { api_.closeChannel(connection_); }
    [[nodiscard]] std::uint64_t id() const { return connection_; }
    ChannelRegistration(const ChannelRegistration&) = delete;
    ChannelRegistration& operator=(const ChannelRegistration&) = delete;

private:
    ApiHandler& api_;
    std::uint64_t connection_;
};

bool offersChannelProtocol(std::string_view offered) {
    while (!offered.empty()) {
        const auto comma = offered.find(',');
        std::string_view entry = offered.substr(0, comma);
        while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
        while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
        if (entry == kChannelSubProtocol) return true;
        if (comma == std::string_view::npos) break;
        offered.remove_prefix(comma + 1);
    }
    return false;
}

asio::awaitable<void> channelWriter(net::WebSocketStream& ws, net::Transport& stream,
                                    std::shared_ptr<ChannelConnectionState> state) {
    while (!state->closed) {
        if (state->outbox.empty()) {
            state->wake.expires_at(asio::steady_timer::time_point::max());
            co_await state->wake.async_wait(kNoThrow);
            continue;
        }
        ChannelOutput output = std::move(state->outbox.front());
        state->outbox.pop_front();
        if (output.delay.count() > 0) {
            state->delay.expires_after(output.delay);
            co_await state->delay.async_wait(kNoThrow);
            if (state->closed) break;
        }
        if (output.abort) {
            // Gone without a close frame, as a dropped network would leave it.
            stream.close();
            break;
        }
        ws.setText(true);
        auto [writeError, written] = co_await ws.async_write(asio::buffer(output.text), kNoThrow);
        if (writeError) break;
    }
    state->writerDone = true;
    state->done.cancel();
}

} // namespace

// Checks the token (403 when it is missing, unknown or expired, so the client
// renews it) and the offered sub-protocol, upgrades, then reads the client's
// messages while a writer sends what the service hands to the connection's sink.
asio::awaitable<void> serveChannel(net::Transport& stream, ServiceContext& service,
                                   http::request<http::empty_body> upgrade) {
    ApiHandler& api = service.api;
    const auto fault = service.faults.onCall("GET", "subscribe");
    if (fault && fault->delay.count() > 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(fault->delay);
        co_await timer.async_wait(kNoThrow);
    }
    if (fault && fault->dropConnection) co_return;
    if (fault && fault->status) {
        co_await writeResponse(stream, faultResponse(*fault), false, std::nullopt);
        co_return;
    }
    std::optional<std::string> authorization;
    if (const auto it = upgrade.find(http::field::authorization); it != upgrade.end()) {
        authorization = std::string(it->value());
    }
    const auto user = api.channelUser(authorization);
    if (!user) {
        co_await writeResponse(stream, ApiHandler::error(403, "Forbidden: invalid or expired access token"), false,
                               std::nullopt);
        co_return;
    }
    const std::string offered(upgrade[http::field::sec_websocket_protocol]);
    const bool ours = offersChannelProtocol(offered);
    if (!offered.empty() && !ours) {
        co_await writeResponse(stream, ApiHandler::error(400, "Bad Request: unsupported sub-protocol " + offered),
                               false, std::nullopt);
        co_return;
    }

    const auto executor = co_await asio::this_coro::executor;
    auto state = std::make_shared<ChannelConnectionState>(executor);
    ChannelSink sink = [executor, weak = std::weak_ptr<ChannelConnectionState>(state)](ChannelOutput output) {
        asio::post(executor, [weak, output = std::move(output)]() mutable {
            const auto live = weak.lock();
            if (!live || live->closed) return;
            live->outbox.push_back(std::move(output));
            live->wake.cancel();
        });
    };
    // Registered before the answer goes out, so nothing sent to the
    // connection right after the handshake is lost.
    const ChannelRegistration registration(api, api.openChannel(*user, std::move(sink)));

    stream.expiresNever();
    net::WebSocketStream ws(stream);
    ws.setReadMessageMax(kChannelMessageLimit);
    ws.setResponseDecorator([ours](net::WebSocketStream::Response& response) {
        response.set(http::field::server, "korvana-emulator");
        if (ours) response.set(http::field::sec_websocket_protocol, kChannelSubProtocol);
    });
    auto [acceptError] = co_await ws.async_accept(upgrade, kNoThrow);
    if (acceptError) co_return;
    asio::co_spawn(executor, channelWriter(ws, stream, state), asio::detached);

    beast::flat_buffer incoming;
    for (;;) {
        auto [readError, bytes] = co_await ws.async_read(incoming, kNoThrow);
        if (readError) break;
        if (ws.gotText()) api.channelReceive(registration.id(), beast::buffers_to_string(incoming.data()));
        incoming.consume(incoming.size());
    }
    // The writer holds the stream too: let it end before the stream goes.
    state->closed = true;
    state->wake.cancel();
    state->delay.cancel();
    while (!state->writerDone) {
        state->done.expires_at(asio::steady_timer::time_point::max());
        co_await state->done.async_wait(kNoThrow);
    }
}

} // namespace korvana::emulator
