/*
 * Serves a named message port through a Unix socket file in the port folder. The core binds and
 * watches the listening socket and accepts connections of the same user; a connection reads frames
 * on the reactor's thread, queues them, and has them handled one by one on the port's dispatch
 * queue, sending a wanted reply before it takes the next. The core owns its connections, which
 * refer back to it weakly. It calls them after giving up its own lock, since a closing connection
 * calls back into the core.
 */
#include <KorvanaPlatform/MessagePort.h>

#include <KorvanaPlatform/LogChannel.h>
#include <KorvanaPlatform/Logger.h>

#include "ports/PortReactor.h"
#include "ports/PortSocket.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvana::platform {
namespace detail {

namespace {

/// Serialises the taking of names in one port folder between processes, so
/// that two processes never both clear the same stale socket.
constexpr const char* folderLockName = ".korvana-ports.lock";

LogChannel& portLog()
{
    static const std::shared_ptr<LogChannel> channel = Logger::channel("MessagePort", LogVerbosity::warnings);
    return *channel;
}

} // namespace

class ServerConnection;

// The listening side of a port. It must be held by a shared_ptr before `listen` runs, because the
// reactor is given a weak reference to it.
class LocalPortCore final : public PortReactor::Client, public std::enable_shared_from_this<LocalPortCore> {
public:
    LocalPortCore(std::string name, LocalMessagePort::Handler handler, std::shared_ptr<DispatchQueue> queue)
        : name_(std::move(name))
        , handler_(std::move(handler))
        , queue_(std::move(queue))
    {
    }
    ~LocalPortCore() override { invalidate(); }

    std::optional<std::string> listen(const std::optional<std::filesystem::path>& folder);
    void onReadable() override;
    void invalidate();
    bool isValid() const
    {
        std::lock_guard lock(mutex_);
        return valid_;
    }
    void forget(const ServerConnection* connection);

    // These three never change after construction, so connections read them without the lock.
    const std::string name_;
    const LocalMessagePort::Handler handler_;
    const std::shared_ptr<DispatchQueue> queue_;

private:
    mutable std::mutex mutex_;
    // True from the end of a successful `listen` until `invalidate`.
    bool valid_ = false;
    // Kept open so that `invalidate` finds the socket file in the same folder, even if the folder
    // has been renamed.
    UniqueFd folder_;
    UniqueFd listener_;
    std::uint64_t token_ = 0;
    // With `inode_`, identifies the socket file bound here, to tell it from another one that has
    // since taken the name.
    dev_t device_ = 0;
    ino_t inode_ = 0;
    // The owning references: the reactor's are weak, so an idle connection lives through this
    // list.
    std::vector<std::shared_ptr<ServerConnection>> connections_;
};

/// One accepted connection: reads messages as they come (up to a bound, so
/// that a sender is not held up while the handler queue is busy) and hands
/// them to the handler one at a time, in order, replying where a reply is
/// awaited.
class ServerConnection final : public PortReactor::Client, public std::enable_shared_from_this<ServerConnection> {
public:
    /// Messages read ahead of the handler; beyond them the socket is left
    /// unread until the handler catches up.
    static constexpr std::size_t maximumQueuedMessages = 4096;
    // The bounds are tested before a read, so the last message may go past this one: with
    // 8,388,607 bytes queued, one more frame is still read.
    static constexpr std::size_t maximumQueuedBytes = 8 * 1024 * 1024;

    ServerConnection(std::weak_ptr<LocalPortCore> port, UniqueFd fd)
        : port_(std::move(port))
        , fd_(std::move(fd))
    {
    }

    // Apart from the constructor because `weak_from_this` is empty until a shared_ptr owns the
    // object.
    void start()
    {
        // The socket may become readable before `add` returns; `onReadable` then waits here until
        // the token is stored.
        std::lock_guard lock(mutex_);
        token_ = PortReactor::shared().add(fd_.get(), weak_from_this());
        if (token_ == 0) {
            fd_.reset();
        }
    }

