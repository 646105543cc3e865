#include <KorvanaPlatform/LoopbackRedirectListener.h>

#include "AsciiText.h"

#include "signin/QueryItems.h"

#include <KorvanaNet/HttpIo.h>
#include <KorvanaNet/Transport.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include <cctype>
#include <mutex>
#include <optional>
#include <thread>

namespace korvana::platform {
namespace detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Response = http::response<http::string_body>;
using Request = http::request<http::empty_body>;

namespace {

/// How long one browser connection may take to send its request.
constexpr auto requestTimeout = std::chrono::seconds(10);
constexpr std::size_t requestHeaderLimit = 16 * 1024;

constexpr std::string_view closeText = "You can close this window.";
constexpr std::string_view deniedText = "Sign-in was cancelled. You can close this window.";
constexpr std::string_view failedText = "Sign-in failed. You can close this window.";
constexpr std::string_view alreadyHandledText = "This sign-in has already been handled. You can close this window.";
constexpr std::string_view badRequestText = "This request does not belong to the current sign-in.";
constexpr std::string_view notFoundText = "Not found.";
constexpr std::string_view methodNotAllowedText = "Method not allowed.";

// Builds a complete HTTP/1.1 answer. The text goes into the HTML unescaped, so callers pass only
// the fixed texts above and never anything taken from the request.
Response page(http::status status, std::string_view text)
{
    Response response(status, 11);
    response.set(http::field::content_type, "text/html; charset=utf-8");
    // The redirect carries a one-time code: never cache it, never pass the
    // address on as a referrer.
    response.set(http::field::cache_control, "no-store");
    response.set("Referrer-Policy", "no-referrer");
    response.set("X-Content-Type-Options", "nosniff");
    // One connection serves one request, so the browser is told not to reuse it.
    response.keep_alive(false);
    response.body() = fmt::format("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Korvana</title></head>"
                                  "<body><p>{}</p></body></html>\n",
                                  text);
    // Sets Content-Length from the body, so it has to follow the body's assignment.
    response.prepare_payload();
    return response;
}

// CRYPTO_memcmp takes the same time wherever the first difference is, so timing does not tell how
// much of a guess was right. It needs equal lengths, hence the size check first.
bool sameSecret(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Returns what is wrong with the path, or nothing when it can be used. `handle` compares the path
// with the request target up to its "?", so a path such as "/done?x" could never match.
std::optional<std::string> validatePath(std::string_view path)
{
    if (path.empty() || path.front() != '/') {
        return "the redirect path must start with \"/\"";
    }
    if (path.find_first_of("?#") != std::string_view::npos) {
        return "the redirect path must not contain \"?\" or \"#\"";
    }
    for (const char c : path) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
        // refused as control characters.
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
            return "the redirect path must not contain spaces or control characters";
        }
    }
    return std::nullopt;
}

} // namespace

// State shared between the owner's threads, the server thread and the timeout. `mutex_` guards the
// fields declared after it and is held only briefly; where both locks are needed,
// `lifecycleMutex_` is taken first. The timeout item uses `weak_from_this`, so the object must be
// owned by a shared_ptr.
class RedirectListenerCore : public std::enable_shared_from_this<RedirectListenerCore> {
public:
    using Outcome = LoopbackRedirectListener::Outcome;

    explicit RedirectListenerCore(LoopbackRedirectListener::Options options) : options_(std::move(options))
    {
        if (!options_.completionQueue) {
            options_.completionQueue = DispatchQueue::main();
        }
        if (!options_.clock) {
            options_.clock = Clock::system();
        }
    }

    ~RedirectListenerCore() { stop(); }

    std::expected<std::uint16_t, std::string> start(std::string expectedState,
                                                    LoopbackRedirectListener::Completion completion, std::string path);
    std::string redirectURI() const
    {
        std::lock_guard lock(mutex_);
        return port_ == 0 ? std::string() : fmt::format("http://127.0.0.1:{}{}", port_, path_);
    }
    std::uint16_t port() const
    {
        std::lock_guard lock(mutex_);
        return port_;
    }
    void stop();

