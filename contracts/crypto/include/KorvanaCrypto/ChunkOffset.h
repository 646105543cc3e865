#pragma once

#include <cstdint>

namespace korvana::crypto {

/// A range of the plain (decrypted) content of a file.
struct ChunkOffset {
    /// Length of the range in bytes.
    std::uint64_t chunkSize = 0;
    /// Start of the range in the plain content.
    std::uint64_t offset = 0;

    constexpr ChunkOffset() = default;
    constexpr ChunkOffset(std::uint64_t chunkSize_, std::uint64_t offset_)
        : chunkSize(chunkSize_)
        , offset(offset_)
    {
    }

    /// The range that starts at `offset` with a `chunkSize` of 0.
    static constexpr ChunkOffset atOffset(std::uint64_t offset) { return ChunkOffset(0, offset); }

    friend constexpr bool operator==(const ChunkOffset&, const ChunkOffset&) = default;
};

} // namespace korvana::crypto
