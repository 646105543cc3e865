#include "KorvanaPlatform/Timer.h"

#include "DelayedWork.h"
#include "QueueImpl.h"

#include <algorithm>
#include <utility>

namespace korvana::platform {
namespace {

// A repeating timer with a zero or tiny interval would monopolise the main
// thread; like run-loop timers, it is raised to a small minimum.
constexpr Timer::Clock::duration minimumRepeatInterval = std::chrono::microseconds(100);

} // namespace

std::shared_ptr<Timer> Timer::scheduledTimer(Clock::duration interval, bool repeats, Block block)
{
    interval = std::max(interval, repeats ? minimumRepeatInterval : Clock::duration::zero());
    auto timer = std::make_shared<Timer>(PrivateTag{}, interval, repeats, std::move(block));
    timer->schedule(Clock::now() + interval);
    return timer;
}

Timer::Timer(PrivateTag, Clock::duration interval, bool repeats, Block block)
    : interval_(interval), repeats_(repeats), block_(std::make_shared<Block>(std::move(block)))
{
}

Timer::~Timer() = default;

void Timer::schedule(Clock::time_point fireDate)
{
    std::lock_guard lock(mutex_);
    if (!valid_) {
        return;
    }
    fireDate_ = fireDate;
    scheduled_ = true;
    // The pending entry keeps the timer alive, as a run loop keeps its timers.
    pendingKey_ = detail::DelayedWork::schedule(fireDate, detail::mainQueueImpl(),
                                                [self = shared_from_this()] { self->fireFromLoop(); });
}

void Timer::fireFromLoop()
{
    std::shared_ptr<Block> block;
    {
        std::lock_guard lock(mutex_);
        scheduled_ = false;
        if (!valid_) {
            return;
        }
        block = block_;
    }
    (*block)(*this);

    std::shared_ptr<Block> dropped;
    Clock::time_point next;
    {
        std::lock_guard lock(mutex_);
        if (!valid_) {
            return;
        }
        if (!repeats_) {
            valid_ = false;
            dropped = std::move(block_);
            return;
        }
        // Next firing on the original grid: previous fire date + interval,
        // skipping the firings that are already past.
        next = fireDate_ + interval_;
        const auto now = Clock::now();
        if (next <= now) {
            const auto missed = (now - fireDate_) / interval_;
            next = fireDate_ + (missed + 1) * interval_;
        }
    }
    schedule(next);
}

void Timer::fire()
{
    std::shared_ptr<Block> block;
    {
        std::lock_guard lock(mutex_);
        if (!valid_) {
            return;
        }
        block = block_;
    }
    (*block)(*this);
    if (!repeats_) {
        invalidate();
    }
}

void Timer::invalidate()
{
    std::shared_ptr<Block> dropped;
    std::function<void()> pending;
    {
        std::lock_guard lock(mutex_);
        if (!valid_) {
            return;
        }
        valid_ = false;
        dropped = std::move(block_);
        if (scheduled_) {
            scheduled_ = false;
            pending = detail::DelayedWork::cancel(pendingKey_);
        }
    }
    // `dropped` and `pending` are destroyed here, outside the lock: they may
    // hold the last references to objects whose destructors use this timer.
}

bool Timer::isValid() const
{
    std::lock_guard lock(mutex_);
    return valid_;
}

Timer::Clock::time_point Timer::fireDate() const
{
    std::lock_guard lock(mutex_);
    return fireDate_;
}

void Timer::setTolerance(Clock::duration tolerance)
{
    std::lock_guard lock(mutex_);
    tolerance_ = std::max(tolerance, Clock::duration::zero());
}

Timer::Clock::duration Timer::tolerance() const
{
    std::lock_guard lock(mutex_);
    return tolerance_;
}

} // namespace korvana::platform
