#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

namespace korvana::platform {

/// Writes all of `bytes` into `descriptor` at `offset`, at most `pieceSize`
/// bytes a call, again where a call was interrupted. The error number of the
/// write that failed; 0 once all is written.
int writeAllAt(int descriptor, std::span<const std::uint8_t> bytes, std::uint64_t offset,
               std::size_t pieceSize = std::numeric_limits<std::size_t>::max());

} // namespace korvana::platform
