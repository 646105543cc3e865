#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace korvana::platform::detail {

/// The one thread of a process that waits for its message-port sockets to
/// become readable (epoll, one-shot). A socket is watched for one readiness
/// at a time: after `onReadable` its owner calls `rearm` when it wants the
/// next one. The reactor holds its clients weakly; a client gone by the time
/// its socket is ready is skipped. The thread lives as long as the process.
class PortReactor {
public:
    class Client {
    public:
        virtual ~Client();
        /// Runs on the reactor's thread.
        virtual void onReadable() = 0;

    protected:
        Client() = default;
        Client(const Client&) = default;
        Client& operator=(const Client&) = default;
    };

    static PortReactor& shared();

    /// Watches `fd` for input (or its end) for `client`; returns the token of
    /// the watch, 0 when the socket cannot be watched.
    std::uint64_t add(int fd, std::weak_ptr<Client> client);
    /// Watches `fd` for the next readiness. Call only while `fd` is open.
    void rearm(int fd, std::uint64_t token);
    /// Ends the watch; call before closing `fd`.
    void remove(int fd, std::uint64_t token);

private:
    PortReactor();
    void run();

    int epollFd_ = -1;
    std::mutex mutex_;
    std::uint64_t nextToken_ = 1;
    std::unordered_map<std::uint64_t, std::weak_ptr<Client>> clients_;
};

} // namespace korvana::platform::detail
