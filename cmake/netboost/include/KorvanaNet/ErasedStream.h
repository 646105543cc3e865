#pragma once

// A stream for Asio and Beast whose transport is chosen at run time (plain TCP
// or TLS, client or server side). Reads and writes reach the transport through
// type-erased completion handlers, so the HTTP and WebSocket templates above it
// are compiled once for this one type instead of once per transport.
// Include it only in sources that use Asio or Beast anyway.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <cstddef>
#include <type_traits>
#include <utility>

namespace korvana::net {

class ErasedStream {
public:
    using executor_type = boost::asio::any_io_executor;
    using IoHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
    using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

    // The first buffers of a write (a write may send fewer bytes than asked).
    class WriteBuffers {
    public:
        using value_type = boost::asio::const_buffer;
        using const_iterator = const boost::asio::const_buffer*;

        template <class ConstBufferSequence>
        explicit WriteBuffers(const ConstBufferSequence& buffers) {
            const auto end = boost::asio::buffer_sequence_end(buffers);
            for (auto it = boost::asio::buffer_sequence_begin(buffers); it != end && count_ < items_.size(); ++it) {
                const boost::asio::const_buffer buffer(*it);
                if (buffer.size() > 0) items_[count_++] = buffer;
            }
        }
        [[nodiscard]] const_iterator begin() const { return items_.data(); }
        [[nodiscard]] const_iterator end() const { return items_.data() + count_; }

    private:
        std::array<boost::asio::const_buffer, 16> items_{};
        std::size_t count_ = 0;
    };

    ErasedStream() = default;
    ErasedStream(const ErasedStream&) = delete;
    ErasedStream& operator=(const ErasedStream&) = delete;
    virtual ~ErasedStream() = default;

    virtual executor_type get_executor() = 0;

    template <class MutableBufferSequence, class Token>
    auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [](auto handler, ErasedStream* self, boost::asio::mutable_buffer buffer) {
                self->readSome(buffer, IoHandler(std::move(handler)));
            },
            token, this, firstBuffer(buffers));
    }

    template <class ConstBufferSequence, class Token>
    auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [](auto handler, ErasedStream* self, const WriteBuffers& pieces) {
                self->writeSome(pieces, IoHandler(std::move(handler)));
            },
            token, this, WriteBuffers(buffers));
    }

    // Closes the socket at once, as a dropped network would.
    virtual void close() = 0;
    // The transport's part of a WebSocket closing handshake (see `async_teardown`).
    virtual void teardown(boost::beast::role_type role, Handler handler) = 0;

protected:
    virtual void readSome(boost::asio::mutable_buffer buffer, IoHandler handler) = 0;
    virtual void writeSome(const WriteBuffers& buffers, IoHandler handler) = 0;

private:
    // A read may fill less than asked: the first non-empty buffer is enough.
    template <class MutableBufferSequence>
    static boost::asio::mutable_buffer firstBuffer(const MutableBufferSequence& buffers) {
        const auto end = boost::asio::buffer_sequence_end(buffers);
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != end; ++it) {
            const boost::asio::mutable_buffer buffer(*it);
            if (buffer.size() > 0) return buffer;
        }
        return {};
    }
};

// How Beast's WebSocket stream ends and drops the transport (found by
// argument-dependent lookup; constrained, so that it is preferred to Beast's
// catch-all for every type derived from ErasedStream).
template <class Stream, class TeardownHandler>
    requires std::is_base_of_v<ErasedStream, Stream>
void async_teardown(boost::beast::role_type role, Stream& stream, TeardownHandler&& handler) {
    stream.teardown(role, ErasedStream::Handler(std::forward<TeardownHandler>(handler)));
}
inline void beast_close_socket(ErasedStream& stream) { stream.close(); }

} // namespace korvana::net
