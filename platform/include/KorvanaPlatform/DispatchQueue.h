#pragma once

#include <KorvanaPlatform/DispatchWorkItem.h>
#include <KorvanaPlatform/QualityOfService.h>

#include <chrono>
#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace korvana::platform {

class MainQueueDriver;

namespace detail {
class QueueImpl;
}

/// A queue of blocks run on the process's worker pool (or, for the main
/// queue, on the main thread).
///
/// A serial queue runs one block at a time in submission order; a concurrent
/// queue runs its blocks side by side, bounded by the pool. A queue may target
/// another queue: its blocks then run "on" the target, so queues targeting one
/// serial queue never run at the same time. Every submitted block runs exactly
/// once. Queues are always held as `std::shared_ptr`; a queue with pending
/// work stays alive until that work has run.
///
/// `sync` is never re-entrant: calling it on a queue from a block running on
/// that queue, or on a serial queue it (directly or indirectly) targets, is a
/// programming error and aborts the process with a message naming the queue.
/// A `sync` block runs on the calling thread once the queue is free (except
/// for work bound to the main queue, which runs on the main thread). When a
/// serial queue's blocks are waiting for a free worker, a `sync` caller runs
/// them itself first, so callers blocked in `sync` cannot starve the pool.
class DispatchQueue : public std::enable_shared_from_this<DispatchQueue> {
    struct PrivateTag {};

public:
    enum class Attribute { serial, concurrent };
    using Clock = std::chrono::steady_clock;

    static std::shared_ptr<DispatchQueue> create(std::string label,
                                                 Attribute attr = Attribute::serial,
                                                 std::shared_ptr<DispatchQueue> target = nullptr,
                                                 QualityOfService qos = QualityOfService::defaultQoS);

    /// The serial queue whose blocks run on the main thread.
    static std::shared_ptr<DispatchQueue> main();

    /// The process-wide concurrent queue for `qos`, straight on the worker
    /// pool. Barriers submitted to it behave as plain blocks.
    static std::shared_ptr<DispatchQueue> global(QualityOfService qos = QualityOfService::defaultQoS);

    /// The innermost queue whose block the calling thread is running, or null.
    /// On the main thread outside any block this is the main queue.
    static std::shared_ptr<DispatchQueue> current();

    /// Installs the driver that wakes the main thread when the main queue has
    /// work (see MainQueueDriver). Until one is installed, `RunLoop::main()` is
    /// the driver. Passing null restores the run loop.
    static void setMainQueueDriver(std::shared_ptr<MainQueueDriver> driver);

    /// Runs the main-queue blocks that are ready when it is called, on the main
    /// thread (aborts elsewhere). Blocks they submit run in a later drain; the
    /// driver is woken again if any are left. Called from inside a main-queue
    /// block (a nested event loop) it does nothing: the main queue is serial.
    static void drainMainQueue();

    DispatchQueue(PrivateTag, std::shared_ptr<detail::QueueImpl> impl, std::shared_ptr<DispatchQueue> target);
    DispatchQueue(const DispatchQueue&) = delete;
    DispatchQueue& operator=(const DispatchQueue&) = delete;
    ~DispatchQueue();

    const std::string& label() const;
    bool isSerial() const;
    QualityOfService qos() const;
    /// The queue given as target at creation, or null.
    const std::shared_ptr<DispatchQueue>& target() const { return target_; }

    void async(std::function<void()> block);
    void async(std::shared_ptr<DispatchWorkItem> item);

    /// Submits the block once `delay` has passed (or at `deadline`). Blocks due
    /// at the same time reach the queue in submission order, and one with a
    /// later deadline never reaches it before one with an earlier deadline.
    void asyncAfter(Clock::duration delay, std::function<void()> block);
    void asyncAfter(Clock::duration delay, std::shared_ptr<DispatchWorkItem> item);
    void asyncAfter(Clock::time_point deadline, std::function<void()> block);
    void asyncAfter(Clock::time_point deadline, std::shared_ptr<DispatchWorkItem> item);

    /// On a concurrent queue: runs after every block submitted before it has
    /// finished, alone, and blocks submitted after it wait for it. On a serial
    /// queue: a plain block.
    void asyncBarrier(std::function<void()> block);
    void asyncBarrier(std::shared_ptr<DispatchWorkItem> item);

    /// Runs the block on this queue and returns when it has finished. An
    /// exception thrown by the block reaches the caller.
    void sync(const std::function<void()>& block);

    template <std::invocable F>
        requires(!std::is_void_v<std::invoke_result_t<F&>>)
    std::remove_cvref_t<std::invoke_result_t<F&>> sync(F&& block)
    {
        std::optional<std::remove_cvref_t<std::invoke_result_t<F&>>> result;
        sync(std::function<void()>([&] { result.emplace(block()); }));
        return std::move(*result);
    }

    void syncBarrier(const std::function<void()>& block);

    template <std::invocable F>
        requires(!std::is_void_v<std::invoke_result_t<F&>>)
    std::remove_cvref_t<std::invoke_result_t<F&>> syncBarrier(F&& block)
    {
        std::optional<std::remove_cvref_t<std::invoke_result_t<F&>>> result;
        syncBarrier(std::function<void()>([&] { result.emplace(block()); }));
        return std::move(*result);
    }

    /// Runs the block right away when the caller is already on this queue (for
    /// the main queue: on the main thread), otherwise submits it with `async`.
    void asyncOrRunInline(std::function<void()> block);

    /// True when the calling thread is running a block of this queue, directly
    /// or through a queue that targets it. For the main queue: true on the main
    /// thread.
    bool isCurrent() const;

    /// The implementation behind the queue (for the runtime's own parts).
    const std::shared_ptr<detail::QueueImpl>& impl() const { return impl_; }

private:
    std::shared_ptr<detail::QueueImpl> impl_;
    std::shared_ptr<DispatchQueue> target_;
};

} // namespace korvana::platform
