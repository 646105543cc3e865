#pragma once

#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/DispatchWorkItem.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace korvana::platform {

/// The time seam of code that waits: what time it is, and "submit this work
/// item to that queue once this much time has passed". The real clock is the
/// monotonic clock with `DispatchQueue::asyncAfter`; tests use `ManualClock`
/// to check timing without sleeping.
class Clock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;

    virtual ~Clock();

    virtual TimePoint now() const = 0;

    /// Submits `item` to `queue` once `delay` has passed on this clock; a
    /// delay of zero or less submits it at once.
    virtual void schedule(const std::shared_ptr<DispatchQueue>& queue, Duration delay,
                          std::shared_ptr<DispatchWorkItem> item) = 0;

    /// The monotonic clock of the machine.
    static std::shared_ptr<Clock> system();
};

/// A clock that only moves when told to. `advance` submits every scheduled
/// item that has come due to its queue, earliest deadline first (submission
/// order among equal deadlines). All members may be called from any thread.
class ManualClock final : public Clock {
public:
    explicit ManualClock(TimePoint start = TimePoint{} + std::chrono::hours(24));

    TimePoint now() const override;
    void schedule(const std::shared_ptr<DispatchQueue>& queue, Duration delay,
                  std::shared_ptr<DispatchWorkItem> item) override;

    /// Moves the time forward by `by` and submits what came due.
    void advance(Duration by);

    /// The number of scheduled items not yet submitted.
    std::size_t pendingCount() const;

    /// The earliest deadline of the items not yet submitted.
    std::optional<TimePoint> nextDeadline() const;

    /// Waits, for at most `timeout` of real time, until at least `count`
    /// items are scheduled and not yet submitted; whether they are. For code
    /// that schedules from a thread of its own.
    bool waitForPending(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

private:
    struct Entry {
        TimePoint deadline;
        std::size_t sequence;
        std::shared_ptr<DispatchQueue> queue;
        std::shared_ptr<DispatchWorkItem> item;
    };

    mutable std::mutex mutex_;
    mutable std::condition_variable scheduled_;
    TimePoint now_;
    std::size_t nextSequence_ = 0;
    std::vector<Entry> pending_;
};

} // namespace korvana::platform
