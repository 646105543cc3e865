#pragma once

#include <KorvanaPlatform/HttpSession.h>

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

namespace korvana::platform::detail {

class HttpEngine;

/// The state of one request. The fields up to `progress` are fixed before the
/// transfer reaches the engine; the atomics may be read anywhere; the rest
/// belongs to the engine's I/O thread.
class HttpTransfer {
public:
    using Clock = std::chrono::steady_clock;

    HttpTransfer(HttpTask::Kind kind, HttpRequest request, std::shared_ptr<DispatchQueue> queue,
                 HttpCompletion completion, HttpProgressHandler progress);
    ~HttpTransfer();
    HttpTransfer(const HttpTransfer&) = delete;
    HttpTransfer& operator=(const HttpTransfer&) = delete;

    /// Hands `result` to the completion on the caller's queue unless a result
    /// was handed over before. Returns whether this call delivered.
    bool deliver(HttpResult result);

    /// Posts a progress report to the main queue (when a handler was given).
    void postProgress(HttpProgress progress);

    void cancel();

    const std::uint64_t id;
    const HttpTask::Kind kind;
    const HttpRequest request;
    const std::shared_ptr<DispatchQueue> queue;
    const HttpProgressHandler progress;
    std::weak_ptr<HttpEngine> engine;

    std::atomic<bool> cancelRequested{false};
    std::atomic<bool> finished{false};
    std::atomic<int> status{0};
    std::atomic<std::size_t> retries{0};

    // Set up before submission, then owned by the I/O thread.
    bool loopback = false;
    int uploadFd = -1;                      ///< an upload's file
    std::uint64_t uploadStart = 0;          ///< first byte of the upload's range
    std::uint64_t uploadSize = 0;           ///< bytes the upload sends
    std::optional<std::vector<std::uint8_t>> uploadBytes;
    std::filesystem::path destination;      ///< a download's destination
    std::filesystem::path tempPath;         ///< a download's temporary file
    int tempFd = -1;

    // I/O thread only.
    enum class Phase { idle, active, awaitingDecision, waitingToRetry };
    Phase phase = Phase::idle;
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    Clock::time_point lastActivity{};
    Clock::duration idleTimeout{};
    Clock::time_point retryDue{};
    std::optional<HttpError> abortReason;
    std::optional<HttpError> pendingError;
    HttpResponse response;
    bool bodyToFile = false;
    std::uint64_t uploadPosition = 0;
    std::int64_t lastCount = -1;
    std::int64_t lastTotal = -1;
    Clock::time_point lastProgressPost{};
    std::int64_t lastPostedCount = -1;
    char errorBuffer[CURL_ERROR_SIZE] = {};

private:
    HttpCompletion completion_;
};

} // namespace korvana::platform::detail
