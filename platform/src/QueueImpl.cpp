#include "QueueImpl.h"

#include "Fatal.h"

#include <KorvanaPlatform/MainThread.h>
#include <KorvanaPlatform/ThreadPool.h>

#include <exception>
#include <string_view>
#include <utility>
#include <vector>

namespace korvana::platform::detail {
namespace {

// A serial queue gives its target back after this many blocks so that other
// queues sharing the target (or the pool) get their turn.
constexpr std::size_t drainBatchSize = 128;

// The queues whose blocks the calling thread is running, innermost first.
// Frames live on the stack of the code that runs the block.
struct Frame {
    const QueueImpl* queue;
    Frame* previous;
};

thread_local Frame* tlsTopFrame = nullptr;

class FrameGuard {
public:
    explicit FrameGuard(const QueueImpl* queue) : frame_{queue, tlsTopFrame} { tlsTopFrame = &frame_; }
    ~FrameGuard() { tlsTopFrame = frame_.previous; }
    FrameGuard(const FrameGuard&) = delete;
    FrameGuard& operator=(const FrameGuard&) = delete;

private:
    Frame frame_;
};

[[noreturn]] void fatalForException(const std::string& label, std::string_view what)
{
    fatal("uncaught exception in a block on queue \"" + label + "\": " + std::string(what));
}

} // namespace

void QueueImpl::Waiter::grant()
{
    std::lock_guard lock(mutex);
    granted = true;
    cv.notify_one();
}

void QueueImpl::Waiter::wait()
{
    std::unique_lock lock(mutex);
    if (granted) {
        return;
    }
    // What is granted may first need a worker: the drain of this queue or of
    // its target, posted behind other work, or a main-queue block that waits
    // for the pool in turn.
    lock.unlock();
    const ThreadPool::BlockingWait blocking;
    lock.lock();
    cv.wait(lock, [this] { return granted; });
}

QueueImpl::QueueImpl(std::string label, Kind kind, std::shared_ptr<QueueImpl> target, QualityOfService qos)
    : label_(std::move(label)), kind_(kind), target_(std::move(target)), qos_(qos)
{
}

QueueImpl* QueueImpl::currentImpl()
{
    if (tlsTopFrame != nullptr) {
        return const_cast<QueueImpl*>(tlsTopFrame->queue);
    }
    return isMainThread() ? mainQueueImpl().get() : nullptr;
}

bool QueueImpl::onThreadStack() const
{
    for (const Frame* frame = tlsTopFrame; frame != nullptr; frame = frame->previous) {
        if (frame->queue == this) {
            return true;
        }
    }
    return false;
}

bool QueueImpl::isCurrent() const
{
    if (kind_ == Kind::main) {
        return isMainThread();
    }
    return onThreadStack();
}

void QueueImpl::runItem(const std::function<void()>& work)
{
    FrameGuard guard(this);
    try {
        work();
    } catch (const std::exception& error) {
        fatalForException(label_, error.what());
    } catch (...) {
        fatalForException(label_, "not a std::exception");
    }
}

void QueueImpl::enqueue(std::function<void()> work, bool barrier)
{
    switch (kind_) {
    case Kind::root:
        ThreadPool::post([self = shared_from_this(), work = std::move(work)] { self->runItem(work); });
        return;
    case Kind::serial: {
        std::uint64_t token = 0;
        {
            std::lock_guard lock(mutex_);
            items_.push_back(Item{std::move(work), nullptr, barrier});
            if (scheduled_) {
                return;
            }
            scheduled_ = true;
            token = prepareDrainLocked();
        }
        postDrain(token);
        return;
    }
    case Kind::concurrent:
        {
            std::lock_guard lock(mutex_);
            items_.push_back(Item{std::move(work), nullptr, barrier});
        }
        pumpConcurrent();
        return;
    case Kind::main: {
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            wake = items_.empty();
            items_.push_back(Item{std::move(work), nullptr, false});
        }
        if (wake) {
            wakeMainQueueDriver();
        }
        return;
    }
    }
}

