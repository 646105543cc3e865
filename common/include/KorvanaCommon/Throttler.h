#pragma once

#include <KorvanaPlatform/Clock.h>
#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/DispatchWorkItem.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace korvana::common {

/// Coalesces repeated requests for a piece of work so that it runs on its
/// queue at most about once per minimum delay.
///
/// Each `throttle` call replaces the block of the call before it that has not
/// started yet. The first call runs its block at once; a call that comes
/// within the minimum delay of the last run is held back for the full minimum
/// delay after that call (not for the remainder), so under a burst of calls
/// only the last block runs. A held-back block still runs when the throttler
/// is destroyed first; it then updates nothing.
class Throttler {
public:
    Throttler(std::chrono::duration<double> minimumDelay, std::shared_ptr<platform::DispatchQueue> queue,
              std::shared_ptr<platform::Clock> clock = platform::Clock::system());

    Throttler(const Throttler&) = delete;
    Throttler& operator=(const Throttler&) = delete;

    void throttle(std::function<void()> block);

private:
    // The time of the last run, shared with the scheduled work items, which
    // hold it weakly: a block that runs after the throttler is gone records
    // nothing. "Never ran" is its own value, so no distant-past date has to be
    // subtracted from now.
    struct RunRecord {
        static constexpr std::int64_t never = INT64_MIN;
        std::atomic<std::int64_t> previousRun{never};
    };

    const platform::Clock::Duration minimumDelay_;
    const std::shared_ptr<platform::DispatchQueue> executionQueue_;
    const std::shared_ptr<platform::Clock> clock_;
    const std::shared_ptr<RunRecord> record_ = std::make_shared<RunRecord>();
    std::mutex mutex_;
    std::shared_ptr<platform::DispatchWorkItem> workItem_;
};

} // namespace korvana::common
