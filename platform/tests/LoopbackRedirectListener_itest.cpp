/*
 * Drives a LoopbackRedirectListener over real loopback sockets and checks both ends of each
 * exchange: the status and page the browser gets, and the outcome handed to the completion. The
 * browser side blocks until its reply is in, while outcomes arrive separately on a dispatch queue
 * and are stored under a mutex. A test therefore waits for an outcome, then flushes the queue and
 * compares the whole list, so that a second completion shows up as an extra element. Many tests
 * stop the listener before that comparison, which also proves that a finished sign-in is not
 * reported again as cancelled.
 */
#include <KorvanaPlatform/Clock.h>
#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/LoopbackRedirectListener.h>
#include <KorvanaPlatform/OAuthPKCE.h>
#include <KorvanaPlatform/RecordingBrowserLauncher.h>

#include "signin/QueryItems.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace korvana::platform::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using ::testing::HasSubstr;
using Listener = LoopbackRedirectListener;
using Outcome = Listener::Outcome;

// Bounds a failing run only: the waits return as soon as their condition holds, so a passing test
// does not spend this time.
constexpr auto waitLimit = std::chrono::seconds(20);
// Letters, digits and hyphens only, so the tests can paste it into a query without
// percent-encoding.
const std::string state = "st4te-Of-this-sign-in";

// Marks the page of the one redirect that ended the sign-in; refused and late requests must not
// show it.
const std::string closePage = "<p>You can close this window.</p>";
const std::string alreadyHandled = "already been handled";

struct Reply {
    int status = 0;
    std::string body;
};

