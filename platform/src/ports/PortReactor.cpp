/*
 * Runs one detached thread that waits on an epoll set and calls the client behind each ready
 * socket. Events carry a token rather than a pointer; the thread looks the token up under the lock
 * and calls the client without it. Tokens count upwards and are not reused, so an event left over
 * from a removed watch finds no client.
 */
#include "ports/PortReactor.h"

#include "Fatal.h"

#include <array>
#include <cerrno>
#include <thread>
#include <vector>

#include <sys/epoll.h>
#include <unistd.h>

namespace korvana::platform::detail {

namespace {

// One-shot: after an event the socket stays silent until `rearm`, so a client that wants no input
// simply does not call it.
constexpr std::uint32_t watchedEvents = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;

} // namespace

PortReactor::Client::~Client() = default;

PortReactor& PortReactor::shared()
{
    // Never destroyed: the thread may be waiting when the process exits.
    static PortReactor* const reactor = new PortReactor();
    return *reactor;
}

PortReactor::PortReactor() : epollFd_(::epoll_create1(EPOLL_CLOEXEC))
{
    if (epollFd_ < 0) {
        fatal("message ports: epoll_create1 failed");
    }
    // The thread may use `this` for good, because the shared reactor is never destroyed.
    std::thread([this] { run(); }).detach();
}

std::uint64_t PortReactor::add(int fd, std::weak_ptr<Client> client)
{
    std::uint64_t token = 0;
    {
        std::lock_guard lock(mutex_);
        token = nextToken_++;
        // Entered before epoll knows the socket, since an event may arrive before `add` returns.
        clients_.emplace(token, std::move(client));
    }
    epoll_event event{};
    event.events = watchedEvents;
    event.data.u64 = token;
    if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &event) != 0) {
        std::lock_guard lock(mutex_);
        clients_.erase(token);
        // Tokens start at 1, so 0 is free to mean failure.
        return 0;
    }
    return token;
}

void PortReactor::rearm(int fd, std::uint64_t token)
{
    epoll_event event{};
    event.events = watchedEvents;
    event.data.u64 = token;
    ::epoll_ctl(epollFd_, EPOLL_CTL_MOD, fd, &event);
}

// A call to the client that has already begun may still be running afterwards, so clients check
// their own state under their own locks.
void PortReactor::remove(int fd, std::uint64_t token)
{
    ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
    std::lock_guard lock(mutex_);
    clients_.erase(token);
}

void PortReactor::run()
{
    std::array<epoll_event, 32> events{};
    while (true) {
        const int count = ::epoll_wait(epollFd_, events.data(), static_cast<int>(events.size()), -1);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            fatal("message ports: epoll_wait failed");
        }
        for (int index = 0; index < count; ++index) {
            std::shared_ptr<Client> client;
            {
                // Held for the lookup alone: the client may call `remove`, which takes the same
                // lock.
                std::lock_guard lock(mutex_);
                const auto found = clients_.find(events[static_cast<std::size_t>(index)].data.u64);
                if (found != clients_.end()) {
                    // This strong reference keeps the client alive during its call.
                    client = found->second.lock();
                }
            }
            if (client) {
                client->onReadable();
            }
        }
    }
}

} // namespace korvana::platform::detail
