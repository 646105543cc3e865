#include "KorvanaPlatform/DispatchGroup.h"

#include "Fatal.h"

#include <KorvanaPlatform/ThreadPool.h>

namespace korvana::platform {

std::shared_ptr<DispatchGroup> DispatchGroup::create()
{
    return std::make_shared<DispatchGroup>(PrivateTag{});
}

void DispatchGroup::enter()
{
    std::lock_guard lock(mutex_);
    ++outstanding_;
}

void DispatchGroup::leave()
{
    std::vector<std::pair<std::shared_ptr<DispatchQueue>, std::function<void()>>> due;
    {
        std::lock_guard lock(mutex_);
        if (outstanding_ <= 0) {
            detail::fatal("DispatchGroup: leave() without a matching enter()");
        }
        if (--outstanding_ > 0) {
            return;
        }
        due.swap(notifications_);
        empty_.notify_all();
    }
    // Submitted outside the lock: a queue may run the block at once, and the
    // block may use the group again.
    for (auto& [queue, block] : due) {
        queue->async(std::move(block));
    }
}

void DispatchGroup::async(const std::shared_ptr<DispatchQueue>& queue, std::function<void()> block)
{
    enter();
    // The block holds the group, so the group outlives its own tasks.
    queue->async([group = shared_from_this(), block = std::move(block)] {
        block();
        group->leave();
    });
}

void DispatchGroup::notify(std::shared_ptr<DispatchQueue> queue, std::function<void()> block)
{
    {
        std::lock_guard lock(mutex_);
        if (outstanding_ > 0) {
            notifications_.emplace_back(std::move(queue), std::move(block));
            return;
        }
    }
    queue->async(std::move(block));
}

void DispatchGroup::wait()
{
    // The group's tasks run on queues, most of them on the pool.
    const ThreadPool::BlockingWait blocking;
    std::unique_lock lock(mutex_);
    empty_.wait(lock, [this] { return outstanding_ == 0; });
}

bool DispatchGroup::wait(std::chrono::steady_clock::duration timeout)
{
    const ThreadPool::BlockingWait blocking;
    std::unique_lock lock(mutex_);
    return empty_.wait_for(lock, timeout, [this] { return outstanding_ == 0; });
}

} // namespace korvana::platform
