#include "HttpEngine.h"

#include "CookieShare.h"
#include "CurlGlobal.h"
#include "HttpLog.h"
#include "HttpTransfer.h"
#include "UrlPolicy.h"
#include "tls/TrustedCertificates.h"

#include <KorvanaPlatform/BodyBufferPool.h>
#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/DispatchWorkItem.h>
#include <KorvanaPlatform/Redaction.h>

#include <fmt/format.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <thread>
#include <fcntl.h>
#include <unistd.h>

namespace korvana::platform::detail {

namespace {

using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto progressInterval = 50ms;
/// How much of a refused download's body is kept for the caller (error texts).
constexpr std::size_t maximumErrorBodySize = 1024 * 1024;
/// The most room set aside up front for a body held in memory, whatever
/// length the answer announces.
constexpr std::size_t maximumBodyReservation = 64 * 1024 * 1024;
/// Easy handles kept for reuse: as many as one host's connections, by default.
constexpr std::size_t handlePoolSize = HttpSessionConfiguration::defaultMaximumConnectionsPerHost;
/// libcurl's receive buffer for a download into a file or a ranged fetch, and
/// its read size for an upload: large bodies move in fewer, larger pieces (the defaults are 16
/// and 64 KiB). 512 KiB is the largest receive buffer libcurl takes; small
/// data calls keep the default.
constexpr long fileTransferBufferSize = 512L * 1024;
/// The smallest upload buffer libcurl takes.
constexpr long smallestUploadBufferSize = 16L * 1024;
/// Idle connections the engine keeps open, as a multiple of one host's
/// connections: room for the hosts a session talks to at once.
constexpr std::size_t keptConnectionsPerHostLimit = 4;

SteadyClock::duration toClock(std::chrono::duration<double> seconds, double smallest = 0.001)
{
    const double clamped = std::clamp(seconds.count(), smallest, 1e9);
    return std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(clamped));
}

long toMilliseconds(SteadyClock::duration duration)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
    return static_cast<long>(std::clamp<long long>(ms, 1, LONG_MAX));
}

bool acceptable(const HttpRequest& request, long status)
{
    if (!request.acceptableStatusCodes) {
        return true;
    }
    return status >= request.acceptableStatusCodes->first && status <= request.acceptableStatusCodes->second;
}

HttpError cancelledError() { return HttpError(HttpError::Kind::cancelled, "The request was cancelled."); }

HttpError mapCurlError(CURLcode code, long osErrno, const char* buffer)
{
    using Kind = HttpError::Kind;
    Kind kind = Kind::other;
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT: kind = Kind::timedOut; break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: kind = Kind::cannotFindHost; break;
    case CURLE_COULDNT_CONNECT:
        kind = (osErrno == ENETUNREACH || osErrno == ENETDOWN) ? Kind::notConnectedToInternet
                                                                : Kind::cannotConnectToHost;
        break;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: kind = Kind::networkConnectionLost; break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_USE_SSL_FAILED: kind = Kind::secureConnectionFailed; break;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH: kind = Kind::serverCertificateUntrusted; break;
    case CURLE_TOO_MANY_REDIRECTS: kind = Kind::tooManyRedirects; break;
    case CURLE_URL_MALFORMAT: kind = Kind::badURL; break;
    case CURLE_UNSUPPORTED_PROTOCOL: kind = Kind::unsupportedURL; break;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING: kind = Kind::badServerResponse; break;
    case CURLE_WRITE_ERROR:
    case CURLE_READ_ERROR: kind = Kind::fileError; break;
    case CURLE_ABORTED_BY_CALLBACK: kind = Kind::cancelled; break;
    default: break;
    }
    const std::string text = (buffer != nullptr && *buffer != '\0') ? buffer : curl_easy_strerror(code);
    return HttpError(kind, scrubSecrets(text), static_cast<int>(code));
}

bool writeAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

void restartFile(HttpTransfer& transfer)
{
    if (transfer.sink) {
        transfer.sink->restart();
    }
    if (transfer.tempFd >= 0) {
        // An in-place destination is written over from its start, never cut.
        if ((!transfer.inPlace && ::ftruncate(transfer.tempFd, 0) != 0) ||
            ::lseek(transfer.tempFd, 0, SEEK_SET) != 0) {
            transfer.abortReason = HttpError(HttpError::Kind::fileError,
                                             fmt::format("Cannot reset the download file: {}", std::strerror(errno)));
        }
    }
}

