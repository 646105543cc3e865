#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace korvana::platform {

/// A one-shot or repeating timer whose block runs on the main queue.
///
/// A scheduled timer is kept alive by the main loop until it is invalidated
/// (a one-shot timer invalidates itself after firing), so dropping the
/// returned pointer does not stop it. A repeating timer fires at start +
/// n * interval: a late firing does not shift the later ones, and firings
/// missed entirely are skipped rather than run in a burst.
class Timer : public std::enable_shared_from_this<Timer> {
    struct PrivateTag {};

public:
    using Clock = std::chrono::steady_clock;
    using Block = std::function<void(Timer&)>;

    static std::shared_ptr<Timer> scheduledTimer(Clock::duration interval, bool repeats, Block block);

    /// A timer that calls `method` on `target` while the target exists; once
    /// the target is gone the timer invalidates itself at its next firing.
    template <class T>
    static std::shared_ptr<Timer> scheduledTimer(Clock::duration interval,
                                                 bool repeats,
                                                 std::weak_ptr<T> target,
                                                 void (T::*method)(Timer&))
    {
        return scheduledTimer(interval, repeats, [target = std::move(target), method](Timer& timer) {
            if (auto strong = target.lock()) {
                ((*strong).*method)(timer);
            } else {
                timer.invalidate();
            }
        });
    }

    Timer(PrivateTag, Clock::duration interval, bool repeats, Block block);
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
    ~Timer();

    /// Runs the block now, on the calling thread (meant for the main thread).
    /// A repeating timer keeps its schedule; a one-shot timer is invalidated.
    void fire();

    /// Stops the timer for good and releases its block. Callable from any
    /// thread; once it returns on the main thread the block never runs again.
    void invalidate();

    bool isValid() const;

    /// When the timer fires next (for an invalidated timer: when it would have).
    Clock::time_point fireDate() const;

    Clock::duration timeInterval() const { return interval_; }

    /// How late the timer may fire. The timer fires as close to its fire date
    /// as the main loop allows; the tolerance is kept for callers that read it.
    void setTolerance(Clock::duration tolerance);
    Clock::duration tolerance() const;

private:
    void schedule(Clock::time_point fireDate);
    void fireFromLoop();

    const Clock::duration interval_;
    const bool repeats_;
    mutable std::mutex mutex_;
    std::shared_ptr<Block> block_;
    Clock::time_point fireDate_;
    Clock::duration tolerance_{};
    bool valid_ = true;
    bool scheduled_ = false;
    std::pair<Clock::time_point, std::uint64_t> pendingKey_{};
};

} // namespace korvana::platform
