#pragma once

#include <cstdint>
#include <memory>

namespace korvana::sync {

/// A snapshot of one transfer direction's counts, in transfers (not bytes).
/// Progress objects are handed around by pointer and compared by identity:
/// two statuses show "the same progress" only when they hold the same object.
struct Progress {
    std::int64_t totalUnitCount = 0;
    std::int64_t completedUnitCount = 0;
};

using ProgressPointer = std::shared_ptr<const Progress>;

} // namespace korvana::sync