    void onReadable() override
    {
        bool startHandling = false;
        {
            std::lock_guard lock(mutex_);
            if (!fd_) {
                return;
            }
            // Reads until the socket is empty or the queue is full, so one wake-up can bring in
            // many messages.
            while (!queueFull()) {
                PortFrame frame;
                const auto outcome = readFrame(fd_.get(), frame);
                if (outcome == ReadOutcome::wouldBlock) {
                    break;
                }
                // Messages to a port are plain or want a reply; the two flags tested here belong
                // to replies, so a frame with either is treated as bad.
                if (outcome == ReadOutcome::frame && (frame.flags & (PortFrame::isReply | PortFrame::noData)) == 0) {
                    queuedBytes_ += frame.data.size();
                    queued_.push_back(std::move(frame));
                    continue;
                }
                // A connection that has ended is routine and gets no warning.
                if (outcome != ReadOutcome::closed) {
                    portLog().warning(fmt::format(
                        "Dropped a connection of message port \"{}\" that sent a bad message.", portName()));
                }
                closeLocked();
                return;
            }
            // The watch is one-shot, so leaving it unarmed is what pauses reading. The kernel's
            // buffer then fills and holds the sender back, until `handleNext` has made room and
            // arms the watch.
            paused_ = queueFull();
            if (!paused_) {
                PortReactor::shared().rearm(fd_.get(), token_);
            }
            // At most one block per connection is under way, which keeps messages in order even on
            // a queue that runs blocks in parallel.
            if (!queued_.empty() && !handling_) {
                handling_ = true;
                startHandling = true;
            }
        }
        // Outside the lock, because `scheduleNext` may call `close`, which locks again.
        if (startHandling) {
            scheduleNext();
        }
    }

    void close()
    {
        std::shared_ptr<LocalPortCore> port;
        {
            std::lock_guard lock(mutex_);
            // A repeated call finds no socket and returns.
            if (!fd_) {
                return;
            }
            closeLocked();
            port = port_.lock();
        }
        // Called with this connection's lock free: `forget` takes the port's lock and drops the
        // list's reference to this connection.
        if (port) {
            port->forget(this);
        }
    }

private:
    // Call with the lock held. Either bound is enough: many tiny messages reach the first, a few
    // large ones the second.
    bool queueFull() const
    {
        return queued_.size() >= maximumQueuedMessages || queuedBytes_ >= maximumQueuedBytes;
    }

    std::string portName() const
    {
        const auto port = port_.lock();
        return port ? port->name_ : std::string();
    }

    // Call with the lock held. The watch ends before the descriptor is closed, because its number
    // may be given to another file at once.
    void closeLocked()
    {
        if (fd_) {
            PortReactor::shared().remove(fd_.get(), token_);
            fd_.reset();
        }
        queued_.clear();
        queuedBytes_ = 0;
    }

    void scheduleNext()
    {
        const auto port = port_.lock();
        if (!port) {
            close();
            return;
        }
        // The block holds a strong reference, so the connection outlives its removal from the
        // port's list until the block has run.
        port->queue_->async([self = shared_from_this()] { self->handleNext(); });
    }

    // Handles one message per block and then queues the next block, so other work on the queue
    // gets its turn in between.
    void handleNext()
    {
        PortFrame frame;
        {
            std::lock_guard lock(mutex_);
            if (!fd_ || queued_.empty()) {
                handling_ = false;
                return;
            }
            frame = std::move(queued_.front());
            queued_.pop_front();
            // The size is read from `frame`, which holds the data now that it has been moved out
            // of the queue.
            queuedBytes_ -= frame.data.size();
        }
        const auto port = port_.lock();
        // Messages still queued when the port is invalidated are dropped without reaching the
        // handler.
        if (!port || !port->isValid()) {
            close();
            return;
        }
        // Runs without the lock, so the reactor can go on reading ahead and the handler may
        // invalidate the port.
        std::optional<MessagePortData> reply = port->handler_(frame.messageID, frame.data);
        bool more = false;
        {
            std::lock_guard lock(mutex_);
            // The connection may have been closed while the handler ran; the reply then has
            // nowhere to go.
            if (!fd_) {
                return;
            }
            // Without the flag, what the handler returned is discarded.
            if ((frame.flags & PortFrame::wantsReply) != 0 && !sendReply(frame, std::move(reply))) {
                // The requester reads its replies while it waits; one that
                // does not is not served any more.
                closeLocked();
                return;
            }
            // A queue stopped at 4096 messages is at 4095 after this one, so reading resumes.
            // Arming the watch again also reports input that arrived during the pause.
            if (paused_ && !queueFull()) {
                paused_ = false;
                PortReactor::shared().rearm(fd_.get(), token_);
            }
            more = !queued_.empty();
            // Set under the same lock as the look at the queue, so `onReadable` either sees a
            // block under way or starts a new one, and no message is left waiting.
            handling_ = more;
        }
        if (more) {
            scheduleNext();
        }
    }

