#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace korvana::common {

/// Bytes held in memory that one owner fills and hands on by moving, such as
/// the plain bytes of a ranged read. Unlike a `std::vector<std::uint8_t>` it
/// can be made at its full size without writing a zero to every byte first
/// (`forOverwrite`), which matters for buffers of a megabyte that are filled
/// right after. A copy copies the bytes; comparison compares them.
class ByteBuffer {
public:
    using value_type = std::uint8_t;
    using size_type = std::size_t;
    using iterator = std::uint8_t*;
    using const_iterator = const std::uint8_t*;

    ByteBuffer() noexcept = default;

    ByteBuffer(std::initializer_list<std::uint8_t> bytes) : ByteBuffer(std::span(bytes.begin(), bytes.size())) {}

    explicit ByteBuffer(std::span<const std::uint8_t> bytes) : ByteBuffer(forOverwrite(bytes.size()))
    {
        if (!bytes.empty()) {
            std::memcpy(storage_.get(), bytes.data(), bytes.size());
        }
    }

    ByteBuffer(const ByteBuffer& other) : ByteBuffer(other.span()) {}

    ByteBuffer(ByteBuffer&& other) noexcept
        : storage_(std::move(other.storage_))
        , size_(std::exchange(other.size_, 0))
    {
    }

    ByteBuffer& operator=(const ByteBuffer& other)
    {
        if (this != &other) {
            *this = ByteBuffer(other);
        }
        return *this;
    }

    ByteBuffer& operator=(ByteBuffer&& other) noexcept
    {
        storage_ = std::move(other.storage_);
        size_ = std::exchange(other.size_, 0);
        return *this;
    }

    ~ByteBuffer() = default;

    /// `size` bytes whose values are unspecified: the owner writes every byte
    /// before any is read or handed on.
    static ByteBuffer forOverwrite(std::size_t size)
    {
        ByteBuffer buffer;
        if (size > 0) {
            buffer.storage_ = std::make_unique_for_overwrite<std::uint8_t[]>(size);
            buffer.size_ = size;
        }
        return buffer;
    }

    std::uint8_t* data() noexcept { return storage_.get(); }
    const std::uint8_t* data() const noexcept { return storage_.get(); }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

    iterator begin() noexcept { return data(); }
    iterator end() noexcept { return data() + size_; }
    const_iterator begin() const noexcept { return data(); }
    const_iterator end() const noexcept { return data() + size_; }

    std::uint8_t& operator[](std::size_t index) noexcept { return storage_[index]; }
    const std::uint8_t& operator[](std::size_t index) const noexcept { return storage_[index]; }

    std::span<std::uint8_t> span() noexcept { return {data(), size_}; }
    std::span<const std::uint8_t> span() const noexcept { return {data(), size_}; }
    operator std::span<const std::uint8_t>() const noexcept { return span(); }

    /// Keeps the first `size` bytes (all of them when there are fewer); the
    /// storage is kept as it is.
    void truncate(std::size_t size) noexcept { size_ = std::min(size_, size); }

    std::vector<std::uint8_t> toVector() const { return {begin(), end()}; }

    friend bool operator==(const ByteBuffer& lhs, const ByteBuffer& rhs) noexcept
    {
        return std::ranges::equal(lhs.span(), rhs.span());
    }

    friend bool operator==(const ByteBuffer& lhs, std::span<const std::uint8_t> rhs) noexcept
    {
        return std::ranges::equal(lhs.span(), rhs);
    }

    friend bool operator==(const ByteBuffer& lhs, const std::vector<std::uint8_t>& rhs) noexcept
    {
        return std::ranges::equal(lhs.span(), rhs);
    }

private:
    std::unique_ptr<std::uint8_t[]> storage_;
    std::size_t size_ = 0;
};

} // namespace korvana::common
