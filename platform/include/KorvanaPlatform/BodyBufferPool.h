#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace korvana::platform {

/// Storage for large bodies held in memory (the parts of a file fetched one
/// range after another), handed out again once its user is done with it.
///
/// Memory the process has just been given costs far more to touch the first
/// time than memory it touched before, and a fresh allocation of a few
/// megabytes is often fresh memory: a block-wise download would pay that for
/// every range, twice (once when the answer is copied in, once when the kernel
/// reads it back to write the file). The pool keeps a few buffers, bounded in
/// number and in bytes, so that the ranges of a download reuse the same pages.
/// All members may be called from any thread.
class BodyBufferPool {
public:
    /// Buffers smaller than this are left to the allocator.
    static constexpr std::size_t minimumKeptCapacity = 256 * 1024;
    /// The most buffers kept, and the most bytes of capacity kept in all.
    static constexpr std::size_t maximumKeptBuffers = 4;
    static constexpr std::size_t maximumKeptBytes = 32 * 1024 * 1024;

    /// The pool the HTTP layer fills bodies from.
    static BodyBufferPool& shared();

    /// An empty buffer with room for at least `capacity` bytes: the smallest
    /// kept one that is large enough, or a new one.
    std::vector<std::uint8_t> take(std::size_t capacity);

    /// Keeps the storage of `buffer` (its content is dropped) when it is large
    /// enough to be worth keeping and the pool has room; frees it otherwise.
    void give(std::vector<std::uint8_t>&& buffer);

    /// Frees every kept buffer.
    void clear();

    /// The buffers and bytes of capacity kept now.
    std::size_t keptBuffers() const;
    std::size_t keptBytes() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::vector<std::uint8_t>> kept_;
    std::size_t keptBytes_ = 0;
};

} // namespace korvana::platform
