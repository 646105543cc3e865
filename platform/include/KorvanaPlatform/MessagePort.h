#pragma once

#include <KorvanaPlatform/DispatchQueue.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korvana::platform {

namespace detail {
class LocalPortCore;
class RemotePortCore;
} // namespace detail

/// Named message ports between processes of the same user: a local port
/// serves requests under a name, a remote port is a held connection to the
/// local port of that name, in this process or another.
///
/// A port is a `SOCK_SEQPACKET` socket named like the port in the private
/// folder `messagePortFolder()`. That folder must be a real folder (not a
/// symbolic link) of this user that nobody else may enter; one that is not is
/// refused, never repaired. Both ends check with `SO_PEERCRED` that the other
/// end runs as this user (after accepting, and after connecting) and drop a
/// connection of anybody else.
///
/// Every message is one frame: the message identifier, flags and at most
/// `maximumMessageSize` bytes of data. A malformed or oversized frame ends
/// the connection it came on.
using MessagePortData = std::vector<std::uint8_t>;

/// The status of `RemoteMessagePort::sendRequest`.
enum class MessagePortStatus : std::int32_t {
    success = 0,
    /// The request could not be handed over within the send time-out (the
    /// other end does not read).
    sendTimeout = -1,
    /// No reply came within the receive time-out.
    receiveTimeout = -2,
    /// The port was invalid before the request was sent.
    isInvalid = -3,
    /// The request could not be sent (too large, the connection failed).
    transportError = -4,
    /// The port became invalid while waiting for the reply.
    becameInvalid = -5,
};

/// The status as the integer the protocol reports and logs (0, -1 … -5).
constexpr std::int32_t statusCode(MessagePortStatus status) noexcept
{
    return static_cast<std::int32_t>(status);
}

struct MessagePortLimits {
    /// The most data one message may carry.
    static constexpr std::size_t maximumMessageSize = 64 * 1024;
    /// The longest port name, in bytes.
    static constexpr std::size_t maximumNameLength = 80;
};

/// The folder of the port sockets: "korvana" in `$XDG_RUNTIME_DIR` (or, when
/// that is unset or relative, in "/tmp/korvana-runtime-<uid>", which is made
/// private to this user). It is only computed here, not created or checked.
std::filesystem::path messagePortFolder();

/// A port that serves requests: a listening socket whose messages are handed
/// to the handler on the handler queue (the main queue unless told
/// otherwise), one message at a time per connection. When the handler
/// returns data and the sender waits for a reply, the data is the reply;
/// none is the reply "no data".
///
/// `invalidate()` (or destroying the port) stops listening, removes the
/// socket file and closes every connection, so the remote ports on it become
/// invalid. A message already queued for the handler is then dropped.
class LocalMessagePort {
public:
    using Handler = std::function<std::optional<MessagePortData>(std::int32_t messageID, const MessagePortData& data)>;

    struct Options {
        /// Where the handler runs.
        std::shared_ptr<DispatchQueue> handlerQueue;
        /// The folder of the sockets; none: `messagePortFolder()`.
        std::optional<std::filesystem::path> folder;
    };

    /// Creates the port. Fails with a description when the name is empty,
    /// longer than `maximumNameLength`, "." or "..", or holds "/" or NUL, when
    /// the folder cannot be made or is refused, or when a live port of that
    /// name exists. A socket left behind by a port that is gone (nobody
    /// accepts on it) is removed and the name taken over; any other file of
    /// that name is left alone and the port refused.
    static std::expected<std::shared_ptr<LocalMessagePort>, std::string> create(const std::string& name,
                                                                                Handler handler);
    static std::expected<std::shared_ptr<LocalMessagePort>, std::string> create(const std::string& name,
                                                                                Handler handler, Options options);

    explicit LocalMessagePort(std::shared_ptr<detail::LocalPortCore> core);
    LocalMessagePort(const LocalMessagePort&) = delete;
    LocalMessagePort& operator=(const LocalMessagePort&) = delete;
    ~LocalMessagePort();

    const std::string& name() const;
    bool isValid() const;
    void invalidate();

private:
    std::shared_ptr<detail::LocalPortCore> core_;
};

/// A held connection to the local port of a name. It stays valid until the
/// other end closes (its port was invalidated, its process ended), a send
/// fails, or `invalidate()` is called; the invalidation callback then runs
/// once on its queue. Destroying the object closes the connection without
/// calling it.
///
/// All members may be called from any thread; requests on one port are sent
/// one after the other.
class RemoteMessagePort {
public:
    using Duration = std::chrono::steady_clock::duration;
    using InvalidationCallback = std::function<void()>;

    struct Options {
        /// Where the invalidation callback runs; null: the main queue.
        std::shared_ptr<DispatchQueue> callbackQueue;
        /// The folder of the sockets; none: `messagePortFolder()`.
        std::optional<std::filesystem::path> folder;
    };

    struct Result {
        MessagePortStatus status = MessagePortStatus::success;
        /// The reply when one was awaited and came: none when the handler
        /// returned no data.
        std::optional<MessagePortData> reply;
    };

    /// Connects to the local port `name`. Fails with a description when
    /// there is no such port, its folder is refused, nobody accepts on it or
    /// its owner is another user.
    static std::expected<std::shared_ptr<RemoteMessagePort>, std::string> open(const std::string& name);
    static std::expected<std::shared_ptr<RemoteMessagePort>, std::string> open(const std::string& name,
                                                                               Options options);

    explicit RemoteMessagePort(std::shared_ptr<detail::RemotePortCore> core);
    RemoteMessagePort(const RemoteMessagePort&) = delete;
    RemoteMessagePort& operator=(const RemoteMessagePort&) = delete;
    ~RemoteMessagePort();

    const std::string& name() const;

    /// Whether the connection still stands (a closed other end is noticed
    /// here even before the callback has run).
    bool isValid() const;

    /// Sets the callback run once when the port becomes invalid; set on a
    /// port already invalid, it is scheduled at once (unless it ran before).
    void setInvalidationCallback(InvalidationCallback callback);

    /// Sends `data` with `messageID`. Without `waitForReply` it returns once
    /// the message was handed to the other end's socket; with it, it then
    /// waits for the reply. Blocks the caller for at most the two time-outs.
    Result sendRequest(std::int32_t messageID, std::span<const std::uint8_t> data, Duration sendTimeout,
                       Duration receiveTimeout, bool waitForReply);

    /// Closes the connection; the invalidation callback runs.
    void invalidate();

private:
    std::shared_ptr<detail::RemotePortCore> core_;
};

} // namespace korvana::platform