void QueueImpl::submitToTarget(std::function<void()> job)
{
    target_->enqueue(std::move(job), false);
}

std::uint64_t QueueImpl::prepareDrainLocked()
{
    drainStarted_ = false;
    return ++drainToken_;
}

void QueueImpl::postDrain(std::uint64_t token)
{
    submitToTarget([self = shared_from_this(), token] { self->drainSerial(token); });
}

void QueueImpl::drainSerial(std::uint64_t token)
{
    {
        std::lock_guard lock(mutex_);
        if (token != drainToken_ || drainStarted_) {
            return; // a sync caller took this drain over
        }
        drainStarted_ = true;
    }
    drainClaimed(true);
}

void QueueImpl::drainClaimed(bool yieldAfterBatch)
{
    for (std::size_t count = 0;; ++count) {
        Item item;
        std::uint64_t token = 0;
        {
            std::lock_guard lock(mutex_);
            if (items_.empty()) {
                scheduled_ = false;
                return;
            }
            if (yieldAfterBatch && count == drainBatchSize) {
                token = prepareDrainLocked();
            } else {
                item = std::move(items_.front());
                items_.pop_front();
            }
        }
        if (token != 0) {
            postDrain(token);
            return;
        }
        if (item.waiter != nullptr) {
            // A sync caller's turn: the queue now belongs to it until release().
            item.waiter->grant();
            return;
        }
        runItem(item.work);
    }
}

void QueueImpl::pumpConcurrent()
{
    std::vector<Item> ready;
    {
        std::lock_guard lock(mutex_);
        while (!items_.empty() && !barrierRunning_) {
            Item& front = items_.front();
            if (front.barrier) {
                if (running_ > 0) {
                    break;
                }
                barrierRunning_ = true;
            } else {
                ++running_;
            }
            ready.push_back(std::move(front));
            items_.pop_front();
        }
    }
    for (Item& item : ready) {
        if (item.waiter != nullptr) {
            item.waiter->grant();
            continue;
        }
        submitToTarget([self = shared_from_this(), work = std::move(item.work), barrier = item.barrier] {
            self->runItem(work);
            self->finishConcurrent(barrier);
        });
    }
}

void QueueImpl::finishConcurrent(bool barrier)
{
    bool pending = false;
    {
        std::lock_guard lock(mutex_);
        if (barrier) {
            barrierRunning_ = false;
        } else {
            --running_;
        }
        pending = !items_.empty();
    }
    if (pending) {
        pumpConcurrent();
    }
}

void QueueImpl::acquire(bool barrier)
{
    Waiter waiter;
    if (kind_ == Kind::serial) {
        bool takeOver = false;
        {
            std::lock_guard lock(mutex_);
            if (!scheduled_) {
                // The queue is this caller's until release(): a later sync
                // caller must wait for it, not drain past it.
                scheduled_ = true;
                drainStarted_ = true;
                return;
            }
            items_.push_back(Item{{}, &waiter, barrier});
            if (!drainStarted_ && target_->kind_ == Kind::root) {
                drainStarted_ = true;
                takeOver = true;
            }
        }
        if (takeOver) {
            // Run the blocks ahead of this call here; draining stops at the
            // first sync marker, at the latest ours. They run as they would on
            // a worker: outside the queues this thread is inside of.
            Frame* const callerFrames = tlsTopFrame;
            tlsTopFrame = nullptr;
            drainClaimed(false);
            tlsTopFrame = callerFrames;
        }
    } else {
        {
            std::lock_guard lock(mutex_);
            if (items_.empty() && !barrierRunning_ && (!barrier || running_ == 0)) {
                if (barrier) {
                    barrierRunning_ = true;
                } else {
                    ++running_;
                }
                return;
            }
            items_.push_back(Item{{}, &waiter, barrier});
        }
        pumpConcurrent();
    }
    waiter.wait();
}

