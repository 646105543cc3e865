/*
 * Holds back a block that comes too soon after the last run and lets a newer one replace it while
 * it waits. Each call cancels the previous work item, then schedules its own with no delay or the
 * full minimum.
 */
#include <KorvanaCommon/Throttler.h>

namespace korvana::common {

using platform::Clock;
using platform::DispatchWorkItem;

Throttler::Throttler(std::chrono::duration<double> minimumDelay, std::shared_ptr<platform::DispatchQueue> queue,
                     std::shared_ptr<Clock> clock)
    : minimumDelay_(std::chrono::duration_cast<Clock::Duration>(minimumDelay))
    , executionQueue_(std::move(queue))
    , clock_(std::move(clock))
{
}

void Throttler::throttle(std::function<void()> block)
{
    std::lock_guard lock(mutex_);

    if (workItem_) {
        workItem_->cancel(); // not started: never runs; running: finishes
    }

    // Weak, so a pending item does not keep the record alive; once it is gone, the block still
    // runs.
    std::weak_ptr<RunRecord> weakRecord = record_;
    auto clock = clock_;
    workItem_ = DispatchWorkItem::create([weakRecord, clock, block = std::move(block)] {
        if (auto record = weakRecord.lock()) {
            // Stamped before the block, so the delay counts from a run's start.
            record->previousRun.store(clock->now().time_since_epoch().count());
        }
        block();
    });

    const std::int64_t previousRun = record_->previousRun.load();
    Clock::Duration delay = Clock::Duration::zero();
    if (previousRun != RunRecord::never) {
        const auto now = clock_->now().time_since_epoch().count();
        const auto elapsed = Clock::Duration(now >= previousRun ? now - previousRun : previousRun - now);
        // Equal counts as too soon: the full delay, not what is left of it.
        if (!(minimumDelay_ < elapsed)) {
            delay = minimumDelay_;
        }
    }
    clock_->schedule(executionQueue_, delay, workItem_);
}

} // namespace korvana::common
