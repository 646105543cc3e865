#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <sys/types.h>

namespace korvana::platform {

/// The kernel calls of the inotify event stream. Tests replace them to make
/// the kernel's rare answers happen: a full event queue, no watches left.
class InotifyCalls {
public:
    virtual ~InotifyCalls() = default;
    /// inotify_init1 with the given flags.
    virtual int init(int flags);
    /// inotify_add_watch; -1 with errno set on failure.
    virtual int addWatch(int fd, const char* path, std::uint32_t mask);
    virtual int removeWatch(int fd, int watch);
    /// read(2) on the inotify descriptor.
    virtual ssize_t read(int fd, void* buffer, std::size_t size);

    static std::shared_ptr<InotifyCalls> system();
};

} // namespace korvana::platform
