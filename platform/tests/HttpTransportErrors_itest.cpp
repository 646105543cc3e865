/*
 * Runs HTTP sessions against test servers in the same process and checks how requests fail, whom
 * TLS trusts, how one connection is reused and how tasks end when cancelled. Most requests go
 * through send(), which turns the asynchronous completion into a blocking wait, so requests sent
 * that way follow one another strictly. The certificate tests steer trust through a CA file in a
 * scratch folder, passed in by configuration(). The cancel test skips send() and starts its tasks
 * side by side, because overlap is what it is after.
 */
#include "support/HttpTestServer.h"
#include "support/Countdown.h"
#include "support/HttpTestSupport.h"
#include "tls/TrustedCertificates.h"

#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/HttpSession.h>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <thread>

using namespace korvana::platform;
using namespace korvana::platform::testing;
using namespace std::chrono_literals;

namespace {

// Without an argument caFile stays unset and the session falls back on its default trust, under
// which the TLS test server's own certificate is refused.
HttpSessionConfiguration configuration(std::optional<std::filesystem::path> caFile = std::nullopt)
{
    HttpSessionConfiguration result;
    result.httpCookieStorage = nullptr;
    result.caFile = std::move(caFile);
    return result;
}

std::filesystem::path writeCertificate(const ScratchFolder& folder, const TestCertificate& certificate,
                                       const char* name)
{
    const auto path = folder.path() / name;
    // The stream is a temporary, so the file is flushed and closed at the semicolon, before a
    // caller hands the path to a session.
    std::ofstream(path) << certificate.certificatePem;
    return path;
}

// Blocks the calling thread until the completion has run on the completion queue. The result has
// two layers: the optional tells whether an answer came at all, the HttpResult inside it whether
// the request succeeded. Callers therefore test the outer layer before they touch value or error.
std::optional<HttpResult> send(HttpSession& session, HttpRequest request)
{
    ResultBox box;
    session.dataRequest(std::move(request), completionQueue(), box.completion());
    auto result = box.wait();
    EXPECT_EQ(box.calls(), 1);
    return result;
}

} // namespace

TEST(HttpTransportErrors, EachFailureMapsToItsOwnKindAndCode)
{
    HttpTestServer plain;
    HttpTestServer tls(HttpTestServer::Mode::tls);
    std::uint16_t closedPort = 0;
    {
        // The server lives only for this block. Its port number outlasts it, giving an address on
        // which nothing listens any more, so the connection is refused at once instead of timing
        // out.
        HttpTestServer closed;
        closedPort = closed.port();
    }
    auto session = HttpSession::create(configuration());
    HttpRequest hanging = get(plain.url("/hang"));
    hanging.timeoutInterval = 0.3s;

    struct Case {
        const char* name;
        HttpRequest request;
        HttpError::Kind kind;
        int code;
    };
    // The .invalid top-level domain is reserved and never resolves, so the lookup fails on any
    // network. The untrusted case works because this session has no CA file naming the test
    // server's certificate.
    const std::vector<Case> cases = {
        {"refused port", get(fmt::format("http://127.0.0.1:{}/x", closedPort)), HttpError::Kind::cannotConnectToHost,
         -1004},
        {"unknown host", get("https://no-such-host.invalid/x"), HttpError::Kind::cannotFindHost, -1003},
        {"no answer", hanging, HttpError::Kind::timedOut, -1001},
        {"untrusted certificate", get(tls.url("/echo")), HttpError::Kind::serverCertificateUntrusted, -1202},
        {"closed mid-body", get(plain.url("/truncate?size=5000")), HttpError::Kind::networkConnectionLost, -1005},
    };
    for (const auto& c : cases) {
        const auto started = std::chrono::steady_clock::now();
        auto result = send(*session, c.request);
        // An ASSERT leaves the test on failure, which keeps error() below from being called on a
        // success. The EXPECT checks after it let the remaining cases run.
        ASSERT_TRUE(result && !result->has_value()) << c.name;
        const HttpError& error = result->error();
        EXPECT_EQ(error.kind(), c.kind) << c.name << ": " << error.message();
        EXPECT_EQ(error.code(), c.code) << c.name;
        EXPECT_TRUE(error.isTransportError()) << c.name;
        EXPECT_EQ(error.domain(), HttpError::urlErrorDomain) << c.name;
        // A transport error carries no HTTP status, even when the connection is lost in the middle
        // of a body.
        EXPECT_FALSE(error.statusCode()) << c.name;
        if (c.kind == HttpError::Kind::timedOut) {
            // The bound is far above the 0.3 s timeout to allow for slow machines, yet still shows
            // that the request did not hang.
            EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
        }
    }
}

