#pragma once

// Beast's WebSocket stream over an ErasedStream, compiled once (in this
// library) for type-erased completion handlers: its users instantiate none of
// Beast's WebSocket operations. The members mirror those of
// boost::beast::websocket::stream; completion tokens (callbacks, use_awaitable,
// as_tuple(...)) work as they do there. Include it only in sources that use
// Asio or Beast anyway.

#include <KorvanaNet/ErasedStream.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream_base.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

namespace korvana::net {

class WebSocketStream {
public:
    using executor_type = ErasedStream::executor_type;
    using IoHandler = ErasedStream::IoHandler;
    using Handler = ErasedStream::Handler;
    using Buffer = boost::beast::flat_buffer;
    using Request = boost::beast::websocket::request_type;
    using Response = boost::beast::websocket::response_type;
    using RequestWithBody = boost::beast::http::request<boost::beast::http::string_body>;

    // Over `next` (opened, its TLS handshake done), which must outlive it.
    explicit WebSocketStream(ErasedStream& next);
    ~WebSocketStream();
    WebSocketStream(const WebSocketStream&) = delete;
    WebSocketStream& operator=(const WebSocketStream&) = delete;

    executor_type get_executor();

    void setTimeout(const boost::beast::websocket::stream_base::timeout& timeout);
    // Changes the client's opening request, or the server's answer to it.
    void setRequestDecorator(std::function<void(Request&)> decorator);
    void setResponseDecorator(std::function<void(Response&)> decorator);
    // 0: no limit.
    void setReadMessageMax(std::size_t bytes);
    // Whether messages written from now on are text (else binary).
    void setText(bool text);
    [[nodiscard]] bool gotText() const;
    [[nodiscard]] bool isMessageDone() const;
    [[nodiscard]] const boost::beast::websocket::close_reason& reason() const;

    // Client: void(error_code); `response` receives the server's answer.
    template <class Token>
    auto async_handshake(Response& response, std::string_view host, std::string_view target, Token&& token) {
        return initiate<void(boost::system::error_code)>(
            [&response, host, target](WebSocketStream& self, Handler handler) {
                self.handshake(response, host, target, std::move(handler));
            },
            token);
    }

    // Server, with the upgrade request already read: void(error_code).
    template <class Token>
    auto async_accept(const Request& request, Token&& token) {
        return initiate<void(boost::system::error_code)>(
            [&request](WebSocketStream& self, Handler handler) { self.accept(request, std::move(handler)); }, token);
    }
    template <class Token>
    auto async_accept(const RequestWithBody& request, Token&& token) {
        return initiate<void(boost::system::error_code)>(
            [&request](WebSocketStream& self, Handler handler) { self.accept(request, std::move(handler)); }, token);
    }

    // A whole message, or at most `limit` bytes of one: void(error_code, std::size_t).
    template <class Token>
    auto async_read(Buffer& buffer, Token&& token) {
        return initiate<void(boost::system::error_code, std::size_t)>(
            [&buffer](WebSocketStream& self, IoHandler handler) { self.read(buffer, std::move(handler)); }, token);
    }
    template <class Token>
    auto async_read_some(Buffer& buffer, std::size_t limit, Token&& token) {
        return initiate<void(boost::system::error_code, std::size_t)>(
            [&buffer, limit](WebSocketStream& self, IoHandler handler) {
                self.readSome(buffer, limit, std::move(handler));
            },
            token);
    }

    // One whole message: void(error_code, std::size_t).
    template <class Token>
    auto async_write(boost::asio::const_buffer data, Token&& token) {
        return initiate<void(boost::system::error_code, std::size_t)>(
            [data](WebSocketStream& self, IoHandler handler) { self.write(data, std::move(handler)); }, token);
    }

    // The closing handshake: void(error_code).
    template <class Token>
    auto async_close(const boost::beast::websocket::close_reason& reason, Token&& token) {
        return initiate<void(boost::system::error_code)>(
            [reason](WebSocketStream& self, Handler handler) { self.close(reason, std::move(handler)); }, token);
    }

private:
    template <class Signature, class Start, class Token>
    auto initiate(Start start, Token& token) {
        return boost::asio::async_initiate<Token, Signature>(
            [](auto handler, WebSocketStream* self, Start begin) {
                begin(*self, boost::asio::any_completion_handler<Signature>(std::move(handler)));
            },
            token, this, std::move(start));
    }

    void handshake(Response& response, std::string_view host, std::string_view target, Handler handler);
    void accept(const Request& request, Handler handler);
    void accept(const RequestWithBody& request, Handler handler);
    void read(Buffer& buffer, IoHandler handler);
    void readSome(Buffer& buffer, std::size_t limit, IoHandler handler);
    void write(boost::asio::const_buffer data, IoHandler handler);
    void close(const boost::beast::websocket::close_reason& reason, Handler handler);

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace korvana::net
