// The WebSocket client: the socket's state, its connection generations and
// the delivery of events to the delegate, behind the pimpl of `WebSocket`. Its
// connections (Beast) are in WebSocketConnection.cpp.

#include <KorvanaPlatform/WebSocket.h>

#include "tls/TrustFileState.h"
#include "websocket/WebSocketConnection.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace korvana::platform {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using Kind = WebSocketError::Kind;

using detail::ClosedEvent;
using detail::ConnectedEvent;
using detail::DataEvent;
using detail::TextEvent;
using detail::TrustFileState;
using detail::WebSocketEvent;

namespace {

/// A TLS context made for a CA file, with what its files were then.
struct SharedTlsContext {
    std::optional<std::filesystem::path> caFile;
    TrustFileState caTrustFileState;
    TrustFileState systemTrustFileState;
    std::chrono::steady_clock::time_point made;
    std::shared_ptr<ssl::context> context;
};

constexpr std::size_t sharedTlsContextLimit = 4;
// As long as a library's own certificate cache trusts its read of the files.
constexpr auto sharedTlsContextLifetime = std::chrono::hours(24);

/// The TLS context for `caFile`: system CAs plus the file, TLS 1.2 or later.
/// Reading the system's trusted certificates costs far more than a connection
/// (the bundle holds well over a hundred of them), so every socket of the
/// process shares the context made for the same file while neither file
/// changed, for at most a day; a context is never changed once made.
std::expected<std::shared_ptr<ssl::context>, std::string> sharedTlsContext(
    const std::optional<std::filesystem::path>& caFile)
{
    static std::mutex mutex;
    static std::vector<SharedTlsContext> contexts;

    const TrustFileState systemTrustFileState = TrustFileState::of(X509_get_default_cert_file());
    const TrustFileState caTrustFileState = caFile ? TrustFileState::of(caFile->c_str()) : TrustFileState{};
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(mutex);
        for (const SharedTlsContext& kept : contexts) {
            if (kept.caFile == caFile && kept.caTrustFileState == caTrustFileState && kept.systemTrustFileState == systemTrustFileState &&
                now - kept.made < sharedTlsContextLifetime) {
                return kept.context;
            }
        }
    }
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    boost::system::error_code error;
    context->set_default_verify_paths(error);
    if (error) {
        return std::unexpected("Cannot load the system's trusted certificates: " + error.message());
    }
    if (caFile) {
        context->load_verify_file(caFile->string(), error);
        if (error) {
            return std::unexpected("Cannot load the trusted certificates file: " + error.message());
        }
    }
    SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
    context->set_verify_mode(ssl::verify_peer);

    std::lock_guard lock(mutex);
    std::erase_if(contexts, [&](const SharedTlsContext& kept) { return kept.caFile == caFile; });
    if (contexts.size() >= sharedTlsContextLimit) {
        contexts.erase(contexts.begin());
    }
    contexts.push_back(SharedTlsContext{caFile, caTrustFileState, systemTrustFileState, now, context});
    return context;
}

/// A socket's TLS context, kept for its later connections while they ask for
/// the same CA file. Only the socket's I/O thread touches it.
struct SocketTlsContext {
    std::shared_ptr<ssl::context> context;
    std::optional<std::filesystem::path> caFile;

    std::expected<std::shared_ptr<ssl::context>, std::string> contextFor(
        const std::optional<std::filesystem::path>& forCAFile)
    {
        if (context && caFile == forCAFile) {
            return context;
        }
        auto made = sharedTlsContext(forCAFile);
        if (made) {
            context = *made;
            caFile = forCAFile;
        }
        return made;
    }
};

} // namespace

struct WebSocket::Impl {
    explicit Impl(WebSocketRequest initialRequest, std::shared_ptr<DispatchQueue> queue)
        : callbackQueue(std::move(queue))
        , io(std::make_unique<asio::io_context>(1))
        , work(asio::make_work_guard(*io))
        , request(std::move(initialRequest))
    {
        thread = std::thread([context = io.get()] { context->run(); });
    }

    const std::shared_ptr<DispatchQueue> callbackQueue;
    // Declared before everything holding I/O objects, so it goes last.
    std::unique_ptr<asio::io_context> io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::thread thread;
    const std::shared_ptr<std::atomic<std::uint64_t>> postedCount = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::atomic<std::uint64_t> droppedCount{0};
    std::atomic<bool> connected{false};

