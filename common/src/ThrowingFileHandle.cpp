/*
 * Owns a POSIX file descriptor and reports failures by throwing FileHandleError instead of
 * returning error codes. Reading, writing, seeking, truncating and syncing first fetch the
 * descriptor through openDescriptor(), so a closed or moved-from handle fails with EBADF; their
 * errors leave through fail(), which adds the path. Reads, writes and seeks share the kernel's
 * file position, so their order matters.
 */
#include <KorvanaCommon/ThrowingFileHandle.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

namespace korvana::common {

namespace {
// Reads grow the buffer in steps of at most this size, so a large count
// does not allocate more than the file can deliver.
constexpr std::size_t readChunk = 1 << 20;

// Gives -1 for an offset that off_t cannot hold, which seek() and truncate() report as EINVAL; a
// valid result is never negative, so the two cannot be confused.
off_t checkedOffset(std::uint64_t offset)
{
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        return -1;
    }
    return static_cast<off_t>(offset);
}
} // namespace

ThrowingFileHandle::ThrowingFileHandle(int fd, std::filesystem::path path)
    : fd_(fd)
    , path_(std::move(path))
{
}

ThrowingFileHandle ThrowingFileHandle::open(const std::filesystem::path& path, int flags)
{
    int fd = -1;
    do {
        // O_CLOEXEC keeps the descriptor from passing to a program started with exec; a signal
        // during the call only repeats it.
        fd = ::open(path.c_str(), flags | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        throw FileHandleError(errno, "open", path);
    }
    return ThrowingFileHandle(fd, path);
}

ThrowingFileHandle ThrowingFileHandle::forReadingFrom(const std::filesystem::path& path)
{
    return open(path, O_RDONLY);
}

ThrowingFileHandle ThrowingFileHandle::forWritingTo(const std::filesystem::path& path)
{
    return open(path, O_WRONLY);
}

ThrowingFileHandle ThrowingFileHandle::forUpdating(const std::filesystem::path& path)
{
    return open(path, O_RDWR);
}

// The source is left with -1, so its destructor closes nothing.
ThrowingFileHandle::ThrowingFileHandle(ThrowingFileHandle&& other) noexcept
    : fd_(std::exchange(other.fd_, -1))
    , path_(std::move(other.path_))
    , useDeprecatedAPI_(other.useDeprecatedAPI_)
{
}

ThrowingFileHandle& ThrowingFileHandle::operator=(ThrowingFileHandle&& other) noexcept
{
    if (this != &other) {
        // The descriptor held so far would leak if it were overwritten unclosed; an error from
        // closing it is dropped.
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
        useDeprecatedAPI_ = other.useDeprecatedAPI_;
    }
    return *this;
}

ThrowingFileHandle::~ThrowingFileHandle()
{
    if (fd_ >= 0) {
        // Errors cannot be reported from a destructor; call close() first to see them.
        ::close(fd_);
    }
}

void ThrowingFileHandle::fail(int errorNumber, const char* operation) const
{
    throw FileHandleError(errorNumber, operation, path_);
}

int ThrowingFileHandle::openDescriptor(const char* operation) const
{
    if (fd_ < 0) {
        fail(EBADF, operation);
    }
    return fd_;
}

std::vector<std::uint8_t> ThrowingFileHandle::readToEnd()
{
    return read(std::numeric_limits<std::size_t>::max());
}

std::vector<std::uint8_t> ThrowingFileHandle::read(std::size_t upToCount)
{
    const int fd = openDescriptor("read");
    std::vector<std::uint8_t> data;
    std::size_t filled = 0;
    while (filled < upToCount) {
        if (filled == data.size()) {
            // For a large count the buffer grows to 1, 2, then 4 MiB and so on, never past the
            // count; a count of 10 allocates 10 bytes at once.
            const std::size_t step = std::min(upToCount - filled, std::max(readChunk, data.size()));
            data.resize(filled + step);
        }
        const ssize_t got = ::read(fd, data.data() + filled, data.size() - filled);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail(errno, "read");
        }
        // Zero means end of file, so a result shorter than the count, even an empty one, is no
        // error.
        if (got == 0) {
            break;
        }
        filled += static_cast<std::size_t>(got);
    }
    data.resize(filled);
    data.shrink_to_fit();
    return data;
}

// The kernel may take only part of the data, so the loop goes on from there; after a failure the
// bytes already written stay in the file.
void ThrowingFileHandle::write(std::span<const std::uint8_t> data)
{
    const int fd = openDescriptor("write");
    std::size_t written = 0;
    while (written < data.size()) {
        const ssize_t put = ::write(fd, data.data() + written, data.size() - written);
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail(errno, "write");
        }
        written += static_cast<std::size_t>(put);
    }
}

std::uint64_t ThrowingFileHandle::offset()
{
    const off_t at = ::lseek(openDescriptor("offset"), 0, SEEK_CUR);
    if (at < 0) {
        fail(errno, "offset");
    }
    return static_cast<std::uint64_t>(at);
}

std::uint64_t ThrowingFileHandle::seekToEnd()
{
    const off_t at = ::lseek(openDescriptor("seekToEnd"), 0, SEEK_END);
    if (at < 0) {
        fail(errno, "seekToEnd");
    }
    return static_cast<std::uint64_t>(at);
}

void ThrowingFileHandle::seek(std::uint64_t toOffset)
{
    const int fd = openDescriptor("seek");
    const off_t target = checkedOffset(toOffset);
    if (target < 0) {
        fail(EINVAL, "seek");
    }
    if (::lseek(fd, target, SEEK_SET) < 0) {
        fail(errno, "seek");
    }
}

void ThrowingFileHandle::truncate(std::uint64_t atOffset)
{
    const int fd = openDescriptor("truncate");
    const off_t target = checkedOffset(atOffset);
    if (target < 0) {
        fail(EINVAL, "truncate");
    }
    int result = 0;
    do {
        // A target past the end makes the file longer, filled with zeros.
        result = ::ftruncate(fd, target);
    } while (result < 0 && errno == EINTR);
    if (result < 0) {
        fail(errno, "truncate");
    }
    // Moves the position to the cut: after truncating at 40 from position 100, the next write
    // lands at 40 rather than leaving a gap of zeros.
    if (::lseek(fd, target, SEEK_SET) < 0) {
        fail(errno, "truncate");
    }
}

void ThrowingFileHandle::synchronize()
{
    const int fd = openDescriptor("synchronize");
    int result = 0;
    do {
        result = ::fsync(fd);
    } while (result < 0 && errno == EINTR);
    if (result < 0) {
        fail(errno, "synchronize");
    }
}

// A second call finds -1 and returns without an error.
void ThrowingFileHandle::close()
{
    if (fd_ < 0) {
        return;
    }
    // The descriptor is released even when close() reports an error (EINTR
    // included on Linux), so it is never closed twice.
    const int fd = std::exchange(fd_, -1);
    // EINTR is not reported, since the descriptor is already given up and there is nothing to
    // retry.
    if (::close(fd) < 0 && errno != EINTR) {
        fail(errno, "close");
    }
}

} // namespace korvana::common