/// A minimal browser: one request on a fresh connection, the whole answer.
Reply fetch(std::uint16_t port, const std::string& target, http::verb method = http::verb::get,
            std::optional<std::string> host = std::nullopt)
{
    // The context is never run: the connect, write and read below are the blocking forms.
    asio::io_context io;
    tcp::socket socket(io);
    // Throws boost::system::system_error when nothing listens on the port, which is how a test
    // sees that a stopped listener has closed it.
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    // 11 is Beast's notation for HTTP/1.1.
    http::request<http::empty_body> request(method, target, 11);
    // The default is the numeric address with the port, the same authority as in redirectURI();
    // tests pass another host to see it refused.
    request.set(http::field::host, host.value_or(fmt::format("127.0.0.1:{}", port)));
    http::write(socket, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    return {static_cast<int>(response.result_int()), response.body()};
}

/// Collects outcomes from the completion queue; outlives the listener, whose
/// completion may run after the test body.
class Outcomes {
public:
    // The returned function holds the shared state, not this object, so a completion that runs
    // late still has a live mutex and vector to write to.
    Listener::Completion completion()
    {
        return [self = shared_] (Outcome outcome) {
            std::lock_guard lock(self->mutex);
            self->outcomes.push_back(std::move(outcome));
            self->changed.notify_all();
        };
    }

    /// Waits until `count` outcomes arrived (false on time-out).
    bool waitFor(std::size_t count)
    {
        // Also true when more than `count` outcomes arrived; the exact list is checked through
        // settled().
        std::unique_lock lock(shared_->mutex);
        return shared_->changed.wait_for(lock, waitLimit, [&] { return shared_->outcomes.size() >= count; });
    }

    /// Everything delivered so far, after letting `queue` run what it had.
    std::vector<Outcome> settled(const std::shared_ptr<DispatchQueue>& queue)
    {
        // Must come before the lock: a completion still in the queue needs the same mutex, and
        // waiting for it while holding the mutex would deadlock.
        queue->sync([] {});
        std::lock_guard lock(shared_->mutex);
        return shared_->outcomes;
    }

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<Outcome> outcomes;
    };
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// GoogleTest builds a new fixture for each test, so queue, clock and outcomes start fresh. A
// listener local to a test body is destroyed before these members, which it uses through its
// options and completion.
class LoopbackRedirectListenerTest : public ::testing::Test {
protected:
    // The default time-out is a zero duration. The tests that use it never advance the clock and
    // expect no TimedOut.
    Listener::Options options(std::chrono::steady_clock::duration timeout = {})
    {
        return {.completionQueue = queue, .timeout = timeout, .clock = clock};
    }

    std::uint16_t startListening(Listener& listener, std::string path = "/callback")
    {
        const auto port = listener.start(state, outcomes.completion(), std::move(path));
        // The streamed error() is evaluated only when the expectation fails, that is, when there
        // is an error to read.
        EXPECT_TRUE(port.has_value()) << port.error();
        // The expectation does not end the test, so a failed start yields 0; a caller that cannot
        // go on with that has to assert on it.
        return port.value_or(0);
    }

    std::shared_ptr<DispatchQueue> queue = DispatchQueue::create("test.redirect-listener");
    // Lets minutes of time-out pass at once through advance(), without sleeping.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    Outcomes outcomes;
};

TEST_F(LoopbackRedirectListenerTest, RedirectURIIsOnLoopbackWithTheBoundPortAndPath)
{
    Listener listener(options());
    // Before start() there is no port yet, so both getters give their empty values.
    EXPECT_EQ(listener.redirectURI(), "");
    EXPECT_EQ(listener.port(), 0);
    const std::uint16_t port = startListening(listener, "/oauth/done");
    ASSERT_NE(port, 0);
    EXPECT_EQ(listener.port(), port);
    EXPECT_EQ(listener.redirectURI(), fmt::format("http://127.0.0.1:{}/oauth/done", port));

    // Started without a path, so the "/callback" expected below is the default of start() itself.
    Listener other(options());
    const auto otherPort = other.start(state, outcomes.completion());
    ASSERT_TRUE(otherPort.has_value());
    EXPECT_EQ(other.port(), *otherPort);
    EXPECT_EQ(other.redirectURI(), fmt::format("http://127.0.0.1:{}/callback", other.port()));
    // Both listeners are still running here, so they cannot share a port.
    EXPECT_NE(other.port(), port);
}

TEST_F(LoopbackRedirectListenerTest, BadStartsAreRefusedAndNeverComplete)
{
    // In turn: an empty state, an empty path, a path without its leading slash, and paths holding
    // a query, a fragment or a space.
    const struct {
        std::string state;
        std::string path;
    } cases[] = {{"", "/callback"}, {state, ""}, {state, "callback"}, {state, "/cb?x=1"}, {state, "/cb#x"},
                 {state, "/c b"}};
    for (const auto& c : cases) {
        Listener listener(options());
        // The refused starts share the fixture's outcomes, so a completion called by mistake would
        // appear in the final comparison.
        EXPECT_FALSE(listener.start(c.state, outcomes.completion(), c.path).has_value()) << c.path;
        EXPECT_EQ(listener.redirectURI(), "");
    }
    Listener listener(options());
    EXPECT_FALSE(listener.start(state, nullptr).has_value());

    Listener twice(options());
    startListening(twice);
    // A second start on a running listener is refused and must leave the first one in force:
    // stop() below still reports its cancellation.
    EXPECT_FALSE(twice.start(state, outcomes.completion()).has_value());
    twice.stop();
    // Only the listener that did start reports anything (its cancellation).
    EXPECT_EQ(outcomes.settled(queue), std::vector<Outcome>{Listener::Cancelled{}});
}

TEST_F(LoopbackRedirectListenerTest, RedirectsEndTheSignInWithTheirOutcome)
{
    // The second case puts the state first and decodes the code: %2F gives "/", %3D gives "=", "+"
    // a space and %7E "~", hence "a/b=c d~". The third shows that an unknown item and a trailing
    // "&" are tolerated. In the fifth the error wins although a code is present. An error with a
    // description is joined as "server_error: Try again later"; without one the bare error name is
    // the text.
    const struct {
        std::string query;
        Outcome expected;
        std::string page;
    } cases[] = {
        {"code=abc&state=" + state, Listener::Code{"abc"}, closePage},
        {"state=" + state + "&code=a%2Fb%3Dc+d%7E", Listener::Code{"a/b=c d~"}, closePage},
        {"code=abc&state=" + state + "&session_state=x&", Listener::Code{"abc"}, closePage},
        {"error=access_denied&state=" + state, Listener::AccessDenied{}, "Sign-in was cancelled."},
        {"error=access_denied&code=abc&state=" + state, Listener::AccessDenied{}, "Sign-in was cancelled."},
        {"error=server_error&error_description=Try+again+later&state=" + state,
         Listener::Error{"server_error: Try again later"}, "Sign-in failed."},
        {"error=invalid_scope&state=" + state, Listener::Error{"invalid_scope"}, "Sign-in failed."},
    };
    for (const auto& c : cases) {
        // Fresh outcomes for each case, so that the exact comparison below sees this listener's
        // result alone.
        Outcomes own;
        Listener listener(options());
        const auto port = listener.start(state, own.completion());
        ASSERT_TRUE(port.has_value());
        const Reply reply = fetch(*port, "/callback?" + c.query);
        // The status is 200 for failed and cancelled sign-ins too; only the page text tells them
        // apart.
        EXPECT_EQ(reply.status, 200) << c.query;
        EXPECT_THAT(reply.body, HasSubstr(c.page)) << c.query;
        ASSERT_TRUE(own.waitFor(1)) << c.query;
        // Were the sign-in still counted as open, this would add a Cancelled to the list.
        listener.stop();
        EXPECT_EQ(own.settled(queue), std::vector<Outcome>{c.expected}) << c.query;
    }
}

TEST_F(LoopbackRedirectListenerTest, RefusedRequestsChangeNothingAndTheListenerKeepsListening)
{
    Listener listener(options());
    const std::uint16_t port = startListening(listener);
    const std::string good = "code=abc&state=" + state;
    const std::string localhost = fmt::format("localhost:{}", port);
    // The state must match in full: one extra character is refused. A repeated item is refused
    // even when both values are equal, as are a malformed escape, a missing or empty code, and an
    // error without the right state. "localhost" with the correct port is not accepted as host.
    // Paths are compared as sent: a suffix, a trailing slash or another letter case gives 404, and
    // so does "/%63allback", although %63 encodes "c".
    const struct {
        std::string target;
        int status;
        http::verb method = http::verb::get;
        std::optional<std::string> host = std::nullopt;
    } cases[] = {
        {"/callback?code=abc&state=wrong", 400},
        {"/callback?code=abc&state=" + state + "x", 400},
        {"/callback?code=abc", 400},
        {"/callback?error=access_denied", 400},
        {"/callback?error=access_denied&state=other", 400},
        {"/callback?code=abc&code=def&state=" + state, 400},
        {"/callback?code=abc&state=" + state + "&state=" + state, 400},
        {"/callback?code=%zz&state=" + state, 400},
        {"/callback?state=" + state, 400},
        {"/callback?code=&state=" + state, 400},
        {"/callback?" + good, 400, http::verb::get, localhost},
        {"/callback?" + good, 400, http::verb::get, "attacker.test"},
        {"/callback?" + good, 405, http::verb::post},
        {"/callback?" + good, 405, http::verb::head},
        {"/callbackx?" + good, 404},
        {"/callback/?" + good, 404},
        {"/Callback?" + good, 404},
        {"/%63allback?" + good, 404},
        {"/?" + good, 404},
        {"/login/callback?" + good, 404},
    };
    // All cases go to the same listener, so each also shows that the refusals before it did not
    // end the sign-in.
    for (const auto& c : cases) {
        const Reply reply = fetch(port, c.target, c.method, c.host);
        EXPECT_EQ(reply.status, c.status) << c.target;
        EXPECT_THAT(reply.body, ::testing::Not(HasSubstr(closePage))) << c.target;
    }
    EXPECT_TRUE(outcomes.settled(queue).empty());

    // The query refused above for its host, method or path is accepted once those are right.
    EXPECT_EQ(fetch(port, "/callback?" + good).status, 200);
    ASSERT_TRUE(outcomes.waitFor(1));
    EXPECT_EQ(outcomes.settled(queue), std::vector<Outcome>{Listener::Code{"abc"}});
}

TEST_F(LoopbackRedirectListenerTest, OnlyTheFirstRedirectCounts)
{
    Listener listener(options(std::chrono::minutes(5)));
    const std::uint16_t port = startListening(listener);
    EXPECT_THAT(fetch(port, "/callback?code=first&state=" + state).body, HasSubstr(closePage));
    // A reload of the same redirect, another code and an error are all treated alike once the
    // first redirect has won.
    for (const std::string& query : {"code=first&state=" + state, "code=second&state=" + state,
                                    "error=access_denied&state=" + state}) {
        const Reply reply = fetch(port, "/callback?" + query);
        EXPECT_EQ(reply.status, 200);
        EXPECT_THAT(reply.body, HasSubstr(alreadyHandled));
    }
    // Neither the time-out nor stopping adds a second outcome.
    clock->advance(std::chrono::minutes(10));
    listener.stop();
    EXPECT_EQ(outcomes.settled(queue), std::vector<Outcome>{Listener::Code{"first"}});
}

TEST_F(LoopbackRedirectListenerTest, RacingRedirectsCompleteExactlyOnce)
{
    Listener listener(options());
    const std::uint16_t port = startListening(listener);
    constexpr int browsers = 8;
    // Sized up front, so each thread writes its own element without a lock; the elements are read
    // only after the joins.
    std::vector<Reply> replies(browsers);
    std::mutex mutex;
    std::condition_variable go;
    bool ready = false;
    std::vector<std::thread> threads;
    for (int i = 0; i < browsers; ++i) {
        // `i` is captured by value because the loop goes on changing it while the thread runs.
        threads.emplace_back([&, i] {
            {
                std::unique_lock lock(mutex);
                // Holds the browsers back so that their requests overlap. A thread that gets here
                // after the signal finds `ready` set and goes straight on.
                go.wait(lock, [&] { return ready; });
            }
            replies[static_cast<std::size_t>(i)] =
                fetch(port, fmt::format("/callback?code=code{}&state={}", i, state));
        });
    }
    {
        // Set under the mutex, so a thread between its check and its sleep cannot miss the
        // notification.
        std::lock_guard lock(mutex);
        ready = true;
    }
    go.notify_all();
    for (auto& thread : threads) {
        thread.join();
    }

    std::vector<std::string> winners;
    for (int i = 0; i < browsers; ++i) {
        const Reply& reply = replies[static_cast<std::size_t>(i)];
        EXPECT_EQ(reply.status, 200);
        if (reply.body.find(closePage) != std::string::npos) {
            winners.push_back(fmt::format("code{}", i));
        } else {
            EXPECT_THAT(reply.body, HasSubstr(alreadyHandled));
        }
    }
    // Asserted, since front() below needs an element. Page and outcome must name the same winner:
    // if browser 3 got the closing page, the outcome has to be "code3".
    ASSERT_EQ(winners.size(), 1u);
    listener.stop();
    EXPECT_EQ(outcomes.settled(queue), std::vector<Outcome>{Listener::Code{winners.front()}});
}

TEST_F(LoopbackRedirectListenerTest, TimesOutWhenNoRedirectComes)
{
    Listener listener(options(std::chrono::minutes(5)));
    const std::uint16_t port = startListening(listener);
    // Stops at 4:59, where nothing may have been reported yet; the one second added below reaches
    // exactly 5:00.
    clock->advance(std::chrono::minutes(5) - std::chrono::seconds(1));
    EXPECT_TRUE(outcomes.settled(queue).empty());
    clock->advance(std::chrono::seconds(1));
    ASSERT_TRUE(outcomes.waitFor(1));

    // A late redirect is answered but changes nothing; stopping adds nothing.
    EXPECT_THAT(fetch(port, "/callback?code=late&state=" + state).body, HasSubstr(alreadyHandled));
    listener.stop();
    EXPECT_EQ(outcomes.settled(queue), std::vector<Outcome>{Listener::TimedOut{}});
}

// Leaves the clock out of the options, where the other tests pass the manual one, so the time-out
// has to fire without any advance().
TEST_F(LoopbackRedirectListenerTest, TimesOutOnTheRealClock)
{
    // The behaviour is "ends after 100 ms"; the wait allows for a slow machine.
    Listener listener({.completionQueue = queue, .timeout = std::chrono::milliseconds(100)});
    startListening(listener);
    ASSERT_TRUE(outcomes.waitFor(1));
    EXPECT_EQ(outcomes.settled(queue), std::vector<Outcome>{Listener::TimedOut{}});
}

TEST_F(LoopbackRedirectListenerTest, StoppingCancelsOnceAndClosesThePort)
{
    Listener listener(options(std::chrono::minutes(5)));
    const std::uint16_t port = startListening(listener);
    listener.stop();
    // Neither the repeated stop nor the time-out passing afterwards may add a second outcome.
    listener.stop();
    clock->advance(std::chrono::minutes(10));
    EXPECT_EQ(outcomes.settled(queue), std::vector<Outcome>{Listener::Cancelled{}});
    // With the port closed the connect itself fails, so fetch() throws instead of returning a
    // status.
    EXPECT_THROW(fetch(port, "/callback?code=abc&state=" + state), boost::system::system_error);
    EXPECT_EQ(outcomes.settled(queue).size(), 1u);
}

// The inner scope ends without a call to stop(), so the Cancelled outcome has to come from the
// listener's destruction.
TEST_F(LoopbackRedirectListenerTest, DestroyingARunningListenerCancels)
{
    {
        Listener listener(options());
        const std::uint16_t port = startListening(listener);
        // A browser that connected and never sent its request does not hold
        // up the shutdown.
        asio::io_context io;
        tcp::socket idle(io);
        idle.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    }
    Listener neverStarted(options());
    ASSERT_TRUE(outcomes.waitFor(1));
    EXPECT_EQ(outcomes.settled(queue), std::vector<Outcome>{Listener::Cancelled{}});
}

TEST_F(LoopbackRedirectListenerTest, CompletionMayStopTheListener)
{
    auto listener = std::make_shared<Listener>(options());
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Outcome> received;
    // The completion holds its own reference to the listener, which in turn was given the
    // completion. The reset breaks that cycle, and `mutable` is needed for it to change the
    // captured copy. The test's own pointer keeps the listener alive meanwhile.
    const auto port = listener->start(state, [&, listener](Outcome outcome) mutable {
        listener->stop();
        listener.reset();
        std::lock_guard lock(mutex);
        received = std::move(outcome);
        done.notify_all();
    });
    ASSERT_TRUE(port.has_value());
    // The browser must still get its page although the completion stops the listener.
    EXPECT_EQ(fetch(*port, "/callback?code=abc&state=" + state).status, 200);
    std::unique_lock lock(mutex);
    ASSERT_TRUE(done.wait_for(lock, waitLimit, [&] { return received.has_value(); }));
    EXPECT_EQ(*received, Outcome{Listener::Code{"abc"}});
}

/// Percent-encodes everything but the unreserved characters.
std::string encoded(std::string_view text)
{
    std::string out;
    for (const char c : text) {
        // The cast matters: isalnum is undefined for the negative values that a plain char may
        // hold.
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(c);
        } else {
            // Two upper-case digits, zero-padded: "/" becomes "%2F" and a line feed "%0A".
            out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
        }
    }
    return out;
}

