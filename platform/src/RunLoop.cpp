#include "KorvanaPlatform/RunLoop.h"

#include "Fatal.h"
#include "QueueImpl.h"

#include <KorvanaPlatform/MainThread.h>

#include <algorithm>
#include <memory>

namespace korvana::platform {
namespace {

// A predicate may turn true on another thread without any main-queue block;
// while waiting, it is checked again this often.
constexpr auto predicatePollInterval = std::chrono::milliseconds(10);

} // namespace

RunLoop& RunLoop::main()
{
    // Leaked on purpose: the main queue may wake it during process exit.
    static auto* loop = new RunLoop(PrivateTag{});
    return *loop;
}

// The waiter is told after the lock is let go: told under it, the main
// thread would wake only to wait for the lock once more. The run loop is
// never destroyed, so it is still there to be told.
void RunLoop::wakeUp()
{
    {
        std::lock_guard lock(mutex_);
        wakePending_ = true;
    }
    wake_.notify_one();
}

void RunLoop::stop()
{
    {
        std::lock_guard lock(mutex_);
        stopRequested_ = true;
    }
    wake_.notify_one();
}

void RunLoop::run()
{
    bool held = false;
    pump(nullptr, Clock::time_point::max(), held);
}

bool RunLoop::runUntil(const std::function<bool()>& predicate, Clock::duration timeout)
{
    bool held = false;
    pump(predicate, Clock::now() + timeout, held);
    return held;
}

void RunLoop::runFor(Clock::duration duration)
{
    bool held = false;
    pump(nullptr, Clock::now() + duration, held);
}

bool RunLoop::pump(const std::function<bool()>& predicate, Clock::time_point deadline, bool& predicateHeld)
{
    if (!isMainThread()) {
        detail::fatal("RunLoop::main() can only run on the main thread");
    }
    auto& mainQueue = *detail::mainQueueImpl();
    if (mainQueue.onThreadStack()) {
        detail::fatal("RunLoop::main() cannot run from inside a main-queue block (nested pumping)");
    }
    if (&RunLoop::main() != this || !detail::runLoopIsDriver()) {
        detail::fatal("RunLoop::main() runs only while it is the main queue driver");
    }

    const auto check = [&] { return predicate && (predicateHeld = predicate()); };
    const auto takeStop = [&] {
        std::lock_guard lock(mutex_);
        const bool stop = stopRequested_;
        stopRequested_ = false;
        return stop;
    };

    predicateHeld = false;
    if (check()) {
        return false;
    }
    for (;;) {
        while (mainQueue.runOneMainBlock()) {
            if (check()) {
                return false;
            }
            if (takeStop()) {
                return true;
            }
            if (Clock::now() >= deadline) {
                return false;
            }
        }
        std::unique_lock lock(mutex_);
        const auto woken = [&] { return wakePending_ || stopRequested_; };
        if (!predicate && deadline == Clock::time_point::max()) {
            wake_.wait(lock, woken);
        } else if (!wake_.wait_until(lock, predicate ? std::min(deadline, Clock::now() + predicatePollInterval) : deadline,
                                     woken)) {
            lock.unlock();
            if (check()) {
                return false;
            }
            if (Clock::now() >= deadline) {
                return false;
            }
            continue;
        }
        if (stopRequested_) {
            stopRequested_ = false;
            lock.unlock();
            check();
            return true;
        }
        wakePending_ = false;
        lock.unlock();
        if (check()) {
            return false;
        }
    }
}

} // namespace korvana::platform
