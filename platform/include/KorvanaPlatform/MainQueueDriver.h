#pragma once

namespace korvana::platform {

/// The seam between the main queue and whatever event loop owns the main
/// thread.
///
/// The main queue calls `wakeUp()` (from any thread, possibly while another
/// thread is also calling it) whenever blocks become ready on it and no wake-up
/// is outstanding. The driver must then arrange for
/// `DispatchQueue::drainMainQueue()` to be called soon on the main thread, for
/// example by posting an event to its own loop. `wakeUp()` must not block and
/// must not run main-queue blocks itself.
///
/// Headless programs and tests use `RunLoop::main()`, which is installed by
/// default. A GUI installs its own driver once, early, with
/// `DispatchQueue::setMainQueueDriver()`.
class MainQueueDriver {
public:
    virtual ~MainQueueDriver();
    virtual void wakeUp() = 0;

protected:
    MainQueueDriver() = default;
    MainQueueDriver(const MainQueueDriver&) = default;
    MainQueueDriver& operator=(const MainQueueDriver&) = default;
};

} // namespace korvana::platform