TEST_F(LoopbackRedirectListenerTest, AScriptedBrowserCompletesTheSignIn)
{
    // The sign-in as its controller runs it: a fresh state and verifier, the
    // authorize URL handed to the browser, the code back through the listener.
    // The scripted browser plays the authorize page: it accepts at once and
    // follows the redirect to the URI and state it was given.
    const std::string signInState = OAuthState::make().value();
    const std::string verifier = OAuthPKCE::makeCodeVerifier().value();
    std::thread browserThread;
    RecordingBrowserLauncher browser([&](const std::string& url) {
        // The URL is copied, as the thread may outlive this callback. Running on its own thread
        // lets open() return without waiting for the redirect.
        browserThread = std::thread([url] {
            const auto items = signin::parseUniqueQueryItems(url.substr(url.find('?') + 1)).value();
            const std::string redirect = items.at("redirect_uri");
            const std::string prefix = "http://127.0.0.1:";
            ASSERT_EQ(redirect.rfind(prefix, 0), 0u);
            const std::size_t slash = redirect.find('/', prefix.size());
            const auto port = static_cast<std::uint16_t>(std::stoi(redirect.substr(prefix.size(), slash)));
            // Derived from the challenge, so the final comparison ties the delivered code to this
            // test's verifier.
            const std::string code = "code-for-" + items.at("code_challenge").substr(0, 8);
            const Reply reply = fetch(port, redirect.substr(slash) + "?code=" + encoded(code) +
                                                "&state=" + encoded(items.at("state")));
            EXPECT_THAT(reply.body, HasSubstr(closePage));
        });
    });

    Listener listener(options());
    // Must precede building the URL, because the redirect URI contains the port that start()
    // binds.
    ASSERT_TRUE(listener.start(signInState, outcomes.completion()).has_value());
    const std::string authorize =
        fmt::format("https://auth.test/oauth/authorize?response_type=code&client_id=korvana&redirect_uri={}"
                    "&state={}&code_challenge={}&code_challenge_method={}",
                    encoded(listener.redirectURI()), encoded(signInState),
                    OAuthPKCE::codeChallengeS256(verifier), OAuthPKCE::challengeMethod);
    ASSERT_TRUE(browser.open(authorize).has_value());
    ASSERT_TRUE(outcomes.waitFor(1));
    browserThread.join();
    listener.stop();

    EXPECT_EQ(browser.openedURLs(), std::vector<std::string>{authorize});
    EXPECT_EQ(outcomes.settled(queue),
              std::vector<Outcome>{Listener::Code{"code-for-" + OAuthPKCE::codeChallengeS256(verifier).substr(0, 8)}});
}

} // namespace
} // namespace korvana::platform::testing
