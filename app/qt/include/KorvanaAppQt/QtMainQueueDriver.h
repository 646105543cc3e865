#pragma once

#include <KorvanaPlatform/MainQueueDriver.h>

#include <memory>

class QObject;

namespace korvana::app {

/// Drives the main queue from the Qt event loop: each wake-up posts one event
/// to the main thread's loop, which then drains the blocks ready at that
/// moment. Made on the main thread once the application object exists.
class QtMainQueueDriver final : public platform::MainQueueDriver {
public:
    QtMainQueueDriver();
    ~QtMainQueueDriver() override;
    QtMainQueueDriver(const QtMainQueueDriver&) = delete;
    QtMainQueueDriver& operator=(const QtMainQueueDriver&) = delete;

    /// Any thread; never blocks and runs no block itself.
    void wakeUp() override;

private:
    QObject* receiver_;
};

/// Installs a `QtMainQueueDriver` for its lifetime and gives the main queue
/// back to the run loop when it ends. Lives on the main thread inside the
/// lifetime of the application object.
class QtMainQueue {
public:
    QtMainQueue();
    ~QtMainQueue();
    QtMainQueue(const QtMainQueue&) = delete;
    QtMainQueue& operator=(const QtMainQueue&) = delete;

private:
    std::shared_ptr<QtMainQueueDriver> driver_;
};

} // namespace korvana::app
