#pragma once

#include <KorvanaPlatform/ProcessMemory.h>

#include <cstddef>

namespace korvana::sync {

/// Called when the engine's bulk work ends (a loop run, the start-up check),
/// off the main queue: such work over a large tree frees far more than it
/// keeps, and the heap would keep those pages resident. They go back once the
/// private resident memory grew by more than a pass over an unchanged tree
/// uses again, since handing back costs a walk over every free block.
inline void returnFreeMemoryAfterBulkWork()
{
    constexpr std::size_t growthReturned = 16 * 1024 * 1024;
    platform::returnFreeMemory(growthReturned);
}

} // namespace korvana::sync
