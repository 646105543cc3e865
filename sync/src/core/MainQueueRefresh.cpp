#include <KorvanaSync/core/MainQueueRefresh.h>

#include <KorvanaPlatform/DispatchQueue.h>

#include <utility>

namespace korvana::sync {

std::shared_ptr<MainQueueRefresh> MainQueueRefresh::create(std::function<void()> refresh)
{
    return std::make_shared<MainQueueRefresh>(PrivateTag{}, std::move(refresh));
}

MainQueueRefresh::MainQueueRefresh(PrivateTag, std::function<void()> refresh)
    : refresh_(std::move(refresh))
{
}

void MainQueueRefresh::request()
{
    {
        std::lock_guard lock(mutex_);
        if (queued_) {
            requestedMeanwhile_ = true;
            return;
        }
        queued_ = true;
    }
    platform::DispatchQueue::main()->async([self = shared_from_this()] { self->run(); });
}

void MainQueueRefresh::run()
{
    bool again = false;
    {
        std::lock_guard lock(mutex_);
        queued_ = false;
        again = std::exchange(requestedMeanwhile_, false);
    }
    if (refresh_) {
        refresh_();
    }
    // The requests that came while this block waited may follow blocks queued
    // after it: one more run behind those.
    if (again) {
        request();
    }
}

} // namespace korvana::sync