/// The refusal of the redirect the answer whose header just ended asks for,
/// if any: every "Location" field is checked, libcurl follows the first.
std::optional<HttpError> refusedRedirect(HttpTransfer& transfer)
{
    char* current = nullptr;
    curl_easy_getinfo(transfer.easy, CURLINFO_EFFECTIVE_URL, &current);
    const std::string from = current != nullptr ? current : transfer.request.url;
    for (const auto& [name, value] : transfer.response.headers) {
        if (HttpHeaders::namesEqual(name, "Location") && !value.empty()) {
            if (auto refusal = checkRedirect(from, value)) {
                return refusal;
            }
        }
    }
    return std::nullopt;
}

// --- libcurl callbacks (run on the I/O thread) ---

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<HttpTransfer*>(user);
    const std::size_t length = size * count;
    transfer.lastActivity = SteadyClock::now();
    const std::string_view line = trimmed(std::string_view(data, length));
    if (line.starts_with("HTTP/")) {
        // A new answer (after a redirect or an interim 1xx) replaces the previous one.
        transfer.response.headers = HttpHeaders();
        transfer.response.body.clear();
        transfer.bodyToFile = false;
        restartFile(transfer);
        const auto space = line.find(' ');
        if (space != std::string_view::npos && line.size() >= space + 4) {
            int status = 0;
            for (char c : line.substr(space + 1, 3)) {
                status = status * 10 + (c - '0');
            }
            transfer.status.store(status, std::memory_order_release);
        }
    } else if (line.empty()) {
        long status = 0;
        curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
        transfer.response.statusCode = static_cast<int>(status);
        transfer.bodyToFile = transfer.kind == HttpTask::Kind::download && acceptable(transfer.request, status);
        if (transfer.kind != HttpTask::Kind::download) {
            // A body held in memory (a file's part, say) grows once, not by
            // doubling; a large one reuses storage a finished body gave back.
            if (curl_off_t announced = -1;
                curl_easy_getinfo(transfer.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
                announced > 0) {
                const auto room = std::min(static_cast<std::size_t>(announced), maximumBodyReservation);
                auto& body = transfer.response.body;
                if (room >= BodyBufferPool::minimumKeptCapacity && body.capacity() < room) {
                    body = BodyBufferPool::shared().take(room);
                } else {
                    body.reserve(room);
                }
            }
        }
        if (status >= 300 && status < 400) {
            // libcurl follows the redirect once this answer has ended; a
            // target this layer would not send a request to ends the
            // transfer here, before anything is sent there.
            if (auto refusal = refusedRedirect(transfer)) {
                transfer.abortReason = std::move(refusal);
                return 0;
            }
        }
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        transfer.response.headers.add(std::string(trimmed(line.substr(0, colon))),
                                      std::string(trimmed(line.substr(colon + 1))));
    }
    return length;
}

std::size_t onWrite(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<HttpTransfer*>(user);
    const std::size_t length = size * count;
    transfer.lastActivity = SteadyClock::now();
    if (transfer.bodyToFile && transfer.sink) {
        if (!transfer.sink->receive(std::span(reinterpret_cast<const std::uint8_t*>(data), length))) {
            transfer.abortReason = HttpError(HttpError::Kind::fileError, "The receiver refused the download.");
            return 0;
        }
        return length;
    }
    if (transfer.bodyToFile) {
        if (!writeAll(transfer.tempFd, data, length)) {
            transfer.abortReason = HttpError(HttpError::Kind::fileError,
                                             fmt::format("Cannot write the download: {}", std::strerror(errno)));
            return 0;
        }
        return length;
    }
    auto& body = transfer.response.body;
    std::size_t keep = length;
    if (transfer.kind == HttpTask::Kind::download) {
        keep = std::min(length, maximumErrorBodySize - std::min(maximumErrorBodySize, body.size()));
    }
    body.insert(body.end(), data, data + keep);
    return length;
}

std::size_t onRead(char* buffer, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<HttpTransfer*>(user);
    const std::uint64_t remaining = transfer.uploadSize - std::min(transfer.uploadSize, transfer.uploadPosition);
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(size * count, remaining));
    if (wanted == 0) {
        return 0;
    }
    std::size_t got = 0;
    if (transfer.uploadBytes) {
        std::memcpy(buffer, transfer.uploadBytes->data() + transfer.uploadPosition, wanted);
        got = wanted;
    } else {
        const ssize_t r = ::pread(transfer.uploadFd, buffer, wanted,
                                  static_cast<off_t>(transfer.uploadStart + transfer.uploadPosition));
        if (r <= 0) {
            transfer.abortReason = HttpError(
                HttpError::Kind::fileError,
                r < 0 ? fmt::format("Cannot read the upload file: {}", std::strerror(errno))
                      : std::string("The upload file became shorter while it was sent."));
            return CURL_READFUNC_ABORT;
        }
        got = static_cast<std::size_t>(r);
    }
    transfer.uploadPosition += got;
    transfer.lastActivity = SteadyClock::now();
    return got;
}

