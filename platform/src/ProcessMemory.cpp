#include "KorvanaPlatform/ProcessMemory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KORVANA_SANITIZER_HEAP 1
// A sanitizer keeps the heap itself; its own counts stand in for the C
// library's. Not every sanitizer can hand free memory back.
extern "C" {
std::size_t __sanitizer_get_current_allocated_bytes();
void __sanitizer_purge_allocator() __attribute__((weak));
}
#endif

namespace korvana::platform {

void limitHeapArenas()
{
#if defined(__GLIBC__)
    // A sanitizer's own allocator ignores the setting; glibc's takes it for
    // every heap made from now on.
    ::mallopt(M_ARENA_MAX, 2);
#endif
}

namespace {

/// Resident pages that are not backed by a file (the heaps, stacks), in
/// bytes; 0 when unknown.
std::size_t privateResidentBytes()
{
    std::FILE* file = std::fopen("/proc/self/statm", "re");
    if (file == nullptr) {
        return 0;
    }
    unsigned long size = 0;
    unsigned long resident = 0;
    unsigned long shared = 0;
    const int read = std::fscanf(file, "%lu %lu %lu", &size, &resident, &shared);
    std::fclose(file);
    if (read != 3 || shared > resident) {
        return 0;
    }
    return (resident - shared) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

/// The bytes the program holds on the heap (blocks given out and not freed).
std::size_t heapInUseBytes()
{
#if defined(KORVANA_SANITIZER_HEAP)
    return __sanitizer_get_current_allocated_bytes();
#elif defined(__GLIBC__)
    const struct mallinfo2 heap = ::mallinfo2();
    return heap.uordblks + heap.hblkhd;
#else
    return 0;
#endif
}

/// Private resident memory the heap does not hold for the program: its free
/// pages that were never handed back, besides stacks and other mappings.
std::size_t residentNotInUse()
{
    const std::size_t resident = privateResidentBytes();
    const std::size_t inUse = heapInUseBytes();
    return resident > inUse ? resident - inUse : 0;
}

void handFreePagesBack()
{
#if defined(KORVANA_SANITIZER_HEAP)
    if (__sanitizer_purge_allocator != nullptr) {
        __sanitizer_purge_allocator();
    }
#elif defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

std::mutex returnMutex;
/// The private resident memory after the last hand-back.
std::size_t residentAfterReturn = 0;
/// `residentNotInUse` after the last hand-back, or lower when it was seen
/// lower since.
std::size_t notInUseLeast = 0;

} // namespace

bool returnFreeMemory(std::size_t growthBytes, FreedMemoryMeasure measure)
{
#if defined(__GLIBC__) || defined(KORVANA_SANITIZER_HEAP)
    std::lock_guard lock(returnMutex);
    const std::size_t resident = privateResidentBytes();
    if (resident == 0) {
        return false;
    }
    if (measure == FreedMemoryMeasure::residentGrowth) {
        if (resident < residentAfterReturn + growthBytes) {
            return false;
        }
    } else {
        const std::size_t notInUse = residentNotInUse();
        if (notInUse < notInUseLeast + growthBytes) {
            notInUseLeast = std::min(notInUseLeast, notInUse);
            return false;
        }
    }
    handFreePagesBack();
    residentAfterReturn = privateResidentBytes();
    notInUseLeast = residentNotInUse();
    return true;
#else
    (void)growthBytes;
    (void)measure;
    return false;
#endif
}

void returnFreeMemoryWhileIdle()
{
#if defined(__GLIBC__) || defined(KORVANA_SANITIZER_HEAP)
    std::lock_guard lock(returnMutex);
    handFreePagesBack();
#endif
}

} // namespace korvana::platform
