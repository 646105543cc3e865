/*
 * Client end of a named message port: it connects to a socket in the port folder, sends requests
 * and hands back the replies matched to them. RemoteMessagePort forwards its calls to a shared
 * RemotePortCore, which the reactor receives as a weak pointer. Incoming frames arrive through
 * onReadable, which stores the awaited reply under mutex_ and wakes the sendRequest call that
 * waits for it. A closed peer, an unexpected frame, a failed send or an explicit call ends in
 * invalidateLocked, and a port never becomes valid again after that.
 */
#include <KorvanaPlatform/MessagePort.h>

#include "ports/PortReactor.h"
#include "ports/PortSocket.h"

#include <fmt/format.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <utility>

#include <poll.h>
#include <sys/socket.h>

namespace korvana::platform {
namespace detail {

// Two mutexes divide the work: requestMutex_ is held for a whole request, mutex_ guards the state
// shared with onReadable. sendRequest takes them in that order and gives up mutex_ whenever it
// waits, or onReadable could not deliver the reply.
class RemotePortCore final : public PortReactor::Client, public std::enable_shared_from_this<RemotePortCore> {
public:
    using Clock = std::chrono::steady_clock;

    RemotePortCore(std::string name, UniqueFd fd, std::shared_ptr<DispatchQueue> callbackQueue)
        : name_(std::move(name))
        , callbackQueue_(std::move(callbackQueue))
        , fd_(std::move(fd))
    {
    }
    ~RemotePortCore() override { close(); }

    // Cannot be part of the constructor, since weak_from_this is empty until a shared_ptr owns the
    // object. The lock is held across add, so an event that arrives at once finds valid_ and
    // token_ already set. A token of 0 means failure and leaves the port invalid.
    bool watch()
    {
        std::lock_guard lock(mutex_);
        token_ = PortReactor::shared().add(fd_.get(), weak_from_this());
        valid_ = token_ != 0;
        return valid_;
    }

    void onReadable() override
    {
        std::lock_guard lock(mutex_);
        if (!valid_) {
            return;
        }
        // Reads until the socket is drained and only then rearms it. The other exits leave it
        // unarmed, because the port is invalid by then.
        while (true) {
            PortFrame frame;
            switch (readFrame(fd_.get(), frame)) {
            case ReadOutcome::wouldBlock:
                PortReactor::shared().rearm(fd_.get(), token_);
                return;
            case ReadOutcome::frame:
                if ((frame.flags & PortFrame::isReply) == 0) {
                    invalidateLocked(); // a local port never sends anything but replies
                    return;
                }
                // If request 7 timed out and request 8 is waiting, a reply numbered 7 fails this
                // test and cannot be taken for the answer to 8.
                if (awaiting_ && frame.sequence == awaitedSequence_) {
                    awaiting_ = false;
                    // A reply flagged noData leaves reply_ unset yet still counts as replied, so
                    // the sender gets success without data instead of a timeout.
                    if ((frame.flags & PortFrame::noData) == 0) {
                        reply_ = std::move(frame.data);
                    }
                    replied_ = true;
                    changed_.notify_all();
                }
                // Otherwise the late reply of a request that timed out: dropped.
                continue;
            case ReadOutcome::closed:
            case ReadOutcome::malformed:
                invalidateLocked();
                return;
            }
        }
    }

    bool isValid()
    {
        std::lock_guard lock(mutex_);
        if (valid_) {
            // A poll with zero timeout notices a peer that has hung up even if onReadable has not
            // run yet. This query can therefore invalidate the port and fire the callback.
            pollfd entry{fd_.get(), POLLRDHUP, 0};
            if (::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0) {
                invalidateLocked();
            }
        }
        return valid_;
    }

    void setInvalidationCallback(RemoteMessagePort::InvalidationCallback callback)
    {
        std::lock_guard lock(mutex_);
        callback_ = std::move(callback);
        // A callback set after the port became invalid is still delivered, unless an earlier one
        // has already fired.
        if (!valid_) {
            fireLocked();
        }
    }

    void invalidate()
    {
        std::lock_guard lock(mutex_);
        invalidateLocked();
    }

    /// Ends the connection without the callback.
    void close()
    {
        std::lock_guard lock(mutex_);
        callback_ = nullptr;
        invalidateLocked();
    }

    RemoteMessagePort::Result sendRequest(std::int32_t messageID, std::span<const std::uint8_t> data,
                                          Clock::duration sendTimeout, Clock::duration receiveTimeout,
                                          bool waitForReply);

    const std::string name_;

private:
    // Needs mutex_ held. The check on valid_ makes repeated calls harmless, so the reactor entry
    // is removed once and the destructor may follow an explicit close.
    void invalidateLocked()
    {
        if (!valid_) {
            return;
        }
        valid_ = false;
        PortReactor::shared().remove(fd_.get(), token_);
        // The descriptor stays open (a sender may be polling it) until the
        // port goes; shutting it down ends that wait.
        ::shutdown(fd_.get(), SHUT_RDWR);
        awaiting_ = false;
        changed_.notify_all();
        fireLocked();
    }

    // Fires at most once per port. The callback goes to a queue because the caller holds mutex_,
    // which a callback using this port would need as well.
    void fireLocked()
    {
        if (fired_ || !callback_) {
            return;
        }
        fired_ = true;
        auto queue = callbackQueue_ ? callbackQueue_ : DispatchQueue::main();
        queue->async(std::exchange(callback_, nullptr));
    }

    const std::shared_ptr<DispatchQueue> callbackQueue_;
    std::mutex requestMutex_; // one request at a time

