#pragma once

#include <KorvanaCommon/Cancelable.h>

#include <memory>
#include <mutex>

namespace korvana::sync {

/// The step a transfer task is running (a request, a hash computation, a
/// block comparison or a sub-task) and whether the task was cancelled, so
/// that `cancel()` from any thread reaches the step in flight. A step set
/// after the cancel is cancelled at once.
class RequestSlot {
public:
    /// Keeps `request` as the running step. False when the task was
    /// cancelled already: the step is then cancelled at once.
    bool set(std::shared_ptr<common::Cancelable> request)
    {
        {
            std::lock_guard lock(mutex_);
            if (!cancelled_) {
                request_ = std::move(request);
                return true;
            }
        }
        if (request) {
            request->cancel();
        }
        return false;
    }
    /// Like `set`, but keeps a step set meanwhile by a faster completion.
    void setUnlessReplaced(std::shared_ptr<common::Cancelable> request)
    {
        {
            std::lock_guard lock(mutex_);
            if (!cancelled_) {
                if (!request_) {
                    request_ = std::move(request);
                }
                return;
            }
        }
        if (request) {
            request->cancel();
        }
    }
    void clear()
    {
        std::lock_guard lock(mutex_);
        request_.reset();
    }
    /// Marks the task cancelled and cancels the running step; returns whether
    /// there was one.
    bool cancel()
    {
        std::shared_ptr<common::Cancelable> request;
        {
            std::lock_guard lock(mutex_);
            cancelled_ = true;
            request = request_;
        }
        if (request) {
            request->cancel();
        }
        return request != nullptr;
    }
    bool isCancelled() const
    {
        std::lock_guard lock(mutex_);
        return cancelled_;
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<common::Cancelable> request_;
    bool cancelled_ = false;
};

} // namespace korvana::sync
