#include "KorvanaPlatform/DispatchWorkItem.h"

#include "DelayedWork.h"

#include <KorvanaPlatform/ThreadPool.h>

#include <utility>

namespace korvana::platform {

std::shared_ptr<DispatchWorkItem> DispatchWorkItem::create(std::function<void()> block)
{
    return std::make_shared<DispatchWorkItem>(PrivateTag{}, std::move(block));
}

DispatchWorkItem::DispatchWorkItem(PrivateTag, std::function<void()> block) : block_(std::move(block)) {}

void DispatchWorkItem::perform()
{
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) {
            return;
        }
        ++running_;
    }
    struct Finish {
        DispatchWorkItem& item;
        ~Finish()
        {
            std::lock_guard lock(item.mutex_);
            --item.running_;
            item.completed_ = true;
            item.changed_.notify_all();
        }
    } finish{*this};
    if (block_) {
        block_();
    }
}

void DispatchWorkItem::cancel()
{
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        changed_.notify_all();
    }
    if (waitsForLater_.load(std::memory_order_acquire)) {
        // Its runs still waiting for their time would only find it cancelled:
        // they go now, and no queue is woken for them. What they hold is let
        // go here, outside the item's lock (the caller still holds the item).
        (void)detail::DelayedWork::cancelOwnedBy(this);
    }
}

bool DispatchWorkItem::isCancelled() const
{
    std::lock_guard lock(mutex_);
    return cancelled_;
}

void DispatchWorkItem::wait()
{
    // The item runs on a queue, most likely on the pool.
    const ThreadPool::BlockingWait blocking;
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return doneLocked(); });
}

bool DispatchWorkItem::wait(std::chrono::steady_clock::duration timeout)
{
    const ThreadPool::BlockingWait blocking;
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return doneLocked(); });
}

} // namespace korvana::platform
