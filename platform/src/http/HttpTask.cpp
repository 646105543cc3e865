/*
 * Implements the handle a caller keeps for a request and the part of the shared transfer behind it
 * that reports back. The handle holds no state of its own: it reads the transfer's constants and
 * atomics and forwards cancellation. The `finished` flag decides which result reaches the
 * completion, and the transfer's destructor releases its files.
 */
#include "HttpEngine.h"
#include "HttpTransfer.h"

#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/HttpTask.h>

#include <unistd.h>

namespace korvana::platform {

namespace detail {

namespace {
// Relaxed order is enough for this counter, since only the uniqueness of the numbers matters.
std::atomic<std::uint64_t> nextTaskIdentifier{1};
}

HttpTransfer::HttpTransfer(HttpTask::Kind kind_, HttpRequest request_, std::shared_ptr<DispatchQueue> queue_,
                           HttpCompletion completion, HttpProgressHandler progress_)
    : id(nextTaskIdentifier.fetch_add(1, std::memory_order_relaxed))
    , kind(kind_)
    , request(std::move(request_))
    , queue(std::move(queue_))
    , progress(std::move(progress_))
    , completion_(std::move(completion))
{
}

HttpTransfer::~HttpTransfer()
{
    if (uploadFd >= 0) {
        ::close(uploadFd);
    }
    if (tempFd >= 0) {
        ::close(tempFd);
    }
    // A path still set here means the file is removed; code that keeps the file must clear
    // `tempPath` first.
    if (!tempPath.empty()) {
        ::unlink(tempPath.c_str());
    }
}

bool HttpTransfer::deliver(HttpResult result)
{
    // The exchange lets a single caller through, so the non-atomic `completion_` below is touched
    // by one thread only.
    if (finished.exchange(true, std::memory_order_acq_rel)) {
        return false;
    }
    auto completion = std::move(completion_);
    completion_ = nullptr;
    if (completion && !queue) {
        // Taken where the transfer ended (see `HttpSession::streamRequest`).
        completion(std::move(result));
    } else if (completion) {
        queue->async([completion = std::move(completion), result = std::move(result)]() mutable {
            completion(std::move(result));
        });
    }
    // True even when there was no completion to call: the transfer is now finished.
    return true;
}

void HttpTransfer::postProgress(HttpProgress report)
{
    if (!progress) {
        return;
    }
    DispatchQueue::main()->async([handler = progress, report] { handler(report); });
}

void HttpTransfer::cancel()
{
    // Set before the engine is asked, so `state()` reports `canceling` at once. Without a live
    // engine only this flag changes, and no result is delivered from here.
    cancelRequested.store(true, std::memory_order_release);
    if (finished.load(std::memory_order_acquire)) {
        return;
    }
    if (auto owner = engine.lock()) {
        owner->requestCancel(id);
    }
}

} // namespace detail

HttpTask::HttpTask(std::shared_ptr<detail::HttpTransfer> transfer)
    : transfer_(std::move(transfer))
{
}

std::uint64_t HttpTask::taskIdentifier() const noexcept { return transfer_->id; }

HttpTask::Kind HttpTask::kind() const noexcept { return transfer_->kind; }

const HttpRequest& HttpTask::request() const noexcept { return transfer_->request; }

HttpTask::State HttpTask::state() const noexcept
{
    // Checked first: a transfer cancelled after it finished still reports `completed`.
    if (transfer_->finished.load(std::memory_order_acquire)) {
        return State::completed;
    }
    return transfer_->cancelRequested.load(std::memory_order_acquire) ? State::canceling : State::running;
}

std::size_t HttpTask::retryCount() const noexcept { return transfer_->retries.load(std::memory_order_acquire); }

std::optional<int> HttpTask::statusCode() const noexcept
{
    // The status starts at 0, which is reported as no status code yet.
    const int status = transfer_->status.load(std::memory_order_acquire);
    return status > 0 ? std::optional<int>(status) : std::nullopt;
}

void HttpTask::cancel() { transfer_->cancel(); }

} // namespace korvana::platform