    /// Reports the outcome unless one was reported already; true when this
    /// call reported it.
    bool finish(Outcome outcome);

    /// The answer to one browser request (runs on the server thread).
    Response handle(const Request& request);

private:
    class Session;
    void accept();

    LoopbackRedirectListener::Options options_;

    // Serialises start and stop; never taken by the server thread.
    std::mutex lifecycleMutex_;
    std::unique_ptr<asio::io_context> io_;
    // Declared after `io_` because the acceptor refers to the context and has to be destroyed
    // before it.
    std::optional<tcp::acceptor> acceptor_;
    std::thread thread_;

    // Written by `start` before the server thread exists, then only read.
    std::string expectedState_;
    std::string path_;
    std::string hostHeader_;

    mutable std::mutex mutex_;
    bool started_ = false;
    bool stopped_ = false;
    bool resolved_ = false;
    std::uint16_t port_ = 0;
    LoopbackRedirectListener::Completion completion_;
    std::shared_ptr<DispatchWorkItem> timeoutItem_;
};

/// One browser connection: reads a single request, answers it and closes.
class RedirectListenerCore::Session : public std::enable_shared_from_this<Session> {
public:
    Session(RedirectListenerCore& core, tcp::socket socket)
        : core_(core)
        , stream_(net::makeTransport(std::move(socket), nullptr))
    {
        parser_.header_limit(requestHeaderLimit);
    }

    void run()
    {
        stream_->expiresAfter(requestTimeout);
        net::async_read_http(*stream_, buffer_, parser_,
                             [self = shared_from_this()](beast::error_code error, std::size_t) { self->onRead(error); });
    }

private:
    void onRead(beast::error_code error)
    {
        if (error) {
            // A closed, silent or malformed connection is not worth an answer.
            return;
        }
        // Kept in a member because the asynchronous write reads from it after this function has
        // returned.
        response_ = core_.handle(parser_.get());
        // The answer gets a full time allowance of its own, whatever the read has used.
        stream_->expiresAfter(requestTimeout);
        net::async_write_http(*stream_, response_, [self = shared_from_this()](beast::error_code, std::size_t) {
            beast::error_code ignored;
            // Tells the browser that the answer is complete. The socket itself closes when this
            // handler releases the session.
            self->stream_->socket().shutdown(tcp::socket::shutdown_send, ignored);
        });
    }

    RedirectListenerCore& core_;
    std::unique_ptr<net::Transport> stream_;
    beast::flat_buffer buffer_;
    http::request_parser<http::empty_body> parser_;
    Response response_;
};

