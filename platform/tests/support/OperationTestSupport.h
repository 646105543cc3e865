#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace korvana::platform::testing {

/// Generous upper bound for anything a test waits for.
inline constexpr std::chrono::seconds kDeadline{20};

/// A flag that threads wait on, with a deadline.
class Gate {
public:
    void open()
    {
        std::lock_guard lock(mutex_);
        open_ = true;
        condition_.notify_all();
    }

    bool wait() const
    {
        std::unique_lock lock(mutex_);
        return condition_.wait_for(lock, kDeadline, [this] { return open_; });
    }

    bool isOpen() const
    {
        std::lock_guard lock(mutex_);
        return open_;
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable condition_;
    bool open_ = false;
};

/// A thread-safe list of events that a test can wait on.
class EventLog {
public:
    void add(std::string event)
    {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
        condition_.notify_all();
    }

    std::vector<std::string> events() const
    {
        std::lock_guard lock(mutex_);
        return events_;
    }

    /// Waits until the log holds at least `count` events.
    bool waitForCount(std::size_t count) const
    {
        std::unique_lock lock(mutex_);
        return condition_.wait_for(lock, kDeadline, [&] { return events_.size() >= count; });
    }

    std::size_t countOf(const std::string& event) const
    {
        std::lock_guard lock(mutex_);
        std::size_t count = 0;
        for (const auto& each : events_) {
            count += each == event ? 1 : 0;
        }
        return count;
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable condition_;
    std::vector<std::string> events_;
};

} // namespace korvana::platform::testing