TEST(HttpTransportErrors, ConfiguredCaFileDecidesWhichServerIsTrusted)
{
    ScratchFolder folder;
    HttpTestServer server(HttpTestServer::Mode::tls);
    const auto trusted = writeCertificate(folder, server.certificate(), "server.pem");
    const auto other = writeCertificate(folder, TestCertificate::make(), "other.pem");

    auto trusting = HttpSession::create(configuration(trusted));
    auto result = send(*trusting, get(server.url("/echo")));
    ASSERT_TRUE(result && result->has_value()) << result->error().message();
    EXPECT_EQ((*result)->statusCode, 200);
    // "localhost" is in the certificate as well.
    result = send(*trusting, get(fmt::format("https://localhost:{}/echo", server.port())));
    ASSERT_TRUE(result && result->has_value()) << result->error().message();

    // This file holds a well-formed certificate, just not the server's, so the refusal comes from
    // the trust decision and not from an unreadable file.
    auto wrongAnchor = HttpSession::create(configuration(other));
    result = send(*wrongAnchor, get(server.url("/echo")));
    ASSERT_TRUE(result && !result->has_value());
    EXPECT_EQ(result->error().kind(), HttpError::Kind::serverCertificateUntrusted);
}

// Every new connection trusts what the trusted certificates file holds at the
// time: its certificates are parsed once and kept only while the file stays as
// it was read, so a replaced file (as a package update replaces the system's
// bundle) decides the next connection, and a file gone fails it.
TEST(HttpTransportErrors, EachNewConnectionTrustsWhatTheCertificatesFileHoldsThen)
{
    ScratchFolder folder;
    HttpTestServer server(HttpTestServer::Mode::tls);
    const auto file = folder.path() / "trusted.pem";
    const auto other = TestCertificate::make();
    // Replaced through a rename, as files are updated in place of the old.
    auto replace = [&](const std::string& pem) {
        // The content is written in full under a second name and closed before the rename, so the
        // watched path never shows a half-written file. Both names are in one folder, which keeps
        // the rename within one file system.
        const auto written = folder.path() / "trusted.pem.new";
        std::ofstream(written) << pem;
        std::filesystem::rename(written, file);
    };
    // A bundle of many certificates, as the system's is, with the server's among them.
    std::string bundle;
    // Twenty unrelated certificates come first, so the server's is number 21 of 22 and is found
    // only if parsing goes on past the first entry.
    for (int index = 0; index < 20; ++index) {
        bundle += TestCertificate::make().certificatePem;
    }
    bundle += server.certificate().certificatePem + other.certificatePem;

    // An empty content means the file is left as the previous step wrote it; trusted is the
    // outcome expected of the next connection.
    struct Step {
        const char* name;
        std::optional<std::string> content;
        bool trusted;
    };
    // The order matters, since each step starts from the file and from whatever was kept after the
    // step before. The last one shows that a file without certificates does not spoil later
    // connections.
    const std::vector<Step> steps = {
        {"the server's certificate alone", server.certificate().certificatePem, true},
        {"the same file again", std::nullopt, true},
        {"another certificate in its place", other.certificatePem, false},
        {"a bundle with the server's among others", bundle, true},
        {"a file with no certificate", std::string("not a certificate\n"), false},
        {"the server's certificate again", server.certificate().certificatePem, true},
    };
    for (const auto& step : steps) {
        if (step.content) {
            replace(*step.content);
        }
        // A session of its own: a new connection.
        auto session = HttpSession::create(configuration(file));
        auto result = send(*session, get(server.url("/echo")));
        ASSERT_TRUE(result) << step.name;
        if (step.trusted) {
            EXPECT_TRUE(result->has_value()) << step.name << ": " << result->error().message();
        } else {
            ASSERT_FALSE(result->has_value()) << step.name;
            EXPECT_EQ(result->error().kind(), HttpError::Kind::serverCertificateUntrusted) << step.name;
        }
    }
    // With the file gone, the certificates read a moment ago must not be used in its place; the
    // failure is reported as an untrusted server.
    std::filesystem::remove(file);
    auto session = HttpSession::create(configuration(file));
    auto gone = send(*session, get(server.url("/echo")));
    ASSERT_TRUE(gone && !gone->has_value());
    EXPECT_EQ(gone->error().kind(), HttpError::Kind::serverCertificateUntrusted);
}

