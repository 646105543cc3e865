#include <KorvanaSync/hashes/HashArithmetic.h>

#include <KorvanaCommon/Sha1.h>

#include <string>

namespace korvana::sync {

void addTo(HashBytes& sum, const HashBytes& digest)
{
    // Align on the least significant byte so that a shorter digest counts
    // as a smaller number rather than being read past its end.
    const std::size_t length = sum.size();
    const std::size_t offset = length > digest.size() ? length - digest.size() : 0;
    unsigned carry = 0;
    for (std::size_t position = length; position-- > 0;) {
        const unsigned addend = position >= offset ? digest[position - offset] : 0U;
        const unsigned total = static_cast<unsigned>(sum[position]) + addend + carry;
        sum[position] = static_cast<std::uint8_t>(total & 0xFFU);
        carry = total >> 8U;
    }
    // The carry out of the most significant byte is dropped: modulo 2^(8n).
}

void subtractFrom(HashBytes& minuend, const HashBytes& subtrahend)
{
    const std::size_t length = minuend.size();
    const std::size_t offset = length > subtrahend.size() ? length - subtrahend.size() : 0;
    unsigned borrow = 0;
    for (std::size_t position = length; position-- > 0;) {
        const unsigned taken = (position >= offset ? subtrahend[position - offset] : 0U) + borrow;
        const unsigned from = minuend[position];
        minuend[position] = static_cast<std::uint8_t>((from + 0x100U - taken) & 0xFFU);
        borrow = from < taken ? 1U : 0U;
    }
    // A borrow out of the most significant byte wraps: modulo 2^(8n).
}

HashBytes summed(std::span<const HashBytes> digests)
{
    if (digests.empty()) {
        return {};
    }
    HashBytes result = digests.front();
    for (std::size_t index = 1; index < digests.size(); ++index) {
        addTo(result, digests[index]);
    }
    return result;
}

HashBytes subtracted(const HashBytes& minuend, const HashBytes& subtrahend)
{
    HashBytes result = minuend;
    subtractFrom(result, subtrahend);
    return result;
}

common::Result<HashBytes, HashError> hashBytesFromString(std::string_view text)
{
    if (auto bytes = common::transformSHA1ToBytes(text)) {
        return std::move(*bytes);
    }
    return std::unexpected(HashError::invalidHashFormat("Cannot transform " + std::string(text) + " to bytes"));
}

} // namespace korvana::sync
