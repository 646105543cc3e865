/*
 * Lets tests put the steps of several threads in order, and opens pools so that a failed open is
 * reported as a test failure.
 */
#pragma once

#include <KorvanaPlatform/sqlite/DatabasePool.h>

#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace korvana::platform::testing {

/// A condition shared between threads, waited on with a deadline.
class Signal {
public:
    void set()
    {
        {
            std::lock_guard lock(mutex_);
            set_ = true;
        }
        changed_.notify_all();
    }

    /// Whether the signal was set within `timeout`.
    bool wait(std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        std::unique_lock lock(mutex_);
        // The flag is tested before blocking, so a set() that came first is not missed, and a
        // spurious wakeup does not end the wait.
        return changed_.wait_for(lock, timeout, [&] { return set_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    // Never goes back to false: each signal serves for one event.
    bool set_ = false;
};

inline std::shared_ptr<DatabasePool> openPool(const std::filesystem::path& path, DatabaseConfiguration configuration = {})
{
    auto pool = DatabasePool::open(path, std::move(configuration));
    if (!pool) {
        // Records the failure without ending the test, so callers must check for null.
        ADD_FAILURE() << "could not open " << path << ": " << pool.error().description();
        return nullptr;
    }
    return *pool;
}

} // namespace korvana::platform::testing