    // Call with the lock held. A missing reply is sent with the `noData` flag and an empty one
    // without it, so the requester can tell them apart.
    bool sendReply(const PortFrame& request, std::optional<MessagePortData> reply)
    {
        // A reply over the size limit goes out as no data, so that the requester still gets an
        // answer.
        if (reply && reply->size() > MessagePortLimits::maximumMessageSize) {
            reply.reset();
        }
        const auto bytes =
            encodeFrame(request.messageID, PortFrame::isReply | (reply ? 0U : PortFrame::noData), request.sequence,
                        reply ? std::span<const std::uint8_t>(*reply) : std::span<const std::uint8_t>());
        ssize_t sent = 0;
        do {
            // Must not block, since the lock is held; a full socket buffer counts as failure.
            // MSG_NOSIGNAL turns a vanished peer into an error instead of a SIGPIPE. A packet
            // socket sends a message whole or not at all, so there is no remainder to send.
            sent = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        } while (sent < 0 && errno == EINTR);
        return sent >= 0;
    }

    // Weak, since the port owns its connections and a strong reference would make a cycle.
    const std::weak_ptr<LocalPortCore> port_;
    std::mutex mutex_;
    UniqueFd fd_;
    std::uint64_t token_ = 0;
    std::deque<PortFrame> queued_;
    std::size_t queuedBytes_ = 0;
    /// A block of the handler queue is on its way for this connection.
    bool handling_ = false;
    /// The queue is full: the socket is not watched until it drains.
    bool paused_ = false;
};

// Returns nothing on success, otherwise the text of the problem. The members are filled in at the
// very end, so after an early return the port is still not valid and the local descriptors close
// themselves.
std::optional<std::string> LocalPortCore::listen(const std::optional<std::filesystem::path>& folder)
{
    if (auto problem = portNameProblem(name_)) {
        return problem;
    }
    auto folderFd = openPortFolder(folder, true);
    if (!folderFd) {
        return folderFd.error();
    }
    UniqueFd lockFd(::openat(folderFd->get(), folderLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lockFd) {
        return fmt::format("cannot open the port folder's lock: {}", std::strerror(errno));
    }
    while (::flock(lockFd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            return fmt::format("cannot lock the port folder: {}", std::strerror(errno));
        }
    }
    // The lock goes with `lockFd`.

    UniqueFd socket = makeSocket();
    if (!socket) {
        return fmt::format("cannot make a socket: {}", std::strerror(errno));
    }
    const std::string path = socketPath(folderFd->get(), name_);
    int error = bindTo(socket.get(), path);
    // The name is taken: by a file that is no socket, by a live port, or by a socket file left
    // behind. The last is cleared away and the bind tried again.
    if (error == EADDRINUSE) {
        struct stat existing {};
        if (::fstatat(folderFd->get(), name_.c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISSOCK(existing.st_mode)) {
            return fmt::format("a file that is no port is named \"{}\"", name_);
        }
        UniqueFd probe = makeSocket();
        const int probed = probe ? connectTo(probe.get(), path) : errno;
        // A refused connection shows that no one listens on the socket. Success and other errors,
        // such as a full backlog, count as in use, so that a live port is not removed.
        if (probed != ECONNREFUSED) {
            return fmt::format("the port \"{}\" is in use", name_);
        }
        // Nobody listens: a socket left behind by a port that is gone.
        if (::unlinkat(folderFd->get(), name_.c_str(), 0) != 0 && errno != ENOENT) {
            return fmt::format("cannot remove the stale port \"{}\": {}", name_, std::strerror(errno));
        }
        error = bindTo(socket.get(), path);
    }
    if (error != 0) {
        return fmt::format("cannot bind the port \"{}\": {}", name_, std::strerror(error));
    }
    // Between bind and listen, a connection is refused just as by a stale socket. The folder lock,
    // still held here, keeps another process from probing in that gap and removing the file.
    if (::listen(socket.get(), SOMAXCONN) != 0) {
        // Saved first, because `unlinkat` may overwrite errno.
        error = errno;
        ::unlinkat(folderFd->get(), name_.c_str(), 0);
        return fmt::format("cannot listen on the port \"{}\": {}", name_, std::strerror(error));
    }
    struct stat bound {};
    // Looked up by name, since `fstat` on the descriptor would describe the socket itself and not
    // its file.
    if (::fstatat(folderFd->get(), name_.c_str(), &bound, AT_SYMLINK_NOFOLLOW) != 0) {
        return fmt::format("the port \"{}\" vanished", name_);
    }

    // Held across `add`: a client may connect at once, and `onReadable` must wait for `valid_`.
    // Otherwise it would return without arming the one-shot watch, and the port would hear no
    // more.
    std::lock_guard lock(mutex_);
    token_ = PortReactor::shared().add(socket.get(), weak_from_this());
    if (token_ == 0) {
        ::unlinkat(folderFd->get(), name_.c_str(), 0);
        return std::string("cannot watch the socket");
    }
    device_ = bound.st_dev;
    inode_ = bound.st_ino;
    folder_ = std::move(*folderFd);
    listener_ = std::move(socket);
    valid_ = true;
    return std::nullopt;
}

void LocalPortCore::onReadable()
{
    std::vector<std::shared_ptr<ServerConnection>> accepted;
    {
        std::lock_guard lock(mutex_);
        if (!valid_) {
            return;
        }
        while (true) {
            UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
            if (!fd) {
                // An interrupted call, or a client that gave up while waiting, says nothing about
                // the next one in line.
                if (errno == EINTR || errno == ECONNABORTED) {
                    continue;
                }
                break;
            }
            if (!peerIsThisUser(fd.get())) {
                portLog().warning(
                    fmt::format("Refused a connection of another user to message port \"{}\".", name_));
                continue;
            }
            // The connection is put in the list here but watched later, once the port's lock is
            // free.
            auto connection = std::make_shared<ServerConnection>(weak_from_this(), std::move(fd));
            connections_.push_back(connection);
            accepted.push_back(std::move(connection));
        }
        // Under the lock, so that `invalidate` cannot close the listener in between.
        PortReactor::shared().rearm(listener_.get(), token_);
    }
    for (const auto& connection : accepted) {
        connection->start();
    }
}

void LocalPortCore::forget(const ServerConnection* connection)
{
    std::lock_guard lock(mutex_);
    // Finds nothing when `invalidate` has already taken the list, which does no harm.
    std::erase_if(connections_, [connection](const auto& member) { return member.get() == connection; });
}

// May be called repeatedly, and on a port that never listened. It does not wait for a handler call
// that is already running.
void LocalPortCore::invalidate()
{
    std::vector<std::shared_ptr<ServerConnection>> connections;
    {
        std::lock_guard lock(mutex_);
        if (!valid_) {
            return;
        }
        valid_ = false;
        PortReactor::shared().remove(listener_.get(), token_);
        listener_.reset();
        // Remove the socket file only while it is still ours.
        struct stat current {};
        if (::fstatat(folder_.get(), name_.c_str(), &current, AT_SYMLINK_NOFOLLOW) == 0 &&
            current.st_dev == device_ && current.st_ino == inode_) {
            ::unlinkat(folder_.get(), name_.c_str(), 0);
        }
        folder_.reset();
        // Taken out so that the connections are closed after the lock is released: `close` calls
        // `forget`, which needs it.
        connections.swap(connections_);
    }
    for (const auto& connection : connections) {
        connection->close();
    }
}

} // namespace detail

std::expected<std::shared_ptr<LocalMessagePort>, std::string> LocalMessagePort::create(const std::string& name,
                                                                                       Handler handler)
{
    return create(name, std::move(handler), Options{});
}

std::expected<std::shared_ptr<LocalMessagePort>, std::string> LocalMessagePort::create(const std::string& name,
                                                                                       Handler handler,
                                                                                       Options options)
{
    if (!handler) {
        return std::unexpected(std::string("a handler is required"));
    }
    auto queue = options.handlerQueue ? std::move(options.handlerQueue) : DispatchQueue::main();
    auto core = std::make_shared<detail::LocalPortCore>(name, std::move(handler), std::move(queue));
    // On failure the core goes away without ever having been valid, so its destructor leaves the
    // file of another port alone.
    if (auto problem = core->listen(options.folder)) {
        return std::unexpected(std::move(*problem));
    }
    return std::make_shared<LocalMessagePort>(std::move(core));
}

LocalMessagePort::LocalMessagePort(std::shared_ptr<detail::LocalPortCore> core) : core_(std::move(core)) {}

LocalMessagePort::~LocalMessagePort()
{
    // Needed explicitly: a handler call in progress may hold the core, which then outlives this
    // object.
    core_->invalidate();
}

const std::string& LocalMessagePort::name() const
{
    return core_->name_;
}

bool LocalMessagePort::isValid() const
{
    return core_->isValid();
}

void LocalMessagePort::invalidate()
{
    core_->invalidate();
}

} // namespace korvana::platform
