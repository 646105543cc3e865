#pragma once

#include <KorvanaPlatform/ProcessMemory.h>

#include <cstddef>

namespace korvana::sync {

/// Called when the engine's bulk work ends (a loop run, the start-up check),
/// off the main queue: such work over a large tree frees far more than it
/// keeps, and the heap would keep those pages resident. They go back once
/// more was freed than a pass over an unchanged tree uses again, since
/// handing back costs a walk over every free block. A loop run's end asks
/// whether the resident memory grew (cheap); the start-up check, once per
/// engine start, whether the heap holds that much free memory, which also
/// counts what was freed before it (an earlier engine, the host's records).
inline void returnFreeMemoryAfterBulkWork(platform::FreedMemoryMeasure measure)
{
    constexpr std::size_t growthReturned = 16 * 1024 * 1024;
    platform::returnFreeMemory(growthReturned, measure);
}

} // namespace korvana::sync
