#pragma once

#include <condition_variable>
#include <mutex>

namespace korvana::emulator {

/// For tests in the emulator's process: a fault rule's `afterServing` calls
/// `hold()`, which keeps that request's answer on the server's thread until
/// the test calls `release()`. The test sees with `arrived()` that the request
/// got there.
class HeldAnswer {
public:
    void hold()
    {
        std::unique_lock lock(mutex_);
        arrived_ = true;
        changed_.wait(lock, [&] { return released_; });
    }
    bool arrived()
    {
        std::lock_guard lock(mutex_);
        return arrived_;
    }
    void release()
    {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool arrived_ = false;
    bool released_ = false;
};

} // namespace korvana::emulator
