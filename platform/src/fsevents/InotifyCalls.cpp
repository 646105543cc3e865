/*
 * Forwards inotify calls to the system with results and errno unchanged, so callers check for
 * negative values themselves; one shared instance, made on first use, serves those who ask for the
 * system's.
 */
#include <KorvanaPlatform/InotifyCalls.h>

#include <sys/inotify.h>
#include <unistd.h>

namespace korvana::platform {

int InotifyCalls::init(int flags) { return ::inotify_init1(flags); }

int InotifyCalls::addWatch(int fd, const char* path, std::uint32_t mask) { return ::inotify_add_watch(fd, path, mask); }

int InotifyCalls::removeWatch(int fd, int watch) { return ::inotify_rm_watch(fd, watch); }

ssize_t InotifyCalls::read(int fd, void* buffer, std::size_t size) { return ::read(fd, buffer, size); }

std::shared_ptr<InotifyCalls> InotifyCalls::system()
{
    static const auto calls = std::make_shared<InotifyCalls>();
    return calls;
}

} // namespace korvana::platform
