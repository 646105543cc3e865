/*
 * Keeps hold of a directory so that its present path can be found after a move or rename. make()
 * opens the directory and records its path, file system ID and file number; currentPath() asks the
 * kernel where the open descriptor leads now and checks that answer against the directory held.
 * Copies share the descriptor, which closes with the last of them.
 */
#include <KorvanaFinderExtension/DirectoryIdentifier.h>

#include <KorvanaCommon/UTF8.h>

#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace korvana::finder {

// Sole owner of the number in `fd`; a copy would close it a second time.
struct DirectoryIdentifier::Descriptor {
    explicit Descriptor(int value) : fd(value) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { ::close(fd); }
    int fd;
};

std::optional<DirectoryIdentifier> DirectoryIdentifier::make(const std::string& path)
{
    // open() stops at the first NUL, so a path containing one would open a different directory
    // than the text names.
    if (path.empty() || path.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    auto descriptor = std::make_shared<const Descriptor>(fd);
    struct stat status {};
    struct statfs volume {};
    if (::fstat(fd, &status) != 0 || ::fstatfs(fd, &volume) != 0) {
        return std::nullopt;
    }
    DirectoryIdentifier identifier;
    identifier.originalPath_ = path;
    static_assert(sizeof(volume.f_fsid) == sizeof(identifier.fsid_));
    std::memcpy(identifier.fsid_.data(), &volume.f_fsid, sizeof(identifier.fsid_));
    identifier.fileNumber_ = static_cast<std::int64_t>(status.st_ino);
    identifier.descriptor_ = std::move(descriptor);
    return identifier;
}

std::optional<std::string> DirectoryIdentifier::currentPath() const
{
    if (!descriptor_) {
        return std::nullopt;
    }
    const std::string link = "/proc/self/fd/" + std::to_string(descriptor_->fd);
    // readlink() cuts a long result without reporting it. A result that fills all 4097 bytes may
    // be cut and is refused, so 4096 bytes is the longest accepted.
    std::vector<char> buffer(4097);
    const ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size() || buffer[0] != '/') {
        return std::nullopt;
    }
    std::string path(buffer.data(), static_cast<std::size_t>(length));
    // A deleted directory reads back as "<old path> (deleted)": nothing with
    // our file number lies there. Any text leading elsewhere is refused by
    // the same check, so a folder whose name truly ends so is still found.
    struct stat held {};
    struct stat there {};
    // lstat() does not follow links, so a symbolic link now lying at the path cannot pass for the
    // directory.
    if (::fstat(descriptor_->fd, &held) != 0 || ::lstat(path.c_str(), &there) != 0 || !S_ISDIR(there.st_mode) ||
        there.st_ino != held.st_ino || there.st_dev != held.st_dev ||
        static_cast<std::int64_t>(there.st_ino) != fileNumber_) {
        return std::nullopt;
    }
    if (!common::isWellFormedUTF8(path)) {
        return std::nullopt;
    }
    return path;
}

} // namespace korvana::finder
