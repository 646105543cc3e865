#pragma once

#include <KorvanaPlatform/sqlite/DatabasePool.h>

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

/// A private folder under the system's temporary folder, removed with its
/// content at the end of the test.
class TemporaryFolder {
public:
    TemporaryFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "korvana-sqlite-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    ~TemporaryFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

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
        return changed_.wait_for(lock, timeout, [&] { return set_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool set_ = false;
};

inline std::shared_ptr<DatabasePool> openPool(const std::filesystem::path& path, DatabaseConfiguration configuration = {})
{
    auto pool = DatabasePool::open(path, std::move(configuration));
    if (!pool) {
        ADD_FAILURE() << "could not open " << path << ": " << pool.error().description();
        return nullptr;
    }
    return *pool;
}

} // namespace korvana::platform::testing
