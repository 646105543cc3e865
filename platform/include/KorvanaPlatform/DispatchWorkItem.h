#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace korvana::platform {

/// A block that can be submitted to queues, cancelled before it starts and
/// waited for.
///
/// Every `perform()` runs the block unless the item was cancelled first; a
/// cancelled item never starts, while a block already running when `cancel()`
/// is called runs to its end. Submitting one item twice runs it twice.
class DispatchWorkItem {
    struct PrivateTag {};

public:
    static std::shared_ptr<DispatchWorkItem> create(std::function<void()> block);

    DispatchWorkItem(PrivateTag, std::function<void()> block);
    DispatchWorkItem(const DispatchWorkItem&) = delete;
    DispatchWorkItem& operator=(const DispatchWorkItem&) = delete;

    /// Runs the block on the calling thread unless the item was cancelled.
    void perform();

    /// Marks the item cancelled: it never starts from now on. A run in
    /// progress is not interrupted. Where it waits for a later time (given
    /// to `DispatchQueue::asyncAfter`), it is let go at once: nothing reaches
    /// its queue for it.
    void cancel();

    bool isCancelled() const;

    /// Blocks until the block has finished running once, or until the item
    /// is cancelled while not running.
    void wait();

    /// Like `wait()`, giving up after `timeout`; returns whether the wait
    /// ended because the item finished or was cancelled.
    bool wait(std::chrono::steady_clock::duration timeout);

private:
    friend class DispatchQueue;

    bool doneLocked() const { return completed_ || (cancelled_ && running_ == 0); }

    const std::function<void()> block_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool cancelled_ = false;
    bool completed_ = false;
    int running_ = 0;
    /// Given to `asyncAfter` at least once: a cancel takes it back from there.
    std::atomic<bool> waitsForLater_{false};
};

} // namespace korvana::platform
