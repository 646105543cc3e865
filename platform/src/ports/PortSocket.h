#pragma once

#include <KorvanaPlatform/MessagePort.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korvana::platform::detail {

/// An open file descriptor, closed with the object.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    int release() noexcept;
    void reset() noexcept;

private:
    int fd_ = -1;
};

/// A problem with a port name; none when it can name a socket.
std::optional<std::string> portNameProblem(const std::string& name);

/// Opens the port folder (`create`: making it, 0700, when missing) and checks
/// that it is a real folder of this user that nobody else may enter.
std::expected<UniqueFd, std::string> openPortFolder(const std::optional<std::filesystem::path>& folder, bool create);

/// The socket address of `name` inside the open folder `folderFd`; its path
/// goes through the folder's descriptor, so the checked folder is the one used.
std::string socketPath(int folderFd, const std::string& name);

/// Whether the other end of a connected socket runs as this user.
bool peerIsThisUser(int fd);

/// A new non-blocking seqpacket socket, closed on exec.
UniqueFd makeSocket();

/// Connects `fd` to `path` (non-blocking: a port that accepts no more fails).
/// The errno on failure, 0 on success.
int connectTo(int fd, const std::string& path);
/// Binds `fd` to `path`; the errno on failure, 0 on success.
int bindTo(int fd, const std::string& path);

/// One message on the wire: a fixed header (magic, message identifier, flags,
/// sequence number) and up to `maximumMessageSize` bytes of data.
struct PortFrame {
    static constexpr std::uint32_t wantsReply = 1U;
    static constexpr std::uint32_t isReply = 2U;
    static constexpr std::uint32_t noData = 4U;
    static constexpr std::uint32_t knownFlags = wantsReply | isReply | noData;
    static constexpr std::size_t headerSize = 16;

    std::int32_t messageID = 0;
    std::uint32_t flags = 0;
    std::uint32_t sequence = 0;
    MessagePortData data;
};

std::vector<std::uint8_t> encodeFrame(std::int32_t messageID, std::uint32_t flags, std::uint32_t sequence,
                                      std::span<const std::uint8_t> data);

enum class ReadOutcome { frame, wouldBlock, closed, malformed };

/// Reads one message without waiting; `malformed` for a short, oversized or
/// unknown one.
ReadOutcome readFrame(int fd, PortFrame& frame);

} // namespace korvana::platform::detail
