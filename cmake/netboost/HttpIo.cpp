/*
 * Reads and writes HTTP messages over the type-erased stream. The overloads are thin: each picks a
 * message type and starts the Beast or Asio operation, with the handler bound to the stream's
 * executor. The calls return before the work is done, so the stream, buffer, parser and message,
 * all taken by reference, must live until the handler runs.
 */
#include <KorvanaNet/HttpIo.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

namespace korvana::net::detail {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// The executor a type-erased handler carries cannot be posted to (Asio 1.81),
// so operations complete on the stream's executor, the one every user of a
// stream runs its handlers on.
auto bound(ErasedStream& stream, ErasedStream::IoHandler handler) {
    return asio::bind_executor(stream.get_executor(), std::move(handler));
}

template <bool isRequest>
void read(ErasedStream& stream, boost::beast::flat_buffer& buffer, http::basic_parser<isRequest>& parser,
          bool headerOnly, ErasedStream::IoHandler handler) {
    // A header-only read may already have pulled part of the body into the buffer, so continue
    // with the same buffer and parser or those bytes are lost.
    if (headerOnly) {
        http::async_read_header(stream, buffer, parser, bound(stream, std::move(handler)));
    } else {
        http::async_read(stream, buffer, parser, bound(stream, std::move(handler)));
    }
}

} // namespace

// A plain overload for requests, and one below for responses, so that callers do not instantiate
// Beast's read templates themselves.
void readHttp(ErasedStream& stream, boost::beast::flat_buffer& buffer, http::basic_parser<true>& parser,
              bool headerOnly, ErasedStream::IoHandler handler) {
    read(stream, buffer, parser, headerOnly, std::move(handler));
}

void readHttp(ErasedStream& stream, boost::beast::flat_buffer& buffer, http::basic_parser<false>& parser,
              bool headerOnly, ErasedStream::IoHandler handler) {
    read(stream, buffer, parser, headerOnly, std::move(handler));
}

void writeHttp(ErasedStream& stream, const http::request<http::empty_body>& message, ErasedStream::IoHandler handler) {
    http::async_write(stream, message, bound(stream, std::move(handler)));
}

void writeHttp(ErasedStream& stream, const http::request<http::string_body>& message, ErasedStream::IoHandler handler) {
    http::async_write(stream, message, bound(stream, std::move(handler)));
}

// The message is not const here, because sending a file body reads from the file and moves its
// position.
void writeHttp(ErasedStream& stream, http::request<http::file_body>& message, ErasedStream::IoHandler handler) {
    http::async_write(stream, message, bound(stream, std::move(handler)));
}

void writeHttp(ErasedStream& stream, const http::response<http::string_body>& message,
               ErasedStream::IoHandler handler) {
    http::async_write(stream, message, bound(stream, std::move(handler)));
}

// Repeats partial writes until all the data is sent or an error occurs. Only the view is copied,
// so the bytes must stay valid until then.
void writeAll(ErasedStream& stream, asio::const_buffer data, ErasedStream::IoHandler handler) {
    asio::async_write(stream, data, bound(stream, std::move(handler)));
}

} // namespace korvana::net::detail
