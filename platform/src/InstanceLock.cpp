/*
 * Keeps an exclusive flock on a file for as long as an InstanceLock object owns the open
 * descriptor. acquire() takes the lock without waiting, moves hand the descriptor on, and closing
 * it gives the lock up. isHeld() lets others ask about the lock without keeping it.
 */
#include <KorvanaPlatform/InstanceLock.h>

#include "ports/PortSocket.h"

#include <KorvanaPlatform/MessagePort.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvana::platform {

InstanceLock::InstanceLock(std::filesystem::path file, int descriptor)
    : file_(std::move(file))
    , descriptor_(descriptor)
{
}

// The source is left with -1, so its destructor closes nothing and the lock has one owner.
InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : file_(std::move(other.file_))
    , descriptor_(std::exchange(other.descriptor_, -1))
{
}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept
{
    if (this != &other) {
        // A lock already held here is released before the other one is taken over.
        if (descriptor_ >= 0) {
            ::close(descriptor_);
        }
        file_ = std::move(other.file_);
        descriptor_ = std::exchange(other.descriptor_, -1);
    }
    return *this;
}

InstanceLock::~InstanceLock()
{
    if (descriptor_ >= 0) {
        ::close(descriptor_);
    }
}

std::expected<InstanceLock, int> InstanceLock::acquire(const std::filesystem::path& file)
{
    const int descriptor = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor < 0) {
        return std::unexpected(errno);
    }
    if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        // close() may overwrite errno, so the reason for the refusal is saved first. A lock held
        // elsewhere gives EWOULDBLOCK.
        const int error = errno;
        ::close(descriptor);
        return std::unexpected(error);
    }
    return InstanceLock(file, descriptor);
}

bool InstanceLock::isHeld(const std::filesystem::path& file)
{
    // Without O_CREAT a question never creates the file; one that can't be opened counts as not
    // held.
    const int descriptor = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) {
        return false;
    }
    // A shared lock is refused exactly while someone holds the exclusive one.
    const bool held = ::flock(descriptor, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(descriptor);
    return held;
}

std::optional<std::filesystem::path> InstanceLock::runtimeFolder()
{
    // The message ports' private folder: made when missing, refused when it
    // is a link, someone else's or open to other users.
    if (!detail::openPortFolder(std::nullopt, true)) {
        return std::nullopt;
    }
    return messagePortFolder();
}

std::optional<std::filesystem::path> InstanceLock::finderExtensionLockFile()
{
    auto folder = runtimeFolder();
    if (!folder) {
        return std::nullopt;
    }
    return *folder / "finder-extension.lock";
}

} // namespace korvana::platform