    std::mutex mutex_;
    std::condition_variable changed_;
    const UniqueFd fd_;
    std::uint64_t token_ = 0;
    bool valid_ = false;
    bool fired_ = false;
    RemoteMessagePort::InvalidationCallback callback_;
    std::uint32_t nextSequence_ = 0;
    bool awaiting_ = false;
    std::uint32_t awaitedSequence_ = 0;
    bool replied_ = false;
    std::optional<MessagePortData> reply_;
};

// Requests run one after another, and both timeouts start only once the earlier request is done.
// With waitForReply false, success means the message was queued on the socket, not that the other
// end read it.
RemoteMessagePort::Result RemotePortCore::sendRequest(std::int32_t messageID, std::span<const std::uint8_t> data,
                                                      Clock::duration sendTimeout, Clock::duration receiveTimeout,
                                                      bool waitForReply)
{
    using Status = MessagePortStatus;
    std::lock_guard request(requestMutex_);
    std::unique_lock lock(mutex_);
    if (!valid_) {
        return {Status::isInvalid, std::nullopt};
    }
    if (data.size() > MessagePortLimits::maximumMessageSize) {
        return {Status::transportError, std::nullopt};
    }
    const std::uint32_t sequence = ++nextSequence_;
    const auto bytes = encodeFrame(messageID, waitForReply ? PortFrame::wantsReply : 0U, sequence, data);
    awaiting_ = waitForReply;
    awaitedSequence_ = sequence;
    replied_ = false;
    reply_.reset();

    const auto sendDeadline = Clock::now() + sendTimeout;
    while (true) {
        const ssize_t sent = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent >= 0) {
            break;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            invalidateLocked();
            return {Status::transportError, std::nullopt};
        }
        // Rounding up keeps 0.3 ms as 1 ms; rounded down to 0 it would report a timeout too early.
        // A sendTimeout of zero still gets the one attempt above.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(sendDeadline - Clock::now());
        if (left.count() <= 0) {
            awaiting_ = false;
            return {Status::sendTimeout, std::nullopt};
        }
        // The other end's queue is full: wait until it reads (or goes).
        lock.unlock();
        pollfd entry{fd_.get(), POLLOUT, 0};
        ::poll(&entry, 1, static_cast<int>(left.count()));
        lock.lock();
        // The port may have been invalidated while the lock was released, so this is checked
        // before sending again.
        if (!valid_) {
            return {Status::becameInvalid, std::nullopt};
        }
    }
    if (!waitForReply) {
        return {Status::success, std::nullopt};
    }
    changed_.wait_for(lock, receiveTimeout, [this] { return replied_ || !valid_; });
    awaiting_ = false;
    // Tested before valid_, so a reply that came in just before the connection closed is still
    // returned.
    if (replied_) {
        return {Status::success, std::exchange(reply_, std::nullopt)};
    }
    return {valid_ ? Status::receiveTimeout : Status::becameInvalid, std::nullopt};
}

} // namespace detail

std::expected<std::shared_ptr<RemoteMessagePort>, std::string> RemoteMessagePort::open(const std::string& name)
{
    return open(name, Options{});
}

std::expected<std::shared_ptr<RemoteMessagePort>, std::string> RemoteMessagePort::open(const std::string& name,
                                                                                       Options options)
{
    if (auto problem = detail::portNameProblem(name)) {
        return std::unexpected(std::move(*problem));
    }
    auto folder = detail::openPortFolder(options.folder, false);
    if (!folder) {
        return std::unexpected(folder.error());
    }
    detail::UniqueFd fd = detail::makeSocket();
    if (!fd) {
        return std::unexpected(fmt::format("cannot make a socket: {}", std::strerror(errno)));
    }
    if (const int error = detail::connectTo(fd.get(), detail::socketPath(folder->get(), name)); error != 0) {
        return std::unexpected(fmt::format("cannot reach the port \"{}\": {}", name, std::strerror(error)));
    }
    // Checked before any message is sent, so no data reaches a process of another user. On each
    // early return from here up, fd closes the socket itself.
    if (!detail::peerIsThisUser(fd.get())) {
        return std::unexpected(fmt::format("the port \"{}\" belongs to another user", name));
    }
    auto core = std::make_shared<detail::RemotePortCore>(name, std::move(fd), std::move(options.callbackQueue));
    if (!core->watch()) {
        return std::unexpected(std::string("cannot watch the socket"));
    }
    return std::make_shared<RemoteMessagePort>(std::move(core));
}

RemoteMessagePort::RemoteMessagePort(std::shared_ptr<detail::RemotePortCore> core) : core_(std::move(core)) {}

RemoteMessagePort::~RemoteMessagePort()
{
    // The reactor may briefly hold the core alive, so the connection is ended here rather than
    // left to the core's destructor. A pending callback is dropped, not fired.
    core_->close();
}

const std::string& RemoteMessagePort::name() const
{
    return core_->name_;
}

bool RemoteMessagePort::isValid() const
{
    return core_->isValid();
}

void RemoteMessagePort::setInvalidationCallback(InvalidationCallback callback)
{
    core_->setInvalidationCallback(std::move(callback));
}

RemoteMessagePort::Result RemoteMessagePort::sendRequest(std::int32_t messageID, std::span<const std::uint8_t> data,
                                                         Duration sendTimeout, Duration receiveTimeout,
                                                         bool waitForReply)
{
    return core_->sendRequest(messageID, data, sendTimeout, receiveTimeout, waitForReply);
}

void RemoteMessagePort::invalidate()
{
    core_->invalidate();
}

} // namespace korvana::platform
