#pragma once

#include <KorvanaPlatform/Clock.h>
#include <KorvanaPlatform/HttpRetrier.h>
#include <KorvanaPlatform/HttpSession.h>
#include <KorvanaPlatform/HttpSessionConfiguration.h>

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace korvana::platform::detail {

class HttpTransfer;

struct HttpHostSlots;

/// The transfer engine of one session: a libcurl multi handle driven by one
/// I/O thread. Other threads talk to it through a command queue and a wakeup;
/// everything about a running transfer happens on the I/O thread, which is
/// what makes every outcome (done, failed, retried, cancelled) decided once.
///
/// libcurl only gets the transfers that may run: at most the session's
/// connections per host, the others wait in the engine's queue of their host
/// (first come, first served) without an easy handle and without a clock
/// running against them. Time-outs are kept in one ordered set, so that a pass
/// of the loop costs what is due, not what is queued. Retry delays run on the
/// session's `Clock`, which hands the re-send back to the I/O thread.
class HttpEngine : public std::enable_shared_from_this<HttpEngine> {
public:
    explicit HttpEngine(HttpSessionConfiguration configuration);
    ~HttpEngine();
    HttpEngine(const HttpEngine&) = delete;
    HttpEngine& operator=(const HttpEngine&) = delete;

    void start();
    /// Cancels everything left and stops the thread.
    void shutdown();

    void submit(std::shared_ptr<HttpTransfer> transfer);
    void requestCancel(std::uint64_t id);
    void cancelAll();

    std::shared_ptr<HttpRetrier> retrier() const;
    void setRetrier(std::shared_ptr<HttpRetrier> retrier);

    /// Ready at the end of the engine's destructor.
    std::shared_future<void> ended() const { return endedFuture_; }

private:
    using SteadyClock = std::chrono::steady_clock;

    struct Command {
        enum class Kind { start, cancel, cancelAll, decision, resend } kind;
        std::shared_ptr<HttpTransfer> transfer;
        std::uint64_t id = 0;
        HttpRetryDecision decision;
    };

    void post(Command command);
    void run();
    void handle(Command& command);
    /// Applies the retrier's answer for a transfer awaiting it.
    void decide(const std::shared_ptr<HttpTransfer>& transfer, HttpRetryDecision decision);
    /// Puts `transfer` in its host's queue (at the front when it was sent
    /// before) and starts what the host's free connections allow.
    void enqueue(const std::shared_ptr<HttpTransfer>& transfer, bool first);
    /// Starts waiting transfers of `host` while it has free connections.
    void startWaiting(HttpHostSlots& host);
    /// The same for every host a finished transfer has made room at.
    void startWaitingWhereRoom();
    void startAttempt(const std::shared_ptr<HttpTransfer>& transfer);
    /// Has the clock post a re-send of `transfer` once `delay` has passed.
    void scheduleResend(HttpTransfer& transfer, Clock::Duration delay);
    bool configure(HttpTransfer& transfer);
    void completed(CURL* easy, CURLcode code);
    void failed(const std::shared_ptr<HttpTransfer>& transfer, HttpError error);
    void finish(const std::shared_ptr<HttpTransfer>& transfer, HttpResult result);
    /// Takes the transfer back from libcurl (if it has it) and frees its
    /// connection slot and its time-out.
    void detach(HttpTransfer& transfer);
    void arm(HttpTransfer& transfer, SteadyClock::time_point deadline);
    void disarm(HttpTransfer& transfer);
    void checkDeadlines(SteadyClock::time_point now);
    int pollTimeoutMs(SteadyClock::time_point now) const;

    CURL* takeHandle();
    void returnHandle(CURL* easy);

    const HttpSessionConfiguration configuration_;
    const std::shared_ptr<Clock> clock_;
    /// The trusted certificates file every TLS connection verifies against:
    /// the configured one, else libcurl's own default. Its certificates are
    /// parsed once and given to each new connection; none when libcurl does
    /// not tell its default, and then libcurl reads its files itself.
    const std::optional<std::filesystem::path> trustFile_;

    mutable std::mutex mutex_;
    std::deque<Command> commands_;
    bool stopping_ = false;
    /// The I/O thread found no command and waits (or is about to wait) in
    /// the poll: the next command wakes it. While it works it takes every
    /// command before it waits again, so a command needs no wakeup then.
    bool waiting_ = false;
    std::shared_ptr<HttpRetrier> retrier_;
    std::thread thread_;

    CURLM* multi_ = nullptr;
    const std::size_t connectionsPerHost_;
    // I/O thread only.
    std::unordered_map<std::uint64_t, std::shared_ptr<HttpTransfer>> transfers_;
    /// By origin; never removed (a session talks to a handful of hosts), so
    /// that transfers may point at theirs.
    std::unordered_map<std::string, std::unique_ptr<HttpHostSlots>> hosts_;
    std::vector<HttpHostSlots*> hostsWithRoom_;
    /// (deadline, transfer id) of every armed transfer.
    std::set<std::pair<SteadyClock::time_point, std::uint64_t>> deadlines_;
    std::vector<CURL*> pool_;

    std::promise<void> ended_;
    const std::shared_future<void> endedFuture_ = ended_.get_future().share();
};

} // namespace korvana::platform::detail
