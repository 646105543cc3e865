#pragma once

#include <KorvanaPlatform/FSEvent.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace korvana::platform::testing {

/// Collects the batches an event stream hands its handler, and lets a test
/// wait (with a deadline) until what arrived satisfies a condition.
class FSEventRecorder {
public:
    using Events = std::vector<FSEvent>;

    FSEventHandler handler()
    {
        return [this](std::vector<FSEvent> batch) {
            {
                std::lock_guard lock(mutex_);
                events_.insert(events_.end(), batch.begin(), batch.end());
                batches_.push_back(std::move(batch));
            }
            changed_.notify_all();
        };
    }

    /// Waits until `done` holds for every event so far (in delivery order);
    /// returns whether it did within `timeout`.
    bool waitUntil(const std::function<bool(const Events&)>& done,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return done(events_); });
    }

    Events events() const
    {
        std::lock_guard lock(mutex_);
        return events_;
    }

    std::vector<Events> batches() const
    {
        std::lock_guard lock(mutex_);
        return batches_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Events> batches_;
    Events events_; // every batch's events, in delivery order
};

} // namespace korvana::platform::testing