int onSeek(void* user, curl_off_t offset, int origin)
{
    auto& transfer = *static_cast<HttpTransfer*>(user);
    if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > transfer.uploadSize) {
        return CURL_SEEKFUNC_FAIL;
    }
    transfer.uploadPosition = static_cast<std::uint64_t>(offset);
    return CURL_SEEKFUNC_OK;
}

int onProgress(void* user, curl_off_t downloadTotal, curl_off_t downloaded, curl_off_t, curl_off_t uploaded)
{
    auto& transfer = *static_cast<HttpTransfer*>(user);
    const bool upload = transfer.kind == HttpTask::Kind::upload;
    const std::int64_t count = upload ? uploaded : downloaded;
    const std::int64_t total = upload ? static_cast<std::int64_t>(transfer.uploadSize)
                                      : (downloadTotal > 0 ? downloadTotal : -1);
    const auto now = SteadyClock::now();
    if (count != transfer.lastCount) {
        transfer.lastCount = count;
        transfer.lastActivity = now;
    }
    transfer.lastTotal = total;
    if (transfer.progress && count != transfer.lastPostedCount && now - transfer.lastProgressPost >= progressInterval) {
        transfer.lastPostedCount = count;
        transfer.lastProgressPost = now;
        transfer.postProgress(HttpProgress{count, total});
    }
    return 0;
}

/// Sets up the TLS context of a new connection. It keeps the connection's
/// record buffers for its whole life: libcurl asks OpenSSL to release them
/// whenever a record is through, so that every request and every answer
/// allocated and freed 16 KiB buffers anew. And it trusts the certificates of
/// `trustFile` (when given), parsed once for the process instead of by
/// libcurl for every connection; a file that cannot be read fails the
/// connection as libcurl fails it.
CURLcode prepareTlsContext(CURL*, void* context, void* trustFile)
{
    auto* tls = static_cast<SSL_CTX*>(context);
    SSL_CTX_clear_mode(tls, SSL_MODE_RELEASE_BUFFERS);
    if (trustFile == nullptr) {
        return CURLE_OK;
    }
    const auto& file = *static_cast<const std::filesystem::path*>(trustFile);
    const auto certificates = TrustedCertificates::of(file);
    if (!certificates || !certificates->addTo(SSL_CTX_get_cert_store(tls))) {
        httpLog().warning("Cannot read the trusted certificates in {}", file.string());
        return CURLE_SSL_CACERT_BADFILE;
    }
    return CURLE_OK;
}

/// The trusted certificates file this libcurl reads when none is set.
std::optional<std::filesystem::path> libcurlTrustFile()
{
    static const std::optional<std::filesystem::path> file = [] {
        std::optional<std::filesystem::path> found;
#if LIBCURL_VERSION_NUM >= 0x075400
        ensureCurlInitialized();
        if (CURL* easy = curl_easy_init()) {
            char* path = nullptr;
            if (curl_easy_getinfo(easy, CURLINFO_CAINFO, &path) == CURLE_OK && path != nullptr && *path != '\0') {
                found.emplace(path);
            }
            curl_easy_cleanup(easy);
        }
#endif
        return found;
    }();
    return file;
}

template <typename T>
void set(CURL* easy, CURLoption option, T value)
{
    curl_easy_setopt(easy, option, value);
}

/// Whether two fields share a name (merging keeps only the last of them).
bool repeatsAName(const HttpHeaders& headers)
{
    const auto& fields = headers.fields();
    for (auto field = fields.begin(); field != fields.end(); ++field) {
        for (auto later = std::next(field); later != fields.end(); ++later) {
            if (HttpHeaders::namesEqual(field->first, later->first)) {
                return true;
            }
        }
    }
    return false;
}

} // namespace

HttpEngine::HttpEngine(HttpSessionConfiguration configuration)
    : configuration_(std::move(configuration))
    , clock_(configuration_.clock ? configuration_.clock : Clock::system())
    , trustFile_(configuration_.caFile ? configuration_.caFile : libcurlTrustFile())
    , connectionsPerHost_(std::max<std::size_t>(1, configuration_.httpMaximumConnectionsPerHost))
{
    ensureCurlInitialized();
    multi_ = curl_multi_init();
    if (multi_ == nullptr) {
        std::abort();
    }
    // The engine's queues keep to the limit; libcurl's own keeps a redirect
    // to another host to it as well.
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(connectionsPerHost_));
    // libcurl's own cache keeps four connections per transfer under way, so a
    // burst that opened a host's every connection, ending while one transfer
    // runs, would close all but four of them and open them again, each with
    // its TLS set-up, at the next burst. The cache keeps every connection the
    // limits above let open.
    constexpr auto largest = static_cast<std::size_t>(std::numeric_limits<long>::max()) / keptConnectionsPerHostLimit;
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS,
                      static_cast<long>(std::min(connectionsPerHost_, largest) * keptConnectionsPerHostLimit));
}