TEST(HttpTransportErrors, ACertificatesFileIsParsedOnceWhileItStaysAsItWasRead)
{
    using korvana::platform::detail::TrustedCertificates;
    ScratchFolder folder;
    const auto file = folder.path() / "trusted.pem";
    std::ofstream(file) << TestCertificate::make().certificatePem << TestCertificate::make().certificatePem;
    const auto first = TrustedCertificates::of(file);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), 2u);
    // Comparing equal to the first result shows that the kept certificates were handed out again,
    // not an equal set parsed anew.
    EXPECT_EQ(TrustedCertificates::of(file), first);

    // Appending makes the file longer, so it differs from what was read even if both writes get
    // the same timestamp. The count goes from 2 to 3.
    std::ofstream(file, std::ios::app) << TestCertificate::make().certificatePem;
    const auto grown = TrustedCertificates::of(file);
    ASSERT_TRUE(grown);
    EXPECT_NE(grown, first);
    EXPECT_EQ(grown->size(), 3u);
    EXPECT_EQ(TrustedCertificates::of(file), grown);

    std::filesystem::remove(file);
    EXPECT_FALSE(TrustedCertificates::of(file));
    EXPECT_FALSE(TrustedCertificates::of(folder.path() / "never-there.pem"));
}

// One TLS connection, whose record buffers it keeps for its life, carries
// requests of every kind one after another, each byte for byte: bodies of
// many records up and down, small answers between them.
TEST(HttpTransportErrors, OneTlsConnectionCarriesEveryKindOfRequestOneAfterAnother)
{
    ScratchFolder folder;
    HttpTestServer server(HttpTestServer::Mode::tls);
    auto session = HttpSession::create(configuration(writeCertificate(folder, server.certificate(), "server.pem")));
    // This makes 307207 bytes. A TLS record holds at most 16384 bytes of plaintext, so the body
    // needs at least 19 records and does not end on a record boundary.
    std::string large(300 * 1024 + 7, '\0');
    // A fixed seed gives the same bytes on each run, and random content makes a lost, repeated or
    // shifted piece show up in the comparison.
    std::mt19937 random(7);
    for (char& c : large) {
        c = static_cast<char>(random());
    }
    const auto file = folder.path() / "large.bin";
    std::ofstream(file, std::ios::binary) << large;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        auto echoed = send(*session, get(server.url("/echo?small")));
        ASSERT_TRUE(echoed && echoed->has_value()) << echoed->error().message();
        EXPECT_TRUE(text((*echoed)->body).starts_with("GET /echo?small\n"));

        HttpRequest put = get(server.url("/echo"));
        put.method = "PUT";
        // The upload uses a box of its own because send() only wraps dataRequest.
        ResultBox uploaded;
        session->uploadRequest(put, HttpUploadSource::file(file), completionQueue(), uploaded.completion());
        auto upload = uploaded.wait();
        ASSERT_TRUE(upload && upload->has_value()) << upload->error().message();
        // The echoed answer ends with a blank line and then the body, so this compares the whole
        // upload, not just its tail.
        EXPECT_TRUE(text((*upload)->body).ends_with("\n\n" + large));

        // One mebibyte plus 7 bytes, again not a multiple of the record size.
        auto fetched = send(*session, get(server.url("/bytes?size=1048583")));
        ASSERT_TRUE(fetched && fetched->has_value()) << fetched->error().message();
        ASSERT_EQ((*fetched)->body.size(), 1048583u);
        // Mismatches are gathered in one flag, so a damaged body gives one failure and not up to a
        // million.
        bool same = true;
        for (std::size_t index = 0; index < (*fetched)->body.size(); ++index) {
            same = same && (*fetched)->body[index] == HttpTestServer::patternByte(index);
        }
        EXPECT_TRUE(same);
    }
    // Three rounds of three requests make nine, all over one connection. That is possible because
    // each is waited for before the next starts.
    EXPECT_EQ(server.acceptedConnections(), 1);
}

TEST(HttpTransportErrors, PlainHttpIsRefusedUnlessTheHostIsLoopback)
{
    HttpTestServer server;
    auto session = HttpSession::create(configuration());
    // An empty refusal means the request must succeed.
    struct Case {
        std::string url;
        std::optional<HttpError::Kind> refusal;
    };
    // The host 127.0.0.1.example.com only begins like a loopback address, so a prefix comparison
    // would wrongly let it through. The ftp case shows that a loopback host does not excuse an
    // unsupported scheme.
    const std::vector<Case> cases = {
        {"http://example.com/echo", HttpError::Kind::secureConnectionRequired},
        {"http://10.0.0.1/echo", HttpError::Kind::secureConnectionRequired},
        {"http://127.0.0.1.example.com/echo", HttpError::Kind::secureConnectionRequired},
        {"ftp://127.0.0.1/echo", HttpError::Kind::unsupportedURL},
        {"not a url", HttpError::Kind::badURL},
        {"/echo", HttpError::Kind::badURL},
        {server.url("/echo"), std::nullopt},
        {fmt::format("http://localhost:{}/echo", server.port()), std::nullopt},
    };
    for (const auto& c : cases) {
        auto result = send(*session, get(c.url));
        ASSERT_TRUE(result) << c.url;
        if (c.refusal) {
            ASSERT_FALSE(result->has_value()) << c.url;
            EXPECT_EQ(result->error().kind(), *c.refusal) << c.url;
        } else {
            EXPECT_TRUE(result->has_value()) << c.url;
        }
    }
    // Only the two cases without a refusal reach the server.
    EXPECT_EQ(server.hits("/echo"), 2);
}

