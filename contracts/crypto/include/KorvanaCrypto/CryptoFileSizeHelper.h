#pragma once

#include <cstdint>

namespace korvana::crypto {

/// Converts between the size of a file's plain content and the size of its
/// encrypted form. Encrypted data is stored in blocks of 4096 bytes, each
/// carrying up to 4064 bytes of content and a 32-byte authentication code; the
/// last block may be short.
struct CryptoFileSizeHelper {
    CryptoFileSizeHelper() = delete;

    /// Bytes of an encrypted block.
    static constexpr std::uint64_t encryptedBlockSize = 4096;
    /// Bytes of content in a full block.
    static constexpr std::uint64_t plainBlockSize = 4064;
    /// Bytes every block adds to its content.
    static constexpr std::uint64_t blockOverhead = encryptedBlockSize - plainBlockSize;

    /// The plain size of an encrypted file of `encrypted` bytes. A size of 1 to
    /// 31 bytes cannot hold any content and gives 0.
    static std::uint64_t decryptedSize(std::uint64_t encrypted) noexcept;

    /// The encrypted size of `decrypted` bytes of plain content, or 0 when that
    /// size does not fit into 64 bits.
    static std::uint64_t encryptedSize(std::uint64_t decrypted) noexcept;
};

} // namespace korvana::crypto
