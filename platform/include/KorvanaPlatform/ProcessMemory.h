#pragma once

#include <cstddef>

namespace korvana::platform {

/// How the process's heap is kept, set once at the start of `main` before any
/// thread is started (the program does it, and so do the benchmarks that
/// measure the program's layers).
///
/// The C library gives each thread that allocates under contention a heap of
/// its own, up to eight per core. The engine's work moves between the pool
/// threads of its queues: a listing made on one thread and freed on another
/// leaves its pages in a heap the next listing may not use, so that listing
/// maps fresh pages again, and the freed pages stay resident in every heap.
/// Two heaps for the whole process keep freed memory where the next
/// allocation finds it; the per-thread caches of small blocks stay as they are.
void limitHeapArenas();

/// How `returnFreeMemory` tells that enough memory was freed.
enum class FreedMemoryMeasure {
    /// The process's private resident memory grew by the amount since the
    /// free pages were last handed back: one read of the process's figures,
    /// but memory freed after that hand-back (by a pass, or by an owner gone)
    /// is reused without growth and stays resident.
    residentGrowth,
    /// The resident memory the heap does not hold for the program (private
    /// resident memory less the heap in use) grew by the amount since the last
    /// hand-back, or since it was least: memory freed by anyone counts, memory
    /// still in use never does. Reading the heap in use walks the heap's free
    /// lists (tens of milliseconds on a heap of a few hundred MiB).
    heapFreeGrowth,
};

/// Hands the heap's free pages back to the system when `measure` tells that
/// `growthBytes` were freed, and answers whether it did. The C library
/// returns only the free memory at the top of a heap by itself: what a large
/// pass freed below blocks still in use stays resident. Handing back goes
/// over every free block, and the pages the next pass touches are mapped
/// again, hence the growth that must come first. Call it when bulk work
/// ended, off the main thread.
bool returnFreeMemory(std::size_t growthBytes, FreedMemoryMeasure measure = FreedMemoryMeasure::residentGrowth);

/// Hands the heap's free pages back to the system now, for a program that
/// expects no work for a while. The measures of `returnFreeMemory` keep their
/// starting points: the pages the next pass maps again count as growth only
/// beyond where they stood before, so a pass that only maps again what this
/// gave back does not hand its pages back when it ends, to map them once
/// more in the pass after. Call it off the main thread.
void returnFreeMemoryWhileIdle();

} // namespace korvana::platform
