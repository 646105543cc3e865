#include "KorvanaPlatform/ProcessMemory.h"

#if defined(__GLIBC__)
#include <malloc.h>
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

void returnFreeMemory()
{
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

} // namespace korvana::platform
