#include "KorvanaPlatform/ProcessMemory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <unistd.h>

#include <atomic>
#include <cstdio>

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

/// The private resident memory after the last hand-back.
std::atomic<std::size_t> residentAfterReturn{0};

} // namespace

bool returnFreeMemory(std::size_t growthBytes)
{
#if defined(__GLIBC__)
    const std::size_t resident = privateResidentBytes();
    if (resident == 0 || resident < residentAfterReturn.load() + growthBytes) {
        return false;
    }
    ::malloc_trim(0);
    residentAfterReturn.store(privateResidentBytes());
    return true;
#else
    (void)growthBytes;
    return false;
#endif
}

} // namespace korvana::platform
