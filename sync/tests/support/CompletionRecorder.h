#pragma once

// Records every call of one completion, from whichever thread, and whether
// the last one came on the main queue.

#include "support/ListenerFakes.h"

#include <KorvanaPlatform/DispatchQueue.h>

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>

namespace korvana::sync::testing {

template <class Result>
class CompletionRecorder {
public:
    std::function<void(Result)> completion()
    {
        return [this](Result result) {
            std::lock_guard lock(mutex_);
            ++count_;
            onMain_ = platform::DispatchQueue::current() == platform::DispatchQueue::main();
            result_ = std::move(result);
        };
    }
    /// Pumps the main loop until the completion was called, lets what is
    /// still queued there run (a second call would show), and expects one call.
    Result wait()
    {
        EXPECT_TRUE(pumpUntil([&] { return count() > 0; }));
        platform::DispatchQueue::drainMainQueue();
        std::lock_guard lock(mutex_);
        EXPECT_EQ(count_, 1);
        return std::move(*result_);
    }
    int count() const
    {
        std::lock_guard lock(mutex_);
        return count_;
    }
    bool cameOnMain() const
    {
        std::lock_guard lock(mutex_);
        return onMain_;
    }

private:
    mutable std::mutex mutex_;
    int count_ = 0;
    bool onMain_ = false;
    std::optional<Result> result_;
};

} // namespace korvana::sync::testing
