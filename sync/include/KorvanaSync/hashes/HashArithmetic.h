#pragma once

#include <KorvanaSync/hashes/Hash.h>

#include <span>
#include <string_view>

namespace korvana::sync {

/// The zero hash: forty "0", the hash of no content (an empty file, an
/// all-zero block, a directory with nothing to summarise).
inline constexpr std::string_view zeroHash = "0000000000000000000000000000000000000000";

/// The additive combination of digests: their sum as unsigned big-endian
/// numbers of the first digest's length, modulo 2^(8 * length), so the order
/// of the list does not matter. An empty list gives no bytes, one digest gives
/// that digest. A digest shorter than the first is read as if padded with
/// leading zero bytes (callers pass only 20-byte digests).
HashBytes summed(std::span<const HashBytes> digests);

/// `minuend` minus `subtrahend` modulo 2^(8 * length of `minuend`), so that
/// `subtracted(summed({a, b}), b)` is `a`: a sum of digests loses one of its
/// parts without being summed again. A shorter subtrahend counts as padded
/// with leading zero bytes, as in `summed`.
HashBytes subtracted(const HashBytes& minuend, const HashBytes& subtrahend);

/// `summed({sum, digest})` and `subtracted(sum, digest)` in place, without
/// copying `sum`: a running sum takes in or loses one digest at a time.
void addTo(HashBytes& sum, const HashBytes& digest);
void subtractFrom(HashBytes& sum, const HashBytes& digest);

/// The 20 bytes of a 40-digit hexadecimal text (either case), or
/// `invalidHashFormat` with "Cannot transform <text> to bytes".
common::Result<HashBytes, HashError> hashBytesFromString(std::string_view text);

} // namespace korvana::sync
