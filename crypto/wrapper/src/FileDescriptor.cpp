/*
 * Owns one open descriptor and does positioned I/O on it. Failed opens, size queries, reads,
 * writes and flushes come back as errors built from errno and the stored path. Reads and writes
 * name their own offset through pread and pwrite, so they neither use nor move the file position
 * and need no order among themselves.
 */
#include "FileDescriptor.h"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvana::crypto {

CryptoResult<FileDescriptor> FileDescriptor::open(const std::filesystem::path& path, int flags, unsigned mode)
{
    // The mode matters only when the flags create a file.
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) {
        return std::unexpected(fileSystemError(errno, path, "cannot open the file"));
    }
    return FileDescriptor(fd, path);
}

FileDescriptor::FileDescriptor(int fd, std::filesystem::path path)
    : fd_(fd)
    , path_(std::move(path))
{
}

// A descriptor of -1 means nothing is owned, so the moved-from object's destructor closes nothing.
FileDescriptor::FileDescriptor(FileDescriptor&& other) noexcept
    : fd_(std::exchange(other.fd_, -1))
    , path_(std::move(other.path_))
{
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept
{
    // Without this check a self-move would close the descriptor it is about to keep.
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

FileDescriptor::~FileDescriptor()
{
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

CryptoResult<std::uint64_t> FileDescriptor::size() const
{
    struct stat status {};
    if (::fstat(fd_, &status) != 0) {
        return std::unexpected(fileSystemError(errno, path_, "cannot read the file's size"));
    }
    return static_cast<std::uint64_t>(status.st_size);
}

CryptoResult<std::vector<std::uint8_t>> FileDescriptor::readAt(std::uint64_t offset, std::uint64_t length) const
{
    // Length 0 skips the loop and gives an empty vector, which the encryptor relies on for an
    // absent head or tail block.
    std::vector<std::uint8_t> data(length);
    std::uint64_t done = 0;
    while (done < length) {
        // A read may be short: if 10 bytes are wanted and 6 arrive, the next round asks for 4 at
        // offset + 6.
        const auto got = ::pread(fd_, data.data() + done, length - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return std::unexpected(fileSystemError(errno, path_, "cannot read the file"));
        }
        // End of file does not set errno, so the error code is given explicitly.
        if (got == 0) {
            return std::unexpected(fileSystemError(EIO, path_, "the file ended early"));
        }
        done += static_cast<std::uint64_t>(got);
    }
    return data;
}

CryptoResult<void> FileDescriptor::writeAt(std::uint64_t offset, std::span<const std::uint8_t> data) const
{
    std::uint64_t done = 0;
    while (done < data.size()) {
        // A partial write continues behind the bytes already written; an interrupted one leaves
        // `done` unchanged and is repeated.
        const auto put = ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put < 0) {
            return std::unexpected(fileSystemError(errno, path_, "cannot write the file"));
        }
        done += static_cast<std::uint64_t>(put);
    }
    return {};
}

CryptoResult<void> FileDescriptor::sync() const
{
    if (::fsync(fd_) != 0) {
        return std::unexpected(fileSystemError(errno, path_, "cannot flush the file"));
    }
    return {};
}

} // namespace korvana::crypto
