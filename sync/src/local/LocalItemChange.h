#pragma once

#include <KorvanaSync/local/LocalItem.h>

namespace korvana::sync::detail {

/// Whether the file on disk is not what its record describes. The whole-second
/// time is what the record shares with the hashes and the server; a second save
/// within that second shows in the exact time kept beside it or, on a file
/// system with coarse times, in the size.
inline bool hasChangedOnDisk(const LocalItem& recorded, const LocalItem& onDisk)
{
    if (recorded.modificationTime() != onDisk.modificationTime() || recorded.size() != onDisk.size()) {
        return true;
    }
    return recorded.localModificationTime() && onDisk.localModificationTime() &&
           *recorded.localModificationTime() != *onDisk.localModificationTime();
}

} // namespace korvana::sync::detail
