#pragma once

#include <cstdint>

namespace korvana::sync {

/// How far some work is: completed units of a total (bytes of one download,
/// or transfers of one direction).
struct TransferProgress {
    std::int64_t completedUnitCount = 0;
    std::int64_t totalUnitCount = 0;

    friend bool operator==(const TransferProgress&, const TransferProgress&) = default;
};

} // namespace korvana::sync