    mutable std::mutex mutex;
    WebSocketRequest request;
    std::weak_ptr<WebSocketDelegate> delegate;
    std::size_t maximumMessageSize = defaultMaximumMessageSize;
    /// The connection whose events reach the delegate; every `connect()` starts
    /// a new one.
    std::uint64_t generation = 0;
    /// The current connection has not reported its end yet.
    bool generationOpen = false;
    /// `disconnect()` was called for the current connection.
    bool closing = false;
    int nativeHandle = -1;
    std::shared_ptr<detail::ConnectionBase> connection;
    /// The socket's TLS context, read on the I/O thread as its connections
    /// start (shared with them, so that it outlives a socket destroyed on
    /// that thread).
    std::shared_ptr<SocketTlsContext> tls = std::make_shared<SocketTlsContext>();
};

std::shared_ptr<WebSocket> WebSocket::create(WebSocketRequest request, std::shared_ptr<DispatchQueue> callbackQueue)
{
    return std::make_shared<WebSocket>(PrivateTag{}, std::move(request), std::move(callbackQueue));
}

WebSocket::WebSocket(PrivateTag, WebSocketRequest request, std::shared_ptr<DispatchQueue> callbackQueue)
    : impl_(std::make_unique<Impl>(std::move(request), callbackQueue ? std::move(callbackQueue) : DispatchQueue::main()))
{
}

WebSocket::~WebSocket()
{
    std::shared_ptr<detail::ConnectionBase> connection;
    {
        std::lock_guard lock(impl_->mutex);
        ++impl_->generation;
        impl_->generationOpen = false;
        connection = std::move(impl_->connection);
    }
    asio::io_context& io = *impl_->io;
    if (connection) {
        asio::post(io, [connection] { connection->abort(); });
    }
    asio::post(io, [&io] { io.stop(); });
    impl_->work.reset();
    if (impl_->thread.get_id() == std::this_thread::get_id()) {
        // Only a caller's closure destroyed on the I/O thread could get here; the
        // thread cannot join itself, so it and its context are left to finish.
        detail::webSocketLog().error("A WebSocket was destroyed on its own I/O thread");
        impl_->thread.detach();
        static_cast<void>(impl_->io.release());
        return;
    }
    impl_->thread.join();
}

void WebSocket::setDelegate(std::weak_ptr<WebSocketDelegate> delegate)
{
    std::lock_guard lock(impl_->mutex);
    impl_->delegate = std::move(delegate);
}

WebSocketRequest WebSocket::request() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->request;
}

void WebSocket::setRequest(WebSocketRequest request)
{
    std::lock_guard lock(impl_->mutex);
    impl_->request = std::move(request);
}

void WebSocket::setMaximumMessageSize(std::size_t bytes)
{
    std::lock_guard lock(impl_->mutex);
    impl_->maximumMessageSize = bytes;
}

void WebSocket::connect()
{
    std::shared_ptr<detail::ConnectionBase> retired;
    std::shared_ptr<detail::ConnectionBase> fresh;
    {
        std::lock_guard lock(impl_->mutex);
        ++impl_->generation;
        impl_->generationOpen = true;
        impl_->closing = false;
        impl_->connected = false;
        impl_->nativeHandle = -1;
        retired = std::move(impl_->connection);

        const detail::EventSink sink{weak_from_this(), impl_->callbackQueue, impl_->generation, impl_->postedCount};
        const WebSocketRequest& request = impl_->request;
        std::optional<std::string> invalid;
        auto url = detail::parseWebSocketURL(request.url);
        if (!url) {
            invalid = url.error();
        } else {
            invalid = detail::invalidHeaderFields(request.headers, request.subProtocols);
        }
        if (!invalid) {
            detail::ConnectionSettings settings{*url, request.headers, request.subProtocols, request.timeout,
                                                impl_->maximumMessageSize};
            if (url->secure) {
                // The trusted certificates are read where the connection
                // starts, on the I/O thread: the system's bundle takes far
                // longer to read than a connection takes to open, and the
                // caller (often the main thread) does not wait for it.
                fresh = detail::makeConnectionTrustedAtStart(
                    *impl_->io, sink, std::move(settings),
                    [tls = impl_->tls, caFile = request.caFile] { return tls->contextFor(caFile); });
            } else {
                fresh = detail::makeConnection(*impl_->io, sink, std::move(settings), nullptr);
            }
        }
        if (invalid) {
            sink.post(WebSocketEvent{ClosedEvent{detail::makeError(Kind::invalidRequest, std::move(*invalid))}});
        }
        impl_->connection = fresh;
    }
    if (retired) {
        asio::post(*impl_->io, [retired] { retired->abort(); });
    }
    if (fresh) {
        asio::post(*impl_->io, [fresh] { fresh->start(); });
    }
}

