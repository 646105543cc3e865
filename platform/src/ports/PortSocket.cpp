/*
 * The layer beneath the message ports: it opens the port folder, makes and connects Unix sockets,
 * and turns messages into packets and back. Folders are opened step by step through descriptors
 * and checked after opening, so the folder examined is the one used. A packet holds one frame,
 * which is a header of four 32-bit words (magic, message ID, flags, sequence) followed by the
 * data. Failures come back as text, errno values or outcomes, not as exceptions of this code's
 * own.
 */
#include "ports/PortSocket.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace korvana::platform {

namespace {

constexpr std::uint32_t frameMagic = 0x4B56504DU; // "KVPM"

/// The folder that holds the port folder.
std::filesystem::path runtimeFolder()
{
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
        return runtime;
    }
    // Used when the variable is unset or not an absolute path; user 1000 gets
    // /tmp/korvana-runtime-1000.
    return fmt::format("/tmp/korvana-runtime-{}", ::geteuid());
}

/// A folder of this user that only this user may use (no symbolic link).
std::optional<std::string> privateFolderProblem(int fd)
{
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        return fmt::format("cannot examine it: {}", std::strerror(errno));
    }
    if (!S_ISDIR(status.st_mode)) {
        return std::string("it is no folder");
    }
    if (status.st_uid != ::geteuid()) {
        return std::string("it belongs to another user");
    }
    // No permission bit for group or others may be set: 0700 passes, while 0750 leaves 050 and is
    // refused.
    if ((status.st_mode & 077) != 0) {
        return std::string("other users may use it");
    }
    return std::nullopt;
}

/// Opens `name` in `parent` (making it when asked) and checks it.
std::expected<detail::UniqueFd, std::string> openPrivateFolder(int parent, const std::string& name,
                                                               const std::string& shown, bool create)
{
    // A folder that exists already is fine, whoever made it; the checks after opening decide
    // whether it is used.
    if (create && ::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(fmt::format("cannot make the folder {}: {}", shown, std::strerror(errno)));
    }
    detail::UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        return std::unexpected(fmt::format("cannot open the folder {}: {}", shown,
                                           errno == ELOOP ? "it is a symbolic link" : std::strerror(errno)));
    }
    if (auto problem = privateFolderProblem(fd.get())) {
        return std::unexpected(fmt::format("refused the folder {}: {}", shown, *problem));
    }
    return fd;
}

} // namespace

std::filesystem::path messagePortFolder()
{
    return runtimeFolder() / "korvana";
}

