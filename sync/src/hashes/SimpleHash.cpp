/*
 * Converts a hash kept as a string into bytes, passing on conversion errors.
 */
#include <KorvanaSync/hashes/SimpleHash.h>

#include <KorvanaSync/hashes/HashArithmetic.h>

namespace korvana::sync {

common::Result<HashBytes, HashError> SimpleHash::bytes() const
{
    return hashBytesFromString(string_);
}

} // namespace korvana::sync
