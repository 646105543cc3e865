#include <KorvanaSync/core/QuietMemoryRelease.h>
#include <KorvanaSync/core/SyncLog.h>
#include <KorvanaSync/status/SyncTaskStatus.h>

#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/ProcessMemory.h>
#include <KorvanaPlatform/sqlite/DatabasePool.h>

#include <utility>

namespace korvana::sync {

std::shared_ptr<QuietMemoryRelease> QuietMemoryRelease::make(const std::shared_ptr<SyncTaskStatus>& status,
                                                             std::weak_ptr<platform::DatabasePool> pool,
                                                             std::chrono::milliseconds delay)
{
    auto release = std::make_shared<QuietMemoryRelease>(PrivateTag{}, status, std::move(pool), delay);
    std::weak_ptr<QuietMemoryRelease> weakRelease = release;
    status->setQuietObserver([weakRelease](std::uint64_t period) {
        if (auto self = weakRelease.lock()) {
            self->quietPeriodBegan(period);
        }
    });
    return release;
}

QuietMemoryRelease::QuietMemoryRelease(PrivateTag, std::weak_ptr<SyncTaskStatus> status,
                                       std::weak_ptr<platform::DatabasePool> pool, std::chrono::milliseconds delay)
    : status_(std::move(status))
    , pool_(std::move(pool))
    , delay_(delay)
    , queue_(platform::DispatchQueue::create("QuietMemoryRelease", platform::DispatchQueue::Attribute::serial, nullptr,
                                             platform::QualityOfService::background))
{
}

void QuietMemoryRelease::stop()
{
    stopped_ = true;
    if (auto status = status_.lock()) {
        status->setQuietObserver({});
    }
    // A release already under way ends before this returns.
    if (platform::DispatchQueue::current() != queue_) {
        queue_->sync([] {});
    }
}

void QuietMemoryRelease::setReleasedHandler(std::function<void(std::uint64_t period)> handler)
{
    releasedHandler_ = std::move(handler);
}

void QuietMemoryRelease::quietPeriodBegan(std::uint64_t period)
{
    if (stopped_) {
        return;
    }
    std::weak_ptr<QuietMemoryRelease> weakSelf = weak_from_this();
    queue_->asyncAfter(delay_, [weakSelf, period] {
        if (auto self = weakSelf.lock()) {
            self->release(period);
        }
    });
}

void QuietMemoryRelease::release(std::uint64_t period)
{
    if (stopped_) {
        return;
    }
    // Only a period still under way once its delay has passed releases: work
    // that began meanwhile would load it all again at once.
    const auto status = status_.lock();
    if (!status || status->quietPeriod() != period) {
        return;
    }
    std::size_t connections = 0;
    if (const auto pool = pool_.lock()) {
        connections = pool->releaseIdleMemory();
    }
    // Handed back without moving the starting point of the loop's own check,
    // which would otherwise give back at every pass's end what the pass
    // maps again.
    platform::returnFreeMemoryWhileIdle();
    lastReleasedPeriod_ = period;
    ++releases_;
    SyncLog::sync()->debug("Quiet for {} ms: page caches of {} database connections freed, free heap pages handed back",
                           delay_.count(), connections);
    if (releasedHandler_) {
        releasedHandler_(period);
    }
}

} // namespace korvana::sync