namespace detail {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept
{
    // Without this test, moving an object onto itself would close its descriptor.
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

UniqueFd::~UniqueFd()
{
    reset();
}

// The caller takes over closing the descriptor.
int UniqueFd::release() noexcept
{
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void UniqueFd::reset() noexcept
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

// The name becomes one file name inside the port folder, so "a/b" is refused, and so is a zero
// byte, which would cut the name short in system calls.
std::optional<std::string> portNameProblem(const std::string& name)
{
    if (name.empty()) {
        return std::string("the port name is empty");
    }
    if (name.size() > MessagePortLimits::maximumNameLength) {
        return fmt::format("the port name is longer than {} bytes", MessagePortLimits::maximumNameLength);
    }
    if (name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
        return std::string("the port name cannot name a file");
    }
    return std::nullopt;
}

// With `create`, makes the port folder and, under /tmp, the runtime folder above it; another
// missing parent is an error.
std::expected<UniqueFd, std::string> openPortFolder(const std::optional<std::filesystem::path>& folder, bool create)
{
    const std::filesystem::path path = folder ? *folder : messagePortFolder();
    // A path with a slash at its end, such as /run/ports/, has no file name and is refused too.
    if (!path.is_absolute() || !path.has_filename()) {
        return std::unexpected(fmt::format("the port folder {} is no absolute folder path", path.string()));
    }
    const auto parentPath = path.parent_path();
    if (!folder && parentPath.string().starts_with("/tmp/korvana-runtime-")) {
        // Our own stand-in for the runtime folder: private like the real one.
        UniqueFd tmp(::open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!tmp) {
            return std::unexpected(std::string("cannot open /tmp"));
        }
        // Other users can make entries in /tmp, so this folder has to pass the same ownership and
        // permission checks as the port folder.
        auto runtime = openPrivateFolder(tmp.get(), parentPath.filename().string(), parentPath.string(), create);
        if (!runtime) {
            return std::unexpected(runtime.error());
        }
        return openPrivateFolder(runtime->get(), path.filename().string(), path.string(), create);
    }
    UniqueFd parent(::open(parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent) {
        return std::unexpected(fmt::format("cannot open the folder {}: {}", parentPath.string(), std::strerror(errno)));
    }
    return openPrivateFolder(parent.get(), path.filename().string(), path.string(), create);
}

// Going through the descriptor keeps the path short however deep the folder lies: descriptor 7 and
// the name chat give /proc/self/fd/7/chat, 20 characters. The path works only in this process and
// while `folderFd` is open.
std::string socketPath(int folderFd, const std::string& name)
{
    return fmt::format("/proc/self/fd/{}/{}", folderFd, name);
}

// The kernel supplies the peer's user, not the peer itself. A failed query counts as another user.
bool peerIsThisUser(int fd)
{
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof(credentials)) {
        return false;
    }
    return credentials.uid == ::geteuid();
}

// Packet sockets keep message boundaries and order, so a read gives one whole frame. On failure
// the result is empty and errno tells why.
UniqueFd makeSocket()
{
    return UniqueFd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
}

namespace {

std::optional<sockaddr_un> socketAddress(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs room for its closing zero: with the 108 bytes Linux has here, 107 characters
    // fit.
    if (path.size() >= sizeof(address.sun_path)) {
        return std::nullopt;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

} // namespace

// Returns 0 or an errno value, and tries again when a signal interrupts the call.
int connectTo(int fd, const std::string& path)
{
    const auto address = socketAddress(path);
    if (!address) {
        return ENAMETOOLONG;
    }
    while (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0) {
        if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

int bindTo(int fd, const std::string& path)
{
    const auto address = socketAddress(path);
    if (!address) {
        return ENAMETOOLONG;
    }
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) == 0 ? 0 : errno;
}

// The words are in the machine's own byte order, since both ends run on the same machine. The size
// of `data` is not checked here; `sendReply` does so before calling.
std::vector<std::uint8_t> encodeFrame(std::int32_t messageID, std::uint32_t flags, std::uint32_t sequence,
                                      std::span<const std::uint8_t> data)
{
    std::vector<std::uint8_t> bytes(PortFrame::headerSize + data.size());
    const std::uint32_t header[] = {frameMagic, static_cast<std::uint32_t>(messageID), flags, sequence};
    static_assert(sizeof(header) == PortFrame::headerSize);
    std::memcpy(bytes.data(), header, sizeof(header));
    // An empty span may have a null pointer, which must not be passed to memcpy.
    if (!data.empty()) {
        std::memcpy(bytes.data() + PortFrame::headerSize, data.data(), data.size());
    }
    return bytes;
}

// Takes one packet from the socket without waiting. `frame` is written only when the outcome is a
// frame.
ReadOutcome readFrame(int fd, PortFrame& frame)
{
    // One byte more than the largest frame: a longer one is cut and flagged.
    thread_local std::vector<std::uint8_t> buffer(PortFrame::headerSize + MessagePortLimits::maximumMessageSize + 1);
    iovec vector{buffer.data(), buffer.size()};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    ssize_t count = 0;
    do {
        // No room is given for control data, so a packet that carries descriptors comes back
        // marked MSG_CTRUNC and is rejected below.
        count = ::recvmsg(fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    } while (count < 0 && errno == EINTR);
    if (count < 0) {
        return errno == EAGAIN || errno == EWOULDBLOCK ? ReadOutcome::wouldBlock : ReadOutcome::closed;
    }
    if (count == 0) {
        return ReadOutcome::closed;
    }
    const auto size = static_cast<std::size_t>(count);
    // A packet of just the 16 header bytes is a valid message without data; one of 15 bytes is
    // malformed.
    if ((message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 || size < PortFrame::headerSize ||
        size > PortFrame::headerSize + MessagePortLimits::maximumMessageSize) {
        return ReadOutcome::malformed;
    }
    std::uint32_t header[4];
    std::memcpy(header, buffer.data(), sizeof(header));
    // Unknown flags are refused rather than ignored.
    if (header[0] != frameMagic || (header[2] & ~PortFrame::knownFlags) != 0) {
        return ReadOutcome::malformed;
    }
    frame.messageID = static_cast<std::int32_t>(header[1]);
    frame.flags = header[2];
    frame.sequence = header[3];
    // Copied out because the buffer is used again by this thread's next read. A packet of 20 bytes
    // leaves 4 bytes of data.
    frame.data.assign(buffer.begin() + static_cast<std::ptrdiff_t>(PortFrame::headerSize),
                      buffer.begin() + static_cast<std::ptrdiff_t>(size));
    return ReadOutcome::frame;
}

} // namespace detail
} // namespace korvana::platform