HttpEngine::~HttpEngine()
{
    shutdown();
    if (thread_.joinable()) {
        // Only when the I/O thread itself released the last reference.
        thread_.detach();
    }
    for (CURL* easy : pool_) {
        curl_easy_cleanup(easy);
    }
    curl_multi_cleanup(multi_);
    ended_.set_value();
}

void HttpEngine::start()
{
    thread_ = std::thread([self = shared_from_this()] { self->run(); });
}

void HttpEngine::shutdown()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    curl_multi_wakeup(multi_);
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
        thread_.join();
    }
}

void HttpEngine::submit(std::shared_ptr<HttpTransfer> transfer)
{
    post(Command{Command::Kind::start, std::move(transfer), 0, {}});
}

void HttpEngine::requestCancel(std::uint64_t id) { post(Command{Command::Kind::cancel, nullptr, id, {}}); }

void HttpEngine::cancelAll() { post(Command{Command::Kind::cancelAll, nullptr, 0, {}}); }

std::shared_ptr<HttpRetrier> HttpEngine::retrier() const
{
    std::lock_guard lock(mutex_);
    return retrier_;
}

void HttpEngine::setRetrier(std::shared_ptr<HttpRetrier> retrier)
{
    std::lock_guard lock(mutex_);
    retrier_ = std::move(retrier);
}

void HttpEngine::post(Command command)
{
    bool wake = false;
    bool refused = false;
    {
        std::lock_guard lock(mutex_);
        refused = stopping_ && command.kind == Command::Kind::start;
        if (!refused) {
            // Only a waiting I/O thread is woken, once: it then takes all that
            // came meanwhile. A busy one (the I/O thread itself, answering
            // from a callback, among them) looks at the queue before it waits.
            wake = waiting_;
            waiting_ = false;
            commands_.push_back(std::move(command));
        }
    }
    if (refused) {
        // The engine is going away: the transfer never starts. Told outside
        // the lock, as a completion without a queue runs right here.
        command.transfer->deliver(std::unexpected(cancelledError()));
        return;
    }
    if (wake) {
        curl_multi_wakeup(multi_);
    }
}

void HttpEngine::run()
{
    // Swapped with the queue of commands and emptied after each turn: the two
    // keep their storage instead of a new queue being made every turn.
    std::deque<Command> batch;
    for (;;) {
        bool stop = false;
        {
            std::lock_guard lock(mutex_);
            if (!commands_.empty()) {
                batch.swap(commands_);
            }
            stop = stopping_;
        }
        for (auto& command : batch) {
            handle(command);
        }
        batch.clear();
        if (stop) {
            break;
        }
        checkDeadlines(SteadyClock::now());
        startWaitingWhereRoom();
        int running = 0;
        curl_multi_perform(multi_, &running);
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
            if (message->msg == CURLMSG_DONE) {
                completed(message->easy_handle, message->data.result);
            }
        }
        // Transfers started here are due at once: libcurl's own time-out
        // for them ends the wait below right away.
        startWaitingWhereRoom();
        {
            std::lock_guard lock(mutex_);
            // A command that came while this turn ran is taken at once.
            waiting_ = commands_.empty() && !stopping_;
            if (!waiting_) {
                continue;
            }
        }
        curl_multi_poll(multi_, nullptr, 0, pollTimeoutMs(SteadyClock::now()), nullptr);
        std::lock_guard lock(mutex_);
        waiting_ = false;
    }
    std::vector<std::shared_ptr<HttpTransfer>> left;
    for (auto& [id, transfer] : transfers_) {
        left.push_back(transfer);
    }
    for (auto& transfer : left) {
        finish(transfer, std::unexpected(cancelledError()));
    }
}

void HttpEngine::handle(Command& command)
{
    if (command.kind == Command::Kind::start) {
        auto& transfer = command.transfer;
        transfers_.emplace(transfer->id, transfer);
        auto& host = hosts_[transfer->origin];
        if (!host) {
            host = std::make_unique<HttpHostSlots>();
        }
        transfer->host = host.get();
        enqueue(transfer, false);
        return;
    }
    if (command.kind == Command::Kind::cancelAll) {
        std::vector<std::shared_ptr<HttpTransfer>> all;
        for (auto& [id, transfer] : transfers_) {
            all.push_back(transfer);
        }
        for (auto& transfer : all) {
            transfer->cancelRequested.store(true, std::memory_order_release);
            finish(transfer, std::unexpected(cancelledError()));
        }
        return;
    }
    const auto found = transfers_.find(command.id);
    if (found == transfers_.end()) {
        return; // already finished
    }
    const auto transfer = found->second;
    if (command.kind == Command::Kind::cancel) {
        finish(transfer, std::unexpected(cancelledError()));
        return;
    }
    if (command.kind == Command::Kind::resend) {
        if (transfer->phase == HttpTransfer::Phase::waitingToRetry) {
            transfer->resend.reset();
            // Sent before: first in its host's queue.
            enqueue(transfer, true);
        }
        return;
    }
    decide(transfer, command.decision);
}

