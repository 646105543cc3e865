#pragma once

// Helpers of the business tests: collecting completions, reading the info
// lines of the business channels, and capturing every log line.

#include <KorvanaBusiness/BusinessError.h>
#include <KorvanaBusiness/BusinessLog.h>

#include <KorvanaCommon/Result.h>
#include <KorvanaPlatform/Logger.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace korvana::business::testing {

/// Collects the results of completions and lets the test wait for them.
template <class T>
class Results {
public:
    using Result = common::Result<T, BusinessError>;

    std::function<void(Result)> completion()
    {
        return [this](Result result) {
            std::lock_guard lock(mutex_);
            results_.push_back(std::move(result));
            changed_.notify_all();
        };
    }
    std::vector<Result> waitFor(std::size_t count, std::chrono::seconds timeout = std::chrono::seconds(60))
    {
        std::unique_lock lock(mutex_);
        EXPECT_TRUE(changed_.wait_for(lock, timeout, [&] { return results_.size() >= count; }))
            << "only " << results_.size() << " of " << count << " results";
        return results_;
    }
    Result one()
    {
        auto all = waitFor(1);
        return all.empty() ? Result(std::unexpected(BusinessError::unsupported("no result"))) : all.front();
    }
    std::size_t count() const
    {
        std::lock_guard lock(mutex_);
        return results_.size();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Result> results_;
};

/// The business channels write errors only; a test that reads their info
/// lines raises the verbosity for its own duration.
class VerboseChannel {
public:
    explicit VerboseChannel(BusinessLogChannel channel)
        : channel_(BusinessLog::channel(channel))
        , previous_(channel_.verbosity())
    {
        channel_.setVerbosity(platform::LogVerbosity::debug);
    }
    ~VerboseChannel() { channel_.setVerbosity(previous_); }
    VerboseChannel(const VerboseChannel&) = delete;
    VerboseChannel& operator=(const VerboseChannel&) = delete;

private:
    platform::LogChannel& channel_;
    std::uint8_t previous_;
};

/// Every line written on any channel while it exists, as the sinks see it.
class AllLogLines {
public:
    AllLogLines()
        : handle_(platform::Logger::addSink([this](const platform::LogRecord&, std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        }))
    {
    }
    std::vector<std::string> lines() const
    {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    /// The lines that contain `secret`.
    std::vector<std::string> linesContaining(const std::string& secret) const
    {
        std::vector<std::string> found;
        for (const auto& line : lines()) {
            if (line.find(secret) != std::string::npos) {
                found.push_back(line);
            }
        }
        return found;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    platform::Logger::SinkHandle handle_;
};

} // namespace korvana::business::testing
