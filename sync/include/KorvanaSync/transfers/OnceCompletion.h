#pragma once

#include <functional>
#include <mutex>
#include <utility>

namespace korvana::sync {

/// A requester's completion that runs at most once, whoever calls it and from
/// whichever thread: the first call runs it (when there is one), later calls
/// do nothing.
template <class Result>
class OnceCompletion {
public:
    using Completion = std::function<void(Result)>;

    explicit OnceCompletion(Completion completion)
        : completion_(std::move(completion))
    {
    }

    /// Returns whether this was the first call.
    bool operator()(Result result)
    {
        Completion completion;
        {
            std::lock_guard lock(mutex_);
            if (completed_) {
                return false;
            }
            completed_ = true;
            completion = std::move(completion_);
        }
        if (completion) {
            completion(std::move(result));
        }
        return true;
    }

private:
    std::mutex mutex_;
    Completion completion_;
    bool completed_ = false;
};

} // namespace korvana::sync
