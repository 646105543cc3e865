/*
 * Two observers of remote changes, each guarding its state with its own mutex. One stamps the time
 * of the latest activity and posts a handler to the main queue; the other restarts a timer at each
 * noise and tells its delegate once a whole lifetime has passed without another. Neither calls
 * foreign code while it holds its lock.
 */
#include <KorvanaSync/remote/KvRemoteNoiseObserver.h>
#include <KorvanaSync/remote/RemoteActivityObserver.h>

#include <KorvanaPlatform/DispatchQueue.h>

namespace korvana::sync {

std::optional<common::Date> RemoteActivityObserver::lastActivityTimestamp() const
{
    std::lock_guard lock(mutex_);
    return lastActivityTimestamp_;
}

void RemoteActivityObserver::setLastActivityTimestamp(std::optional<common::Date> timestamp)
{
    std::lock_guard lock(mutex_);
    lastActivityTimestamp_ = timestamp;
}

RemoteActivityObservable::Handler RemoteActivityObserver::remoteActivityTriggeredHandler() const
{
    std::lock_guard lock(mutex_);
    return remoteActivityTriggeredHandler_;
}

void RemoteActivityObserver::setRemoteActivityTriggeredHandler(Handler handler)
{
    std::lock_guard lock(mutex_);
    remoteActivityTriggeredHandler_ = std::move(handler);
}

void RemoteActivityObserver::handleActivity()
{
    // The handler is copied under the lock and posted after it is released, so a handler that sets
    // a new handler or reads the timestamp cannot deadlock.
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        lastActivityTimestamp_ = std::chrono::system_clock::now();
        handler = remoteActivityTriggeredHandler_;
    }
    if (handler) {
        platform::DispatchQueue::main()->async(std::move(handler));
    }
}

// A null clock falls back to the system clock; passing another one lets the caller control when
// the lifetime ends.
KvRemoteNoiseObserver::KvRemoteNoiseObserver(std::chrono::steady_clock::duration forNoiseLifetime,
                                             std::shared_ptr<platform::Clock> clock)
    : noiseLifetime_(forNoiseLifetime)
    , clock_(clock ? std::move(clock) : platform::Clock::system())
{
}

KvRemoteNoiseObserver::~KvRemoteNoiseObserver()
{
    if (timer_) {
        timer_->cancel();
    }
}

std::weak_ptr<RemoteNoiseObserverDelegate> KvRemoteNoiseObserver::delegate() const
{
    std::lock_guard lock(mutex_);
    return delegate_;
}

void KvRemoteNoiseObserver::setDelegate(std::weak_ptr<RemoteNoiseObserverDelegate> delegate)
{
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

void KvRemoteNoiseObserver::registerNoise()
{
    // The work item holds a weak pointer, so a waiting timer does not keep the observer alive.
    std::weak_ptr<KvRemoteNoiseObserver> weakSelf = weak_from_this();
    auto timer = platform::DispatchWorkItem::create([weakSelf] {
        if (auto self = weakSelf.lock()) {
            self->callRemoteNoiseIsOver();
        }
    });
    {
        std::lock_guard lock(mutex_);
        // Cancelling the former timer is what extends the wait: with a lifetime of 5 s and noises
        // at 0 s and 3 s, the end is reported at 8 s and not at 5 s.
        if (timer_) {
            timer_->cancel();
        }
        timer_ = timer;
    }
    clock_->schedule(platform::DispatchQueue::main(), noiseLifetime_, timer);
}

void KvRemoteNoiseObserver::callRemoteNoiseIsOver()
{
    // delegate() takes and releases the mutex itself, so the delegate is called unlocked and may
    // call registerNoise() again.
    if (auto delegate = this->delegate().lock()) {
        delegate->remoteNoiseIsOver();
    }
}

} // namespace korvana::sync