void HttpEngine::decide(const std::shared_ptr<HttpTransfer>& transfer, HttpRetryDecision decision)
{
    if (transfer->phase != HttpTransfer::Phase::awaitingDecision) {
        return;
    }
    if (transfer->cancelRequested.load(std::memory_order_acquire)) {
        finish(transfer, std::unexpected(cancelledError()));
    } else if (!decision.shouldRetry) {
        finish(transfer, std::unexpected(std::move(*transfer->pendingError)));
    } else {
        transfer->retries.fetch_add(1, std::memory_order_acq_rel);
        transfer->phase = HttpTransfer::Phase::waitingToRetry;
        scheduleResend(*transfer, toClock(decision.delay, 0));
        httpLog().info("{} {} is sent again ({}) in {:.3f} s", transfer->request.method, transfer->request.url,
                       transfer->retries.load(), decision.delay.count());
    }
}

void HttpEngine::enqueue(const std::shared_ptr<HttpTransfer>& transfer, bool first)
{
    auto& host = *transfer->host;
    transfer->phase = HttpTransfer::Phase::queued;
    transfer->waitingPosition = host.waiting.insert(first ? host.waiting.begin() : host.waiting.end(), transfer);
    startWaiting(host);
}

void HttpEngine::startWaiting(HttpHostSlots& host)
{
    while (host.running < connectionsPerHost_ && !host.waiting.empty()) {
        auto transfer = std::move(host.waiting.front());
        host.waiting.pop_front();
        transfer->phase = HttpTransfer::Phase::idle;
        startAttempt(transfer);
    }
}

void HttpEngine::startWaitingWhereRoom()
{
    // Taken out first: a transfer that fails to start frees nothing, but
    // keeps the list from changing under the loop all the same.
    std::vector<HttpHostSlots*> hosts;
    hosts.swap(hostsWithRoom_);
    for (HttpHostSlots* host : hosts) {
        startWaiting(*host);
    }
}

void HttpEngine::startAttempt(const std::shared_ptr<HttpTransfer>& transfer)
{
    if (transfer->cancelRequested.load(std::memory_order_acquire)) {
        finish(transfer, std::unexpected(cancelledError()));
        return;
    }
    auto& t = *transfer;
    t.response = HttpResponse();
    t.status.store(0, std::memory_order_release);
    t.abortReason.reset();
    t.pendingError.reset();
    t.bodyToFile = false;
    t.uploadPosition = 0;
    t.lastCount = -1;
    t.lastTotal = -1;
    t.lastPostedCount = -1;
    t.lastProgressPost = SteadyClock::time_point{};
    t.errorBuffer[0] = '\0';
    restartFile(t);
    if (t.abortReason) {
        finish(transfer, std::unexpected(std::move(*t.abortReason)));
        return;
    }
    t.easy = takeHandle();
    if (t.easy == nullptr || !configure(t) || curl_multi_add_handle(multi_, t.easy) != CURLM_OK) {
        detach(t);
        finish(transfer, std::unexpected(HttpError(HttpError::Kind::other, "Cannot set up the transfer.")));
        return;
    }
    t.phase = HttpTransfer::Phase::active;
    t.holdsSlot = true;
    ++t.host->running;
    t.lastActivity = SteadyClock::now();
    arm(t, t.lastActivity + t.idleTimeout);
    httpLog().debug("{} {}", t.request.method, t.request.url);
}

void HttpEngine::scheduleResend(HttpTransfer& transfer, Clock::Duration delay)
{
    // The work item only posts a command: whichever thread the clock runs it
    // on, the transfer itself is touched on the I/O thread alone.
    std::weak_ptr<HttpEngine> weak = weak_from_this();
    const std::uint64_t id = transfer.id;
    transfer.resend = DispatchWorkItem::create([weak, id] {
        if (auto engine = weak.lock()) {
            engine->post(Command{Command::Kind::resend, nullptr, id, {}});
        }
    });
    clock_->schedule(DispatchQueue::global(), delay, transfer.resend);
}

