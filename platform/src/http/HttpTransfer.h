#pragma once

#include "UrlPolicy.h"

#include <KorvanaPlatform/DispatchWorkItem.h>
#include <KorvanaPlatform/HttpSession.h>

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvana::platform::detail {

class HttpEngine;
class HttpTransfer;

/// A session's transfers to one host (scheme, host and port): how many of
/// them libcurl has, and the ones waiting for their turn, first come first.
/// I/O thread only.
struct HttpHostSlots {
    std::size_t running = 0;
    std::list<std::shared_ptr<HttpTransfer>> waiting;
};

/// The state of one request. The fields up to `progress` are fixed before the
/// transfer reaches the engine; the atomics may be read anywhere; the rest
/// belongs to the engine's I/O thread.
class HttpTransfer {
public:
    using SteadyClock = std::chrono::steady_clock;

    HttpTransfer(HttpTask::Kind kind, HttpRequest request, std::shared_ptr<DispatchQueue> queue,
                 HttpCompletion completion, HttpProgressHandler progress);
    ~HttpTransfer();
    HttpTransfer(const HttpTransfer&) = delete;
    HttpTransfer& operator=(const HttpTransfer&) = delete;

    /// Hands `result` to the completion on the caller's queue (without one: at
    /// once, on this thread) unless a result was handed over before. Returns
    /// whether this call delivered.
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
    std::string origin;                     ///< scheme://host:port of the URL
    ParsedUrl parsedUrl;                    ///< the URL as libcurl takes it, when the check parsed it so
    int uploadFd = -1;                      ///< an upload's file
    std::uint64_t uploadStart = 0;          ///< first byte of the upload's range
    std::uint64_t uploadSize = 0;           ///< bytes the upload sends
    std::optional<std::vector<std::uint8_t>> uploadBytes;
    std::filesystem::path destination;      ///< a download's destination
    std::filesystem::path tempPath;         ///< a download's temporary file
    int tempFd = -1;                        ///< the file a download's body is written to
    bool inPlace = false;                   ///< written straight into `destination`
    std::shared_ptr<HttpBodySink> sink;     ///< takes a streamed download's body instead of a file

    // I/O thread only.
    /// `queued`: waiting for a connection to its host; `active`: handed to
    /// libcurl; `awaitingDecision`: failed, the retrier is asked;
    /// `waitingToRetry`: sent again once the retry delay has passed.
    enum class Phase { idle, queued, active, awaitingDecision, waitingToRetry };
    Phase phase = Phase::idle;
    HttpHostSlots* host = nullptr;
    std::list<std::shared_ptr<HttpTransfer>>::iterator waitingPosition; ///< while `queued`
    bool holdsSlot = false;                 ///< counted in `host->running`
    /// While active, when the idle time-out is checked next. Only set while armed.
    std::optional<SteadyClock::time_point> deadline;
    /// While waiting to retry: the re-send the session's clock will post.
    std::shared_ptr<DispatchWorkItem> resend;
    CURL* easy = nullptr;
    /// The header fields' lines given to libcurl, each ended by a NUL, and
    /// the list's nodes, which point into them; kept while libcurl has the
    /// transfer.
    std::string headerLines;
    std::vector<curl_slist> headerNodes;
    SteadyClock::time_point lastActivity{};
    SteadyClock::duration idleTimeout{};
    std::optional<HttpError> abortReason;
    std::optional<HttpError> pendingError;
    HttpResponse response;
    bool bodyToFile = false;
    std::uint64_t uploadPosition = 0;
    std::int64_t lastCount = -1;
    std::int64_t lastTotal = -1;
    SteadyClock::time_point lastProgressPost{};
    std::int64_t lastPostedCount = -1;
    char errorBuffer[CURL_ERROR_SIZE] = {};

private:
    HttpCompletion completion_;
};

} // namespace korvana::platform::detail