std::expected<std::uint16_t, std::string> RedirectListenerCore::start(std::string expectedState,
                                                                      LoopbackRedirectListener::Completion completion,
                                                                      std::string path)
{
    // Held for the whole start, so a concurrent `stop` sees either nothing started or everything
    // in place.
    std::lock_guard lifecycle(lifecycleMutex_);
    {
        std::lock_guard lock(mutex_);
        if (started_) {
            return std::unexpected(std::string("the listener was started before"));
        }
    }
    if (auto problem = validatePath(path)) {
        return std::unexpected(std::move(*problem));
    }
    if (expectedState.empty()) {
        return std::unexpected(std::string("the expected state must not be empty"));
    }
    if (!completion) {
        return std::unexpected(std::string("a completion is required"));
    }

    // The context and acceptor stay local until listening has succeeded. A failed start therefore
    // changes no member, and `start` may be called again.
    auto io = std::make_unique<asio::io_context>(1);
    tcp::acceptor acceptor(*io);
    beast::error_code error;
    // Port 0 lets the system choose a free port, which `local_endpoint` reads back below. The
    // loopback address keeps the port unreachable from other machines.
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
    acceptor.open(endpoint.protocol(), error);
    if (!error) {
        acceptor.bind(endpoint, error);
    }
    if (!error) {
        acceptor.listen(asio::socket_base::max_listen_connections, error);
    }
    tcp::endpoint local;
    if (!error) {
        local = acceptor.local_endpoint(error);
    }
    if (error) {
        return std::unexpected(fmt::format("cannot listen on 127.0.0.1: {}", error.message()));
    }

    expectedState_ = std::move(expectedState);
    path_ = std::move(path);
    hostHeader_ = fmt::format("127.0.0.1:{}", local.port());
    io_ = std::move(io);
    acceptor_.emplace(std::move(acceptor));

    std::shared_ptr<DispatchWorkItem> timeoutItem;
    // A zero or negative timeout means waiting without limit. The item holds only a weak
    // reference, so a scheduled timeout does not keep a discarded listener alive.
    if (options_.timeout > std::chrono::steady_clock::duration::zero()) {
        timeoutItem = DispatchWorkItem::create([weak = weak_from_this()] {
            if (auto core = weak.lock()) {
                core->finish(LoopbackRedirectListener::TimedOut{});
            }
        });
    }
    {
        std::lock_guard lock(mutex_);
        started_ = true;
        port_ = local.port();
        completion_ = std::move(completion);
        timeoutItem_ = timeoutItem;
    }

    // The first accept is queued before the thread starts, since `run` returns at once when the
    // context has no work.
    accept();
    thread_ = std::thread([this] {
        while (true) {
            try {
                // `run` may be called again after a handler has thrown, without restarting the
                // context. It returns normally once `stop` has stopped the context, and that ends
                // the thread.
                io_->run();
                return;
            } catch (...) {
                // A failing handler ends only its own connection; keep serving.
            }
        }
    });
    // Scheduled only after `timeoutItem_` and `completion_` are set, so a timeout that fires at
    // once finds a completion to call.
    if (timeoutItem) {
        options_.clock->schedule(options_.completionQueue, options_.timeout, timeoutItem);
    }
    return local.port();
}

// Waits for one connection and queues itself again from the handler, so one accept is pending at a
// time while sessions run side by side on the same thread.
void RedirectListenerCore::accept()
{
    acceptor_->async_accept([this](beast::error_code error, tcp::socket socket) {
        if (error == asio::error::operation_aborted) {
            return;
        }
        if (!error) {
            std::make_shared<Session>(*this, std::move(socket))->run();
        }
        accept();
    });
}

// Does nothing before a successful start or on a second call. It joins the server thread, so it
// must not be called from there.
void RedirectListenerCore::stop()
{
    std::lock_guard lifecycle(lifecycleMutex_);
    {
        std::lock_guard lock(mutex_);
        if (!started_ || stopped_) {
            return;
        }
        stopped_ = true;
    }
    // Makes `run` return without waiting for open connections. After the join no handler can run,
    // so the acceptor and context can be destroyed without a lock.
    io_->stop();
    if (thread_.joinable()) {
        thread_.join();
    }
    // The socket closes first; destroying the context then closes every
    // connection still open.
    acceptor_.reset();
    io_.reset();
    // Comes last, so a redirect handled before the thread ended keeps its outcome; this call then
    // changes nothing.
    finish(LoopbackRedirectListener::Cancelled{});
}

// Takes the completion out under the lock, which makes the first caller the only one to report.
// Cancelling the timeout and queueing the completion happen after the lock is released, so neither
// runs while `mutex_` is held.
bool RedirectListenerCore::finish(Outcome outcome)
{
    LoopbackRedirectListener::Completion completion;
    std::shared_ptr<DispatchWorkItem> timeoutItem;
    {
        std::lock_guard lock(mutex_);
        if (resolved_ || !completion_) {
            return false;
        }
        resolved_ = true;
        completion = std::move(completion_);
        // A moved-from function object has an unspecified state, so it is emptied explicitly.
        completion_ = nullptr;
        timeoutItem = std::move(timeoutItem_);
    }
    if (timeoutItem) {
        timeoutItem->cancel();
    }
    options_.completionQueue->async(
        [completion = std::move(completion), outcome = std::move(outcome)]() mutable { completion(std::move(outcome)); });
    return true;
}

