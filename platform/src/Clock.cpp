/*
 * Provides two time sources that hand work items to queues: one follows the steady clock and
 * leaves delays to the queue, the other holds a time that moves only in advance(). On the manual
 * clock, schedule() files an item under its deadline, and advance() passes the items that came due
 * to their queues. mutex_ guards the manual time and the pending list.
 */
#include "KorvanaPlatform/Clock.h"

#include <algorithm>

namespace korvana::platform {

Clock::~Clock() = default;

namespace {

class SystemClock final : public Clock {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }

    void schedule(const std::shared_ptr<DispatchQueue>& queue, Duration delay,
                  std::shared_ptr<DispatchWorkItem> item) override
    {
        if (delay <= Duration::zero()) {
            queue->async(std::move(item));
        } else {
            queue->asyncAfter(delay, std::move(item));
        }
    }
};

} // namespace

std::shared_ptr<Clock> Clock::system()
{
    static const std::shared_ptr<Clock> instance = std::make_shared<SystemClock>();
    return instance;
}

ManualClock::ManualClock(TimePoint start)
    : now_(start)
{
}

Clock::TimePoint ManualClock::now() const
{
    std::lock_guard lock(mutex_);
    return now_;
}

void ManualClock::schedule(const std::shared_ptr<DispatchQueue>& queue, Duration delay,
                           std::shared_ptr<DispatchWorkItem> item)
{
    if (delay <= Duration::zero()) {
        queue->async(std::move(item));
        return;
    }
    {
        std::lock_guard lock(mutex_);
        // The deadline counts from the manual time: at 10 s, a delay of 5 s comes due once now_
        // reaches 15 s.
        pending_.push_back(Entry{now_ + delay, nextSequence_++, queue, std::move(item)});
    }
    scheduled_.notify_all();
}

void ManualClock::advance(Duration by)
{
    std::vector<Entry> due;
    {
        std::lock_guard lock(mutex_);
        now_ += by;
        // Moves the due entries to the front, those due exactly now included; the rest keep their
        // order and stay pending.
        const auto firstLater = std::stable_partition(pending_.begin(), pending_.end(),
                                                      [this](const Entry& entry) { return entry.deadline <= now_; });
        due.assign(std::make_move_iterator(pending_.begin()), std::make_move_iterator(firstLater));
        pending_.erase(pending_.begin(), firstLater);
    }
    // Equal deadlines go out in the order they were scheduled, which the sequence number records.
    std::sort(due.begin(), due.end(), [](const Entry& lhs, const Entry& rhs) {
        return lhs.deadline != rhs.deadline ? lhs.deadline < rhs.deadline : lhs.sequence < rhs.sequence;
    });
    // Submitted outside the lock: a queue may run the item at once, and the
    // item may schedule more work on this clock.
    for (auto& entry : due) {
        entry.queue->async(std::move(entry.item));
    }
}

std::size_t ManualClock::pendingCount() const
{
    std::lock_guard lock(mutex_);
    return pending_.size();
}

bool ManualClock::waitForPending(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex_);
    // Returns at once when enough items are pending already, and false when the timeout passes
    // first.
    return scheduled_.wait_for(lock, timeout, [&] { return pending_.size() >= count; });
}

std::optional<Clock::TimePoint> ManualClock::nextDeadline() const
{
    std::lock_guard lock(mutex_);
    if (pending_.empty()) {
        return std::nullopt;
    }
    return std::min_element(pending_.begin(), pending_.end(),
                            [](const Entry& lhs, const Entry& rhs) { return lhs.deadline < rhs.deadline; })
        ->deadline;
}

} // namespace korvana::platform
