#pragma once

#include <KorvanaSync/hashes/HashError.h>

#include <KorvanaCommon/Result.h>

#include <cstdint>
#include <string>
#include <vector>

namespace korvana::sync {

/// The binary form of a hash: 20 bytes for a SHA-1 digest.
using HashBytes = std::vector<std::uint8_t>;

/// A hash of the engine: a SHA-1 digest (or the zero hash) with its text form.
class Hash {
public:
    virtual ~Hash() = default;

    /// The 20 bytes of the digest; fails when the hash only has a text that is
    /// not 40 hexadecimal digits.
    virtual common::Result<HashBytes, HashError> bytes() const = 0;
    /// The digest as text (40 lower-case hexadecimal digits for computed hashes).
    virtual std::string string() const = 0;

protected:
    Hash() = default;
    Hash(const Hash&) = default;
    Hash& operator=(const Hash&) = default;
    Hash(Hash&&) = default;
    Hash& operator=(Hash&&) = default;
};

} // namespace korvana::sync