// Checks path, method, host and state in turn before it looks at the result. A request refused on
// the way never reaches `finish`, so the listener keeps waiting for the real redirect.
Response RedirectListenerCore::handle(const Request& request)
{
    const std::string_view target(request.target().data(), request.target().size());
    if (target.empty() || target.front() != '/') {
        return page(http::status::bad_request, badRequestText);
    }
    // For "/done?code=abc&state=xyz" the question mark is at 5: "/done" is compared with the path
    // and the text from 6 on is the query. Without a "?", the position is npos and the whole
    // target is the path.
    const std::size_t question = target.find('?');
    if (target.substr(0, question) != path_) {
        return page(http::status::not_found, notFoundText);
    }
    if (request.method() != http::verb::get) {
        Response response = page(http::status::method_not_allowed, methodNotAllowedText);
        response.set(http::field::allow, "GET");
        return response;
    }
    // The browser names the redirect URI's own host; any other name means the
    // request came through another address (a rebound name, a proxy).
    const auto host = request[http::field::host];
    if (!detail::equalsIgnoringAsciiCase(std::string_view(host.data(), host.size()), hostHeader_)) {
        return page(http::status::bad_request, badRequestText);
    }
    {
        // The lock is released before the query is read because `finish` takes the same mutex,
        // which is not recursive.
        std::lock_guard lock(mutex_);
        if (resolved_) {
            return page(http::status::ok, alreadyHandledText);
        }
    }

    const std::string_view query = question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);
    const auto items = signin::parseUniqueQueryItems(query);
    if (!items) {
        return page(http::status::bad_request, badRequestText);
    }
    // Checked before "error" and "code" are read, so a page that does not know the state can
    // neither supply a code nor end the sign-in with an error.
    const auto state = items->find("state");
    if (state == items->end() || !sameSecret(state->second, expectedState_)) {
        return page(http::status::bad_request, badRequestText);
    }

    std::string_view text;
    Outcome outcome;
    // An error wins over a code if both are present. Code "server_error" with description "try
    // later" is reported as "server_error: try later", while the page shows only the fixed text.
    if (const auto error = items->find("error"); error != items->end()) {
        if (error->second == "access_denied") {
            outcome = LoopbackRedirectListener::AccessDenied{};
            text = deniedText;
        } else {
            std::string message = error->second;
            if (const auto description = items->find("error_description");
                description != items->end() && !description->second.empty()) {
                message += ": " + description->second;
            }
            outcome = LoopbackRedirectListener::Error{std::move(message)};
            text = failedText;
        }
    } else if (const auto code = items->find("code"); code != items->end() && !code->second.empty()) {
        outcome = LoopbackRedirectListener::Code{code->second};
        text = closeText;
    } else {
        return page(http::status::bad_request, badRequestText);
    }
    // The timeout or `stop` may have reported since the check above. The browser is then told so,
    // instead of being shown a success that nobody received.
    if (!finish(std::move(outcome))) {
        return page(http::status::ok, alreadyHandledText);
    }
    return page(http::status::ok, text);
}

} // namespace detail

LoopbackRedirectListener::LoopbackRedirectListener() : LoopbackRedirectListener(Options{}) {}

LoopbackRedirectListener::LoopbackRedirectListener(Options options)
    : core_(std::make_shared<detail::RedirectListenerCore>(std::move(options)))
{
}

LoopbackRedirectListener::~LoopbackRedirectListener()
{
    // A timeout that is just running can hold the core a little longer than this object, so the
    // server is stopped here and not left to the core's destructor.
    core_->stop();
}

std::expected<std::uint16_t, std::string> LoopbackRedirectListener::start(std::string expectedState,
                                                                          Completion completion, std::string path)
{
    return core_->start(std::move(expectedState), std::move(completion), std::move(path));
}

std::string LoopbackRedirectListener::redirectURI() const
{
    return core_->redirectURI();
}

std::uint16_t LoopbackRedirectListener::port() const
{
    return core_->port();
}

void LoopbackRedirectListener::stop()
{
    core_->stop();
}

} // namespace korvana::platform
