#pragma once

// Beast's HTTP/1 reading and writing over an ErasedStream, compiled once (in
// this library) for type-erased completion handlers: callers instantiate none
// of Beast's HTTP operations. Reading takes any parser (so any body type);
// writing takes the message types the project sends. Completion tokens work as
// they do with boost::beast::http::async_read and async_write. Include it only
// in sources that use Asio or Beast anyway.

#include <KorvanaNet/ErasedStream.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/file_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <utility>

namespace korvana::net {

namespace detail {

void readHttp(ErasedStream& stream, boost::beast::flat_buffer& buffer, boost::beast::http::basic_parser<true>& parser,
              bool headerOnly, ErasedStream::IoHandler handler);
void readHttp(ErasedStream& stream, boost::beast::flat_buffer& buffer, boost::beast::http::basic_parser<false>& parser,
              bool headerOnly, ErasedStream::IoHandler handler);
void writeHttp(ErasedStream& stream, const boost::beast::http::request<boost::beast::http::empty_body>& message, ErasedStream::IoHandler handler);
void writeHttp(ErasedStream& stream, const boost::beast::http::request<boost::beast::http::string_body>& message, ErasedStream::IoHandler handler);
void writeHttp(ErasedStream& stream, boost::beast::http::request<boost::beast::http::file_body>& message, ErasedStream::IoHandler handler);
void writeHttp(ErasedStream& stream, const boost::beast::http::response<boost::beast::http::string_body>& message, ErasedStream::IoHandler handler);
void writeAll(ErasedStream& stream, boost::asio::const_buffer data, ErasedStream::IoHandler handler);

template <class Start, class Token>
auto initiateIo(Start start, Token& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, Start begin) { begin(ErasedStream::IoHandler(std::move(handler))); }, token,
        std::move(start));
}

} // namespace detail

// Reads a whole message (or only its head) into `parser`: void(error_code, std::size_t).
template <bool isRequest, class Token>
auto async_read_http(ErasedStream& stream, boost::beast::flat_buffer& buffer, boost::beast::http::basic_parser<isRequest>& parser,
                     Token&& token) {
    return detail::initiateIo(
        [&stream, &buffer, &parser](ErasedStream::IoHandler handler) {
            detail::readHttp(stream, buffer, parser, false, std::move(handler));
        },
        token);
}
template <bool isRequest, class Token>
auto async_read_http_header(ErasedStream& stream, boost::beast::flat_buffer& buffer,
                            boost::beast::http::basic_parser<isRequest>& parser, Token&& token) {
    return detail::initiateIo(
        [&stream, &buffer, &parser](ErasedStream::IoHandler handler) {
            detail::readHttp(stream, buffer, parser, true, std::move(handler));
        },
        token);
}

// Writes a whole message: void(error_code, std::size_t).
template <class Message, class Token>
auto async_write_http(ErasedStream& stream, Message& message, Token&& token) {
    return detail::initiateIo(
        [&stream, &message](ErasedStream::IoHandler handler) {
            detail::writeHttp(stream, message, std::move(handler));
        },
        token);
}

// Writes all of `data`: void(error_code, std::size_t).
template <class Token>
auto async_write_all(ErasedStream& stream, boost::asio::const_buffer data, Token&& token) {
    return detail::initiateIo(
        [&stream, data](ErasedStream::IoHandler handler) { detail::writeAll(stream, data, std::move(handler)); },
        token);
}

} // namespace korvana::net
