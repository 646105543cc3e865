#pragma once

#include <KorvanaPlatform/QualityOfService.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace korvana::platform {
class DispatchQueue;
}

namespace korvana::platform::detail {

/// The machinery behind one DispatchQueue.
///
/// Kinds:
/// - root: a global concurrent queue; every block is posted straight to the
///   worker pool.
/// - serial: blocks wait in a FIFO; while it is non-empty one "drain" job is
///   submitted to the target, and that job runs the blocks one after another.
///   Because the drain job is itself a block of the target, queues sharing a
///   serial target never run at the same time.
/// - concurrent: blocks wait in a FIFO and each is submitted to the target as
///   soon as no barrier is in the way.
/// - main: a serial FIFO drained on the main thread by the main queue driver.
///
/// A `sync` call places a marker in the FIFO; when the marker's turn comes the
/// queue is handed to the waiting caller, which runs its block on its own
/// thread and then gives the queue back (taking the target chain the same way).
/// When a serial queue on the pool has a drain job posted that no worker has
/// started yet, a sync caller runs the waiting blocks itself instead of
/// waiting for a worker: sync callers on a busy pool cannot starve it.
class QueueImpl : public std::enable_shared_from_this<QueueImpl> {
public:
    enum class Kind { root, serial, concurrent, main };

    QueueImpl(std::string label, Kind kind, std::shared_ptr<QueueImpl> target, QualityOfService qos);

    const std::string& label() const { return label_; }
    Kind kind() const { return kind_; }
    QualityOfService qos() const { return qos_; }

    void enqueue(std::function<void()> work, bool barrier);
    void runSync(const std::function<void()>& block, bool barrier);
    bool isCurrent() const;
    /// True when the calling thread is inside a block of this queue.
    bool onThreadStack() const;

    /// Runs one ready main-queue block; false when none is ready.
    bool runOneMainBlock();
    /// Runs at most the blocks ready now; wakes the driver if more are left.
    void drainMain();

    /// The innermost queue the calling thread is running a block of.
    static QueueImpl* currentImpl();

    std::weak_ptr<DispatchQueue> owner;

private:
    struct Waiter {
        std::mutex mutex;
        std::condition_variable cv;
        bool granted = false;
        void grant();
        void wait();
    };
    struct Item {
        std::function<void()> work;
        Waiter* waiter = nullptr;
        bool barrier = false;
    };

    void runItem(const std::function<void()>& work);
    void submitToTarget(std::function<void()> job);
    std::uint64_t prepareDrainLocked();
    void postDrain(std::uint64_t token);
    void drainSerial(std::uint64_t token);
    void drainClaimed(bool yieldAfterBatch);
    void pumpConcurrent();
    void finishConcurrent(bool barrier);
    void acquire(bool barrier);
    void release(bool barrier);
    void runSyncChain(const std::function<void()>& block, bool barrier);
    bool chainReachesMain() const;
    void checkNotReentrant() const;

    const std::string label_;
    const Kind kind_;
    const std::shared_ptr<QueueImpl> target_;
    const QualityOfService qos_;

    mutable std::mutex mutex_;
    std::deque<Item> items_;
    bool scheduled_ = false;      // serial: a drain job is pending, running, or a sync caller holds the queue
    std::uint64_t drainToken_ = 0; // serial: identifies the drain job posted last
    bool drainStarted_ = false;    // serial: that job (or a sync caller standing in for it) has started
    std::size_t running_ = 0;     // concurrent: plain blocks in flight
    bool barrierRunning_ = false; // concurrent: a barrier is in flight
};

/// The main queue's implementation.
const std::shared_ptr<QueueImpl>& mainQueueImpl();

/// Wakes the installed main queue driver.
void wakeMainQueueDriver();

/// True when the installed driver is the run loop of the main thread.
bool runLoopIsDriver();

} // namespace korvana::platform::detail