void QueueImpl::release(bool barrier)
{
    if (kind_ == Kind::serial) {
        std::uint64_t token = 0;
        Waiter* next = nullptr;
        {
            std::lock_guard lock(mutex_);
            if (items_.empty()) {
                scheduled_ = false;
                return;
            }
            if (items_.front().waiter != nullptr) {
                // A sync caller waits next: hand the queue straight over.
                next = items_.front().waiter;
                items_.pop_front();
            } else {
                token = prepareDrainLocked();
            }
        }
        if (next != nullptr) {
            next->grant();
            return;
        }
        postDrain(token);
    } else {
        finishConcurrent(barrier);
    }
}

bool QueueImpl::chainReachesMain() const
{
    for (const QueueImpl* queue = this; queue != nullptr; queue = queue->target_.get()) {
        if (queue->kind_ == Kind::main) {
            return true;
        }
    }
    return false;
}

void QueueImpl::checkNotReentrant() const
{
    for (const QueueImpl* queue = this; queue != nullptr; queue = queue->target_.get()) {
        if (queue->kind_ == Kind::root) {
            return;
        }
        // A concurrent queue further down the chain admits the sync block
        // beside the running one; a serial one (or the queue itself) cannot.
        const bool excludes = queue == this || queue->kind_ != Kind::concurrent;
        if (excludes && queue->isCurrent()) {
            if (queue->kind_ == Kind::main && queue == this) {
                fatal("sync on the main queue (\"" + label_ + "\") called on the main thread: this would deadlock");
            }
            if (queue == this) {
                fatal("sync on queue \"" + label_ +
                      "\" called from a block already running on it: this would deadlock");
            }
            fatal("sync on queue \"" + label_ + "\" called from a block running on its target \"" +
                  queue->label_ + "\": this would deadlock");
        }
    }
}

void QueueImpl::runSync(const std::function<void()>& block, bool barrier)
{
    checkNotReentrant();
    if (kind_ == Kind::root) {
        FrameGuard guard(this);
        block();
        return;
    }
    if (chainReachesMain()) {
        // Work bound to the main queue must run on the main thread: hand the
        // block over and wait for it there.
        Waiter done;
        std::exception_ptr failure;
        enqueue(
            [&] {
                try {
                    block();
                } catch (...) {
                    failure = std::current_exception();
                }
                done.grant();
            },
            barrier);
        done.wait();
        if (failure) {
            std::rethrow_exception(failure);
        }
        return;
    }
    runSyncChain(block, barrier);
}

void QueueImpl::runSyncChain(const std::function<void()>& block, bool barrier)
{
    // Take this queue, then its target chain, as a block of each would; the
    // block then runs here, on the caller's thread.
    acquire(barrier);
    struct Releaser {
        QueueImpl* queue;
        bool barrier;
        ~Releaser() { queue->release(barrier); }
    } releaser{this, barrier};

    if (target_->kind_ != Kind::root) {
        target_->runSyncChain(
            [&] {
                FrameGuard guard(this);
                block();
            },
            false);
    } else {
        FrameGuard guard(this);
        block();
    }
}

bool QueueImpl::runOneMainBlock()
{
    Item item;
    {
        std::lock_guard lock(mutex_);
        if (items_.empty()) {
            return false;
        }
        item = std::move(items_.front());
        items_.pop_front();
    }
    runItem(item.work);
    return true;
}

void QueueImpl::drainMain()
{
    if (!isMainThread()) {
        fatal("drainMainQueue called off the main thread");
    }
    if (onThreadStack()) {
        return; // a nested event loop inside a main-queue block: the block in progress keeps the queue
    }
    std::size_t ready = 0;
    {
        std::lock_guard lock(mutex_);
        ready = items_.size();
    }
    while (ready-- > 0 && runOneMainBlock()) {
    }
    bool more = false;
    {
        std::lock_guard lock(mutex_);
        more = !items_.empty();
    }
    if (more) {
        wakeMainQueueDriver();
    }
}

} // namespace korvana::platform::detail