bool HttpEngine::configure(HttpTransfer& t)
{
    CURL* easy = t.easy;
    // The request's own fields as they are, unless the session adds fields or
    // the request repeats a name: then merged as the session's fields first.
    const HttpHeaders* fields = &t.request.headers;
    HttpHeaders merged;
    if (!configuration_.httpAdditionalHeaders.empty() || repeatsAName(t.request.headers)) {
        merged = configuration_.httpAdditionalHeaders;
        merged.merge(t.request.headers);
        fields = &merged;
    }
    const HttpHeaders& headers = *fields;
    if (t.parsedUrl) {
        // Parsed by the URL check as libcurl parses the text: libcurl copies
        // it instead of parsing the text again.
        set(easy, CURLOPT_CURLU, t.parsedUrl.get());
    } else {
        set(easy, CURLOPT_URL, t.request.url.c_str());
    }
    set(easy, CURLOPT_PRIVATE, static_cast<void*>(&t));
    set(easy, CURLOPT_ERRORBUFFER, t.errorBuffer);
    set(easy, CURLOPT_NOSIGNAL, 1L);
    set(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect may leave loopback only for https. The header callback
    // checks every redirect's target before libcurl follows it; the
    // protocols libcurl may follow to are a second line.
    set(easy, CURLOPT_REDIR_PROTOCOLS_STR, t.loopback ? "http,https" : "https");
    set(easy, CURLOPT_FOLLOWLOCATION, 1L);
    set(easy, CURLOPT_MAXREDIRS, 16L);
    set(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    set(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    set(easy, CURLOPT_SSL_CTX_FUNCTION, &prepareTlsContext);
    if (trustFile_) {
        // The file's certificates come from the context's set-up; libcurl
        // reads no file of its own (its folder of hashed certificates, which
        // it looks into only for an issuer it needs, stays as it is).
        set(easy, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
        set(easy, CURLOPT_SSL_CTX_DATA, static_cast<const void*>(&*trustFile_));
    }
    set(easy, CURLOPT_ACCEPT_ENCODING, "");
    if (t.request.credentials && !headers.contains("Authorization")) {
        set(easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
        set(easy, CURLOPT_USERNAME, t.request.credentials->user.c_str());
        set(easy, CURLOPT_PASSWORD, t.request.credentials->password.c_str());
    }
    const auto idle = t.request.timeoutInterval ? toClock(*t.request.timeoutInterval)
                                                : toClock(configuration_.timeoutIntervalForRequest);
    t.idleTimeout = idle;
    set(easy, CURLOPT_CONNECTTIMEOUT_MS, toMilliseconds(idle));
    set(easy, CURLOPT_TIMEOUT_MS, toMilliseconds(toClock(configuration_.timeoutIntervalForResource)));
    if (configuration_.httpCookieStorage) {
        set(easy, CURLOPT_SHARE, configuration_.httpCookieStorage->share().handle());
        set(easy, CURLOPT_COOKIEFILE, "");
    }
    set(easy, CURLOPT_HEADERFUNCTION, &onHeader);
    set(easy, CURLOPT_HEADERDATA, static_cast<void*>(&t));
    set(easy, CURLOPT_WRITEFUNCTION, &onWrite);
    set(easy, CURLOPT_WRITEDATA, static_cast<void*>(&t));
    set(easy, CURLOPT_XFERINFOFUNCTION, &onProgress);
    set(easy, CURLOPT_XFERINFODATA, static_cast<void*>(&t));
    set(easy, CURLOPT_NOPROGRESS, 0L);
    // A ranged data request fetches a part of a file into memory (up to a few
    // megabytes): it takes the large receive buffer as a download does.
    if (t.kind == HttpTask::Kind::download ||
        (t.kind == HttpTask::Kind::data && t.request.headers.contains("Range"))) {
        set(easy, CURLOPT_BUFFERSIZE, fileTransferBufferSize);
    }

    // The lines one after another in one text, each ended by a NUL, and the
    // list's nodes pointing into it: a request allocates no node or copy of a
    // line, and a retry reuses the room. "Name;" sends an empty field;
    // "Name:" with nothing after it removes curl's own.
    static constexpr std::string_view noExpect = "Expect:"; // keeps libcurl from asking for "100-continue"
    const bool addsNoExpect = !headers.contains("Expect");
    std::size_t size = addsNoExpect ? noExpect.size() + 1 : 0;
    for (const auto& [name, value] : headers) {
        size += name.size() + (value.empty() ? 1 : 2 + value.size()) + 1;
    }
    auto& lines = t.headerLines;
    auto& nodes = t.headerNodes;
    lines.clear();
    lines.reserve(size); // never grows below, so the nodes' pointers stay valid
    nodes.resize(headers.size() + (addsNoExpect ? 1 : 0));
    std::size_t index = 0;
    const auto startLine = [&] {
        nodes[index] = curl_slist{lines.data() + lines.size(), index + 1 < nodes.size() ? &nodes[index + 1] : nullptr};
        ++index;
    };
    for (const auto& [name, value] : headers) {
        startLine();
        lines.append(name);
        if (value.empty()) {
            lines += HttpHeaders::namesEqual(name, "Expect") ? ':' : ';';
        } else {
            lines.append(": ").append(value);
        }
        lines += '\0';
    }
    if (addsNoExpect) {
        startLine();
        lines.append(noExpect).append(1, '\0');
    }
    set(easy, CURLOPT_HTTPHEADER, nodes.empty() ? nullptr : nodes.data());

    const std::string& method = t.request.method;
    if (t.kind == HttpTask::Kind::upload) {
        set(easy, CURLOPT_UPLOAD, 1L);
        // No larger than the upload: libcurl allocates the buffer afresh for
        // every transfer, and half a megabyte for a small file costs more
        // than sending it.
        set(easy, CURLOPT_UPLOAD_BUFFERSIZE,
            std::clamp(static_cast<long>(std::min<std::uint64_t>(t.uploadSize, fileTransferBufferSize)),
                       smallestUploadBufferSize, fileTransferBufferSize));
        set(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(t.uploadSize));
        set(easy, CURLOPT_READFUNCTION, &onRead);
        set(easy, CURLOPT_READDATA, static_cast<void*>(&t));
        set(easy, CURLOPT_SEEKFUNCTION, &onSeek);
        set(easy, CURLOPT_SEEKDATA, static_cast<void*>(&t));
        if (method != "PUT") {
            set(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
        }
    } else if (method == "HEAD") {
        set(easy, CURLOPT_NOBODY, 1L);
    } else if (!t.request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
        set(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.request.body.size()));
        set(easy, CURLOPT_POSTFIELDS, static_cast<const void*>(t.request.body.data()));
        if (method != "POST") {
            set(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
        }
    } else if (method == "GET") {
        set(easy, CURLOPT_HTTPGET, 1L);
    } else {
        set(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    return true;
}

void HttpEngine::completed(CURL* easy, CURLcode code)
{
    void* user = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &user);
    const auto found = transfers_.find(static_cast<HttpTransfer*>(user)->id);
    if (found == transfers_.end()) {
        return;
    }
    const auto transfer = found->second;
    auto& t = *transfer;
    long status = 0;
    long osErrno = 0;
    char* effectiveUrl = nullptr;
    curl_off_t received = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effectiveUrl);
    curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &received);
    t.response.statusCode = static_cast<int>(status);
    t.response.url = effectiveUrl != nullptr ? effectiveUrl : t.request.url;
    detach(t);

    if (t.cancelRequested.load(std::memory_order_acquire)) {
        finish(transfer, std::unexpected(cancelledError()));
        return;
    }
    if (t.abortReason) {
        failed(transfer, std::move(*t.abortReason));
        return;
    }
    if (code != CURLE_OK) {
        failed(transfer, mapCurlError(code, osErrno, t.errorBuffer));
        return;
    }
    if (!acceptable(t.request, status)) {
        failed(transfer, HttpError::unacceptableStatus(t.response));
        return;
    }
    if (t.kind == HttpTask::Kind::download && !t.sink) {
        const int fd = std::exchange(t.tempFd, -1);
        if (::close(fd) != 0 || (!t.inPlace && ::rename(t.tempPath.c_str(), t.destination.c_str()) != 0)) {
            finish(transfer, std::unexpected(HttpError(
                                 HttpError::Kind::fileError,
                                 fmt::format("Cannot move the download into place: {}", std::strerror(errno)))));
            return;
        }
        t.tempPath.clear();
        t.response.fileURL = t.destination;
    }
    const std::int64_t count = t.kind == HttpTask::Kind::upload ? static_cast<std::int64_t>(t.uploadSize) : received;
    t.postProgress(HttpProgress{count, t.lastTotal > 0 ? std::max(t.lastTotal, count) : count});
    finish(transfer, std::move(t.response));
}

void HttpEngine::failed(const std::shared_ptr<HttpTransfer>& transfer, HttpError error)
{
    httpLog().info("{} {} failed: {} ({})", transfer->request.method, transfer->request.url,
                   HttpError::name(error.kind()), error.message());
    if (transfer->cancelRequested.load(std::memory_order_acquire)) {
        // The cancel has not been handled yet, but it came first.
        finish(transfer, std::unexpected(cancelledError()));
        return;
    }
    auto hook = retrier();
    if (!hook) {
        finish(transfer, std::unexpected(std::move(error)));
        return;
    }
    transfer->phase = HttpTransfer::Phase::awaitingDecision;
    transfer->pendingError = std::move(error);
    // A retrier that answers within the call (on this thread) has its answer
    // applied right after it, in this turn of the loop; a later answer comes
    // back as a command. Only this thread reads or writes `inCall`.
    struct Answer {
        std::atomic<bool> given{false};
        bool inCall = true;
        std::optional<HttpRetryDecision> atOnce;
    };
    auto answer = std::make_shared<Answer>();
    std::weak_ptr<HttpEngine> weak = weak_from_this();
    const std::uint64_t id = transfer->id;
    const std::thread::id ioThread = std::this_thread::get_id();
    const HttpTask task(transfer);
    hook->retry(task, *transfer->pendingError, [weak, id, answer, ioThread](HttpRetryDecision decision) {
        if (answer->given.exchange(true)) {
            return;
        }
        if (std::this_thread::get_id() == ioThread && answer->inCall) {
            answer->atOnce = decision;
            return;
        }
        if (auto engine = weak.lock()) {
            engine->post(Command{Command::Kind::decision, nullptr, id, decision});
        }
    });
    answer->inCall = false;
    if (answer->atOnce) {
        decide(transfer, *answer->atOnce);
    }
}

void HttpEngine::finish(const std::shared_ptr<HttpTransfer>& transfer, HttpResult result)
{
    auto& t = *transfer;
    detach(t);
    disarm(t);
    if (t.resend) {
        std::exchange(t.resend, nullptr)->cancel();
    }
    if (t.phase == HttpTransfer::Phase::queued) {
        // Never handed to libcurl.
        t.host->waiting.erase(t.waitingPosition);
    }
    if (t.uploadFd >= 0) {
        ::close(std::exchange(t.uploadFd, -1));
    }
    if (t.tempFd >= 0) {
        ::close(std::exchange(t.tempFd, -1));
    }
    if (!t.tempPath.empty()) {
        ::unlink(t.tempPath.c_str());
        t.tempPath.clear();
    }
    t.uploadBytes.reset();
    t.sink.reset();
    t.parsedUrl.reset();
    t.phase = HttpTransfer::Phase::idle;
    transfers_.erase(t.id);
    t.deliver(std::move(result));
}

void HttpEngine::detach(HttpTransfer& transfer)
{
    if (transfer.easy != nullptr) {
        curl_multi_remove_handle(multi_, transfer.easy);
        returnHandle(std::exchange(transfer.easy, nullptr));
    }
    if (transfer.holdsSlot) {
        transfer.holdsSlot = false;
        auto& host = *transfer.host;
        if (host.running-- == connectionsPerHost_ && !host.waiting.empty()) {
            hostsWithRoom_.push_back(&host);
        }
    }
    if (transfer.phase == HttpTransfer::Phase::active) {
        transfer.phase = HttpTransfer::Phase::idle;
        disarm(transfer);
    }
}

void HttpEngine::arm(HttpTransfer& transfer, SteadyClock::time_point deadline)
{
    disarm(transfer);
    deadlines_.emplace(deadline, transfer.id);
    transfer.deadline = deadline;
}

void HttpEngine::disarm(HttpTransfer& transfer)
{
    if (transfer.deadline) {
        deadlines_.erase({*transfer.deadline, transfer.id});
        transfer.deadline.reset();
    }
}

void HttpEngine::checkDeadlines(SteadyClock::time_point now)
{
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
        const std::uint64_t id = deadlines_.begin()->second;
        deadlines_.erase(deadlines_.begin());
        const auto found = transfers_.find(id);
        if (found == transfers_.end()) {
            continue;
        }
        const auto transfer = found->second;
        transfer->deadline.reset();
        if (transfer->phase == HttpTransfer::Phase::active) {
            // Activity moves the time-out without touching the set; it is
            // looked at again when the time-out it had has come.
            const auto expiry = transfer->lastActivity + transfer->idleTimeout;
            if (now < expiry) {
                arm(*transfer, expiry);
            } else {
                detach(*transfer);
                failed(transfer, HttpError(HttpError::Kind::timedOut, "The request timed out."));
            }
        }
    }
}

int HttpEngine::pollTimeoutMs(SteadyClock::time_point now) const
{
    SteadyClock::duration wait = 1s;
    if (!deadlines_.empty()) {
        wait = std::min(wait, deadlines_.begin()->first - now);
    }
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    return static_cast<int>(std::clamp<long long>(ms, 0, 1000));
}

CURL* HttpEngine::takeHandle()
{
    if (!pool_.empty()) {
        CURL* easy = pool_.back();
        pool_.pop_back();
        return easy;
    }
    return curl_easy_init();
}

void HttpEngine::returnHandle(CURL* easy)
{
    if (pool_.size() < handlePoolSize) {
        // A reset forgets the list of cookie files without freeing it; clearing
        // it first keeps reused handles from leaking it.
        curl_easy_setopt(easy, CURLOPT_COOKIEFILE, static_cast<const char*>(nullptr));
        curl_easy_reset(easy);
        pool_.push_back(easy);
    } else {
        curl_easy_cleanup(easy);
    }
}

} // namespace korvana::platform::detail
