/*
 * Hashes a name, size and date into one hex string: a 36-byte buffer takes the name's SHA-1, the
 * size and the whole seconds, and is itself hashed.
 */
#include <KorvanaCommon/HashManager.h>

#include <KorvanaCommon/Sha1.h>

#include <algorithm>
#include <array>

namespace korvana::common {

namespace {
// Shifting fixes the byte order whatever the host: 258 becomes 2, 1 and six zeros.
void appendLittleEndian(std::array<std::uint8_t, 36>& buffer, std::size_t at, std::int64_t value)
{
    auto bits = static_cast<std::uint64_t>(value);
    for (std::size_t i = 0; i < 8; ++i) {
        buffer[at + i] = static_cast<std::uint8_t>(bits & 0xff);
        bits >>= 8;
    }
}
} // namespace

std::string HashManager::mhash(std::string_view name, std::int64_t size, Date date)
{
    std::array<std::uint8_t, 36> buffer{};
    const Sha1Digest nameDigest = sha1Bytes(name);
    std::copy(nameDigest.begin(), nameDigest.end(), buffer.begin());
    appendLittleEndian(buffer, 20, size);
    appendLittleEndian(buffer, 28, secondsSince1970(date));
    return sha1String(std::span<const std::uint8_t>(buffer));
}

} // namespace korvana::common
