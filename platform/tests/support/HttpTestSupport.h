#pragma once

#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/HttpRetrier.h>
#include <KorvanaPlatform/HttpSession.h>
#include <KorvanaPlatform/HttpTask.h>

#include "TemporaryFolder.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korvana::platform::testing {

/// The name the HTTP and file-event tests know the temporary folder by.
using ScratchFolder = TemporaryFolder;

/// A queue for the completions of a test's requests.
inline std::shared_ptr<DispatchQueue> completionQueue()
{
    return DispatchQueue::create("HttpTests.completions");
}

/// A GET of `url`, with the given timeout or the session's.
inline HttpRequest get(std::string url, std::optional<std::chrono::duration<double>> timeout = std::nullopt)
{
    HttpRequest request;
    request.url = std::move(url);
    request.timeoutInterval = timeout;
    return request;
}

/// Collects the completions of one task and lets a test wait for the first.
class ResultBox {
public:
    HttpCompletion completion()
    {
        return [this](HttpResult result) {
            std::lock_guard lock(mutex_);
            ++calls_;
            if (!result_) {
                result_ = std::move(result);
            }
            done_.notify_all();
        };
    }

    /// The result, or none when no completion came within `timeout`.
    std::optional<HttpResult> wait(std::chrono::steady_clock::duration timeout = std::chrono::seconds(20))
    {
        std::unique_lock lock(mutex_);
        done_.wait_for(lock, timeout, [this] { return result_.has_value(); });
        return result_;
    }

    int calls() const
    {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable done_;
    std::optional<HttpResult> result_;
    int calls_ = 0;
};

/// Retries every failure the predicate accepts, up to `limit` times, and
/// records what it was asked.
class RecordingRetrier final : public HttpRetrier {
public:
    explicit RecordingRetrier(std::size_t limit, std::chrono::milliseconds delay = std::chrono::milliseconds(10))
        : limit_(limit)
        , delay_(delay)
    {
    }

    void retry(const HttpTask& task, const HttpError& error,
               std::function<void(HttpRetryDecision)> completion) override
    {
        {
            std::lock_guard lock(mutex_);
            counts_.push_back(task.retryCount());
            codes_.push_back(error.isTransportError() ? error.code() : *error.statusCode());
        }
        completion(task.retryCount() < limit_ ? HttpRetryDecision::retryAfter(delay_)
                                              : HttpRetryDecision::doNotRetry());
    }

    std::vector<std::size_t> counts() const
    {
        std::lock_guard lock(mutex_);
        return counts_;
    }
    std::vector<int> codes() const
    {
        std::lock_guard lock(mutex_);
        return codes_;
    }

private:
    const std::size_t limit_;
    const std::chrono::milliseconds delay_;
    mutable std::mutex mutex_;
    std::vector<std::size_t> counts_;
    std::vector<int> codes_;
};

inline std::string text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

inline std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

/// The entries of `folder` by file name.
inline std::vector<std::string> entries(const std::filesystem::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace korvana::platform::testing
