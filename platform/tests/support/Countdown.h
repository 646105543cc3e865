#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace korvana::platform::testing {

/// Counts events from any thread; a test waits for the count with a deadline.
class Countdown {
public:
    explicit Countdown(int expected) : remaining_(expected) {}

    void arrive()
    {
        std::lock_guard lock(mutex_);
        if (--remaining_ <= 0) {
            done_.notify_all();
        }
    }

    /// True when the count reached zero within `timeout`.
    bool wait(std::chrono::steady_clock::duration timeout = std::chrono::seconds(60))
    {
        std::unique_lock lock(mutex_);
        return done_.wait_for(lock, timeout, [this] { return remaining_ <= 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    int remaining_;
};

} // namespace korvana::platform::testing
