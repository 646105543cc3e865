#pragma once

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

/// Hands the heap's free pages back to the system. The C library returns
/// only the free memory at the top of a heap by itself; what a large pass
/// freed below blocks still in use stays resident until this is called.
/// Takes a few milliseconds when much is free: call it when bulk work ended,
/// off the main thread.
void returnFreeMemory();

} // namespace korvana::platform