void WebSocket::disconnect(std::chrono::milliseconds forceTimeout, std::uint16_t closeCode)
{
    std::shared_ptr<detail::ConnectionBase> connection;
    {
        std::lock_guard lock(impl_->mutex);
        if (!impl_->connection || !impl_->generationOpen || impl_->closing) {
            return;
        }
        impl_->closing = true;
        impl_->connected = false;
        connection = impl_->connection;
        if (forceTimeout <= std::chrono::milliseconds::zero()) {
            // Reported now, ahead of anything the closing connection may still
            // queue; whichever end report arrives first is the one delivered.
            const detail::EventSink sink{weak_from_this(), impl_->callbackQueue, impl_->generation,
                                         impl_->postedCount};
            sink.post(WebSocketEvent{ClosedEvent{std::nullopt}});
        }
    }
    asio::post(*impl_->io, [connection, forceTimeout, closeCode] { connection->close(forceTimeout, closeCode); });
}

void WebSocket::write(std::string text, WriteCompletion completion)
{
    detail::CompletionGuard guard(std::move(completion), impl_->callbackQueue);
    std::shared_ptr<detail::ConnectionBase> connection;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->connected && !impl_->closing) {
            connection = impl_->connection;
        }
    }
    if (!connection) {
        guard.complete(detail::makeError(Kind::notConnected, "The WebSocket is not connected"));
        return;
    }
    asio::post(*impl_->io, [connection, write = detail::PendingWrite{std::move(text), std::move(guard)}]() mutable {
        connection->write(std::move(write));
    });
}

bool WebSocket::isConnected() const
{
    return impl_->connected;
}

namespace detail {

void WebSocketAccess::deliver(WebSocket& socket, std::uint64_t generation, const WebSocketEvent& event)
{
    WebSocket::Impl& impl = *socket.impl_;
    std::shared_ptr<WebSocketDelegate> delegate;
    {
        std::lock_guard lock(impl.mutex);
        bool wanted = generation == impl.generation && impl.generationOpen;
        if (wanted) {
            if (const auto* connected = std::get_if<ConnectedEvent>(&event.value)) {
                wanted = !impl.closing;
                if (wanted) {
                    impl.connected = true;
                    impl.nativeHandle = connected->nativeHandle;
                }
            } else if (std::holds_alternative<ClosedEvent>(event.value)) {
                impl.generationOpen = false;
                impl.connected = false;
                impl.nativeHandle = -1;
            } else {
                wanted = impl.connected && !impl.closing;
            }
        }
        if (!wanted) {
            impl.droppedCount.fetch_add(1);
            return;
        }
        delegate = impl.delegate.lock();
    }
    if (const auto* closed = std::get_if<ClosedEvent>(&event.value); closed && closed->error) {
        webSocketLog().info("WebSocket disconnected with error: {}", closed->error->description());
    }
    if (!delegate) {
        return;
    }
    std::visit(
        [&](const auto& value) {
            using Value = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<Value, ConnectedEvent>) {
                delegate->websocketDidConnect(socket, value.headers);
            } else if constexpr (std::is_same_v<Value, TextEvent>) {
                delegate->websocketDidReceiveMessage(socket, value.text);
            } else if constexpr (std::is_same_v<Value, DataEvent>) {
                delegate->websocketDidReceiveData(socket, value.data);
            } else {
                delegate->websocketDidDisconnect(socket, value.error);
            }
        },
        event.value);
}

int WebSocketAccess::nativeHandle(const WebSocket& socket)
{
    std::lock_guard lock(socket.impl_->mutex);
    return socket.impl_->nativeHandle;
}

std::uint64_t WebSocketAccess::postedEventCount(const WebSocket& socket)
{
    return socket.impl_->postedCount->load();
}

std::uint64_t WebSocketAccess::droppedEventCount(const WebSocket& socket)
{
    return socket.impl_->droppedCount.load();
}

} // namespace detail
} // namespace korvana::platform
