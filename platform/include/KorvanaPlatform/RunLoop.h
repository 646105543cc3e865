#pragma once

#include <KorvanaPlatform/MainQueueDriver.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace korvana::platform {

/// The main thread's loop for headless programs and tests: the default main
/// queue driver. It runs main-queue blocks (timers fire through the main
/// queue, so it runs those too) while one of its `run` functions is active.
///
/// The `run` functions must be called on the main thread and not from inside
/// a main-queue block: nested pumping would break the main queue's one-block-
/// at-a-time order, so it aborts with a message. They pump only while the run
/// loop is the installed driver; with another driver installed they abort.
class RunLoop final : public MainQueueDriver {
    struct PrivateTag {};

public:
    using Clock = std::chrono::steady_clock;

    /// The run loop of the main thread.
    static RunLoop& main();

    explicit RunLoop(PrivateTag) {}

    /// Runs main-queue blocks until `stop()` is called.
    void run();

    /// Ends the current `run` call, or the next one if none is running (a stop
    /// request is kept until a run call consumes it). Callable from any thread.
    void stop();

    /// Runs main-queue blocks until `predicate` holds or `timeout` has passed.
    /// The predicate is checked first, after every block, on every wake-up and
    /// every 10 ms while idle (so a flag set by another thread is seen too).
    /// Returns whether it held. A `stop()` ends it early too.
    bool runUntil(const std::function<bool()>& predicate, Clock::duration timeout);

    /// Runs main-queue blocks for `duration` (or until `stop()`).
    void runFor(Clock::duration duration);

    void wakeUp() override;

private:
    /// Returns true when the loop ended because `stop()` was called.
    bool pump(const std::function<bool()>& predicate, Clock::time_point deadline, bool& predicateHeld);

    std::mutex mutex_;
    std::condition_variable wake_;
    bool wakePending_ = false;
    bool stopRequested_ = false;
};

} // namespace korvana::platform
