/*
 * Hides Beast's WebSocket stream behind a plain class, so that the template is compiled in this
 * one source. Methods forward to the stream held in Impl; asynchronous ones first bind the handler
 * to the stream's executor. Options are set before handshake (client) or accept (server), then
 * messages are read and written until close.
 */
#include <KorvanaNet/WebSocketStream.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <utility>

namespace korvana::net {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

// Without the permessage-deflate code: no side of the project offers it.
struct WebSocketStream::Impl {
    explicit Impl(ErasedStream& next) : stream(next) {}

    // The executor a type-erased handler carries cannot be posted to (Asio
    // 1.81), so operations complete on the stream's executor, the one every
    // user of a stream runs its handlers on.
    template <class ErasedHandler>
    auto bound(ErasedHandler handler) {
        return asio::bind_executor(stream.get_executor(), std::move(handler));
    }

    // Holds a reference, not the transport itself, so the transport must outlive this object.
    websocket::stream<ErasedStream&, false> stream;
};

WebSocketStream::WebSocketStream(ErasedStream& next) : impl_(std::make_unique<Impl>(next)) {}

// Defined here because destroying the unique_ptr needs the complete Impl type.
WebSocketStream::~WebSocketStream() = default;

WebSocketStream::executor_type WebSocketStream::get_executor() { return impl_->stream.get_executor(); }

void WebSocketStream::setTimeout(const websocket::stream_base::timeout& timeout) { impl_->stream.set_option(timeout); }

// Set it before the handshake, which is when the request is built and decorated. The stream keeps
// a single decorator, so a later call to this or to setResponseDecorator replaces it.
void WebSocketStream::setRequestDecorator(std::function<void(Request&)> decorator) {
    impl_->stream.set_option(websocket::stream_base::decorator(
        [decorator = std::move(decorator)](Request& request) { decorator(request); }));
}

void WebSocketStream::setResponseDecorator(std::function<void(Response&)> decorator) {
    impl_->stream.set_option(websocket::stream_base::decorator(
        [decorator = std::move(decorator)](Response& response) { decorator(response); }));
}

void WebSocketStream::setReadMessageMax(std::size_t bytes) { impl_->stream.read_message_max(bytes); }

// Applies to messages sent from now on, whereas gotText below describes the message being
// received.
void WebSocketStream::setText(bool text) { impl_->stream.text(text); }

bool WebSocketStream::gotText() const { return impl_->stream.got_text(); }

bool WebSocketStream::isMessageDone() const { return impl_->stream.is_message_done(); }

const websocket::close_reason& WebSocketStream::reason() const { return impl_->stream.reason(); }

// The response is filled in while the handshake runs, so it must live until the handler is called.
void WebSocketStream::handshake(Response& response, std::string_view host, std::string_view target, Handler handler) {
    impl_->stream.async_handshake(response, host, target, impl_->bound(std::move(handler)));
}

// Answers an upgrade request that has already been read from the stream, instead of reading one
// itself.
void WebSocketStream::accept(const Request& request, Handler handler) {
    impl_->stream.async_accept(request, impl_->bound(std::move(handler)));
}

void WebSocketStream::accept(const RequestWithBody& request, Handler handler) {
    impl_->stream.async_accept(request, impl_->bound(std::move(handler)));
}

void WebSocketStream::read(Buffer& buffer, IoHandler handler) {
    impl_->stream.async_read(buffer, impl_->bound(std::move(handler)));
}

// May finish in the middle of a message, unlike read, which waits for the whole of it. Check
// isMessageDone to learn whether more is to come.
void WebSocketStream::readSome(Buffer& buffer, std::size_t limit, IoHandler handler) {
    impl_->stream.async_read_some(buffer, limit, impl_->bound(std::move(handler)));
}

// Sends the data as one complete message. The bytes are not copied here and must stay valid until
// the handler runs; start the next write only after that.
void WebSocketStream::write(asio::const_buffer data, IoHandler handler) {
    impl_->stream.async_write(data, impl_->bound(std::move(handler)));
}

// Performs the closing handshake and then ends the transport through its teardown.
void WebSocketStream::close(const websocket::close_reason& reason, Handler handler) {
    impl_->stream.async_close(reason, impl_->bound(std::move(handler)));
}

} // namespace korvana::net
