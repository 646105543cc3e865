/*
 * Runs the platform's main dispatch queue on Qt's event loop. A wake-up from any thread becomes a
 * queued call on a plain QObject, handled by the thread that created it. QtMainQueue keeps the
 * driver installed for its own lifetime.
 */
#include <KorvanaAppQt/QtMainQueueDriver.h>

#include <KorvanaPlatform/DispatchQueue.h>

#include <QMetaObject>
#include <QObject>
#include <QThread>

namespace korvana::app {

QtMainQueueDriver::QtMainQueueDriver()
    : receiver_(new QObject())
{
}

QtMainQueueDriver::~QtMainQueueDriver()
{
    // The last holder may be a thread that was waking the driver.
    if (receiver_->thread() == QThread::currentThread()) {
        delete receiver_;
    } else {
        // A QObject must not be deleted directly from another thread; its own thread's event loop
        // does it.
        receiver_->deleteLater();
    }
}

void QtMainQueueDriver::wakeUp()
{
    QMetaObject::invokeMethod(receiver_, [] { platform::DispatchQueue::drainMainQueue(); }, Qt::QueuedConnection);
}

QtMainQueue::QtMainQueue()
    : driver_(std::make_shared<QtMainQueueDriver>())
{
    platform::DispatchQueue::setMainQueueDriver(driver_);
}

QtMainQueue::~QtMainQueue() { platform::DispatchQueue::setMainQueueDriver(nullptr); }

} // namespace korvana::app
