#include <KorvanaCrypto/CryptoFileSizeHelper.h>

#include <limits>

namespace korvana::crypto {

// Both conversions use exact integer arithmetic. Floating point would give the
// same results only while every intermediate value stays below 2^53; the
// encrypted size of a plain size just below 2^53 is already above it.

std::uint64_t CryptoFileSizeHelper::decryptedSize(std::uint64_t encrypted) noexcept
{
    const std::uint64_t blocks = encrypted / encryptedBlockSize;
    const std::uint64_t rest = encrypted % encryptedBlockSize;
    const std::uint64_t full = plainBlockSize * blocks;
    if (rest == 0) {
        return full;
    }
    // A short last block carries its content and one authentication code; a
    // file too short for even that has no content.
    const std::uint64_t withRest = full + rest;
    return withRest > blockOverhead ? withRest - blockOverhead : 0;
}

std::uint64_t CryptoFileSizeHelper::encryptedSize(std::uint64_t decrypted) noexcept
{
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t blocks = decrypted / plainBlockSize;
    const std::uint64_t rest = decrypted % plainBlockSize;
    if (blocks > max / encryptedBlockSize) {
        return 0;
    }
    const std::uint64_t full = encryptedBlockSize * blocks;
    if (rest == 0) {
        return full;
    }
    const std::uint64_t tail = rest + blockOverhead;
    return full > max - tail ? 0 : full + tail;
}

} // namespace korvana::crypto
