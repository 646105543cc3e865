#pragma once

#include <cstdint>

namespace korvana::crypto {

/// A closed range of byte offsets: both bounds belong to it.
struct ClosedByteRange {
    std::uint64_t lowerBound = 0;
    std::uint64_t upperBound = 0;

    friend constexpr bool operator==(const ClosedByteRange&, const ClosedByteRange&) = default;
};

} // namespace korvana::crypto
