/*
 * Thins out bursts of requests: the first runs at once, later ones replace each other until the
 * delay passes or maxCallCount_ is reached. Both debounce and cancel do their work on the main
 * queue, which is where the counter, the flag and the waiting item are touched. Queued calls hold
 * a strong reference, so the object outlives them.
 */
#include <KorvanaSync/core/Debouncer.h>

#include <KorvanaSync/core/SyncLog.h>

#include <chrono>

namespace korvana::sync {

std::shared_ptr<Debouncer> Debouncer::create(std::shared_ptr<platform::Clock> clock, std::chrono::milliseconds delay)
{
    return std::make_shared<Debouncer>(PrivateTag{}, std::move(clock), delay);
}

Debouncer::Debouncer(PrivateTag, std::shared_ptr<platform::Clock> clock, std::chrono::milliseconds delay)
    : queue_(platform::DispatchQueue::main())
    , clock_(std::move(clock))
    , delay_(delay)
{
}

void Debouncer::debounce(Block block)
{
    queue_->async([self = shared_from_this(), block = std::move(block)]() mutable {
        self->handleRequest(std::move(block));
    });
}

void Debouncer::cancel()
{
    // A caller already on the queue sees the state reset before cancel returns; from elsewhere the
    // reset is only queued.
    if (queue_->isCurrent()) {
        handleCancel();
        return;
    }
    queue_->async([self = shared_from_this()] { self->handleCancel(); });
}

void Debouncer::handleRequest(Block block)
{
    if (delayedWorkItem_) {
        delayedWorkItem_->cancel();
    }
    ++callCount_;

    if (excecuteBlockImmediately_) {
        SyncLog::debouncer()->debug("First call after silence: excecute immediatly");
        excecuteBlockImmediately_ = false;
        platform::DispatchWorkItem::create(std::move(block))->perform();
        return;
    }
    // The immediate run counts too: with a maxCallCount_ of 5, calls 2 to 4 each replace the
    // waiting item and call 5 runs at once, so a steady stream cannot postpone the work forever.
    if (callCount_ >= maxCallCount_) {
        SyncLog::debouncer()->debug("Maximum amount of calls reached: executing block");
        platform::DispatchWorkItem::create(std::move(block))->perform();
        delayedWorkItem_.reset();
        callCount_ = 0;
        return;
    }

    // The held-back run keeps the debouncer only weakly: once the debouncer is
    // gone the block still runs, but no state is left to reset.
    auto delayed = platform::DispatchWorkItem::create([weak = weak_from_this(), block = std::move(block)] {
        SyncLog::debouncer()->debug("Timeout: executing block");
        block();
        if (const auto self = weak.lock()) {
            // A completed delay counts as silence, so the next request runs immediately again.
            self->excecuteBlockImmediately_ = true;
            self->callCount_ = 0;
            self->delayedWorkItem_.reset();
        }
    });
    SyncLog::debouncer()->debug("Schedule for callCount: {}", callCount_);
    // Kept so that the next request or a cancel can revoke this run.
    delayedWorkItem_ = delayed;
    clock_->schedule(queue_, delay_, std::move(delayed));
}

void Debouncer::handleCancel()
{
    if (delayedWorkItem_) {
        delayedWorkItem_->cancel();
    }
    delayedWorkItem_.reset();
    callCount_ = 0;
    excecuteBlockImmediately_ = true;
}

} // namespace korvana::sync
