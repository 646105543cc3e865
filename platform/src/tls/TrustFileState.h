#pragma once

#include <sys/stat.h>

#include <cstdint>

namespace korvana::platform::detail {

/// What a trusted certificates file was when it was read: its identity, size
/// and modification time, or nothing when it could not be looked at. A read
/// kept for a file stands while the file still shows the same state.
struct TrustFileState {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified = 0;

    static TrustFileState of(const char* path)
    {
        TrustFileState state;
        struct stat info {};
        if (path != nullptr && ::stat(path, &info) == 0) {
            state.exists = true;
            state.device = info.st_dev;
            state.inode = info.st_ino;
            state.size = info.st_size;
            state.modified = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
        }
        return state;
    }

    bool operator==(const TrustFileState&) const = default;
};

} // namespace korvana::platform::detail
