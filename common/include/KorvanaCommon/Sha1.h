#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvana::common {

/// A SHA-1 digest (FIPS 180-4): 20 bytes.
using Sha1Digest = std::array<std::uint8_t, 20>;

/// Incremental SHA-1 digest for data that is fed in chunks, such as a file
/// streamed from disk. The total length is not limited to 32 bits.
///
/// Movable, not copyable. Not thread-safe: one digest is fed by one thread at a time.
class Sha1 {
public:
    Sha1();
    ~Sha1();
    Sha1(Sha1&&) noexcept;
    Sha1& operator=(Sha1&&) noexcept;
    Sha1(const Sha1&) = delete;
    Sha1& operator=(const Sha1&) = delete;

    /// Adds bytes to the digest. Any length is accepted.
    void update(std::span<const std::uint8_t> bytes);
    /// Adds the bytes of a text (its UTF-8 bytes) to the digest.
    void update(std::string_view text);

    /// Returns the digest of everything added since construction or the last
    /// finalize(), and starts over with an empty digest.
    Sha1Digest finalize();

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

/// The 20 digest bytes of the given bytes.
Sha1Digest sha1Bytes(std::span<const std::uint8_t> bytes);
/// The 20 digest bytes of the UTF-8 bytes of the text.
Sha1Digest sha1Bytes(std::string_view text);

/// The digest of the bytes as 40 lower-case hexadecimal digits.
std::string sha1String(std::span<const std::uint8_t> bytes);
/// The digest of the text's UTF-8 bytes as 40 lower-case hexadecimal digits.
std::string sha1String(std::string_view text);

/// Each byte as exactly two lower-case hexadecimal digits, most significant
/// nibble first, without separator; no bytes give the empty text.
std::string hexString(std::span<const std::uint8_t> bytes);

/// The 20 bytes of a 40-digit hexadecimal digest text. Upper- and mixed-case
/// digits are accepted; any other length or any non-hexadecimal character gives none.
std::optional<std::vector<std::uint8_t>> transformSHA1ToBytes(std::string_view text);

} // namespace korvana::common