TEST(HttpTransportErrors, EveryTaskCompletesExactlyOnceUnderCancelRaces)
{
    HttpTestServer server;
    auto retrier = std::make_shared<RecordingRetrier>(1000, 1ms);
    auto session = HttpSession::create(configuration(), retrier);
    ScratchFolder folder;
    auto queue = completionQueue();
    constexpr int rounds = 200;
    // The seed fixes the choices and delays drawn below; how the threads interleave still varies
    // from run to run.
    std::mt19937 random(20240611);

    // The completion writes calls and error, and the test thread writes task. A completion may run
    // before the task has been assigned, so it must not touch that field.
    struct Outcome {
        std::shared_ptr<HttpTask> task;
        std::atomic<int> calls{0};
        std::optional<HttpError::Kind> error;
    };
    // Created at full size and never grown, because the completions hold references to its
    // elements.
    std::vector<Outcome> outcomes(rounds);
    Countdown done(rounds);
    for (int i = 0; i < rounds; ++i) {
        auto& outcome = outcomes[static_cast<std::size_t>(i)];
        auto completion = [&outcome, &done](HttpResult result) {
            // The error is stored before the countdown is told, so it is in place once the wait
            // below ends.
            if (!result) {
                outcome.error = result.error().kind();
            }
            // fetch_add returns the old count, so only a task's first call arrives at the
            // countdown. A duplicate is counted but cannot stand in for a task that never
            // completed.
            if (outcome.calls.fetch_add(1) == 0) {
                done.arrive();
            }
        };
        switch (i % 3) {
        case 0: // a download that may be stopped anywhere
            outcome.task = session->downloadRequest(get(server.url("/bytes?size=200000&chunk=8192&pause=1")),
                                                    folder.path() / fmt::format("d{}", i), queue, completion);
            break;
        case 1: // a request that is re-sent until it is cancelled
            outcome.task = session->dataRequest(get(server.url("/status/503")), queue, completion);
            break;
        default: // a short request that often finishes first
            outcome.task = session->dataRequest(get(server.url("/echo")), queue, completion);
            break;
        }
        // Mode 0 cancels at once, 1 and 2 after a delay of under 3 ms, and 3 lets the task finish.
        // Re-sent requests are cancelled in mode 3 too: for i = 4, 4 % 3 is 1, so the second
        // branch is taken. Otherwise they would go on being re-sent and hold up the countdown.
        const int mode = static_cast<int>(random() % 4);
        if (mode == 0) {
            outcome.task->cancel();
        } else if (mode != 3 || i % 3 == 1) {
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
            outcome.task->cancel();
        }
    }
    ASSERT_TRUE(done.wait(60s));
    // Cancel again after completion: nothing more arrives.
    for (auto& outcome : outcomes) {
        outcome.task->cancel();
    }
    session.reset(); // joins the I/O thread
    // Once the I/O thread is gone, the empty block lets completions still queued run first, so a
    // late second call is counted before the checks read the outcomes.
    queue->sync([] {});
    for (int i = 0; i < rounds; ++i) {
        const auto& outcome = outcomes[static_cast<std::size_t>(i)];
        EXPECT_EQ(outcome.calls.load(), 1) << "task " << i;
        EXPECT_EQ(outcome.task->state(), HttpTask::State::completed);
        if (i % 3 == 1) {
            EXPECT_EQ(outcome.error, HttpError::Kind::cancelled) << "task " << i;
        }
        if (i % 3 == 0) {
            const bool exists = std::filesystem::exists(folder.path() / fmt::format("d{}", i));
            // A cancel may lose the race against a finished download. The file must then exist
            // exactly when no error was reported, whichever side won.
            EXPECT_EQ(exists, !outcome.error.has_value()) << "task " << i;
        }
    }
    // Only finished downloads remain: no temporary files.
    for (const auto& name : entries(folder.path())) {
        // The downloads were given the names d0, d3 and so on up to d198, so another first letter
        // means a leftover.
        EXPECT_EQ(name.front(), 'd') << name;
    }
}
