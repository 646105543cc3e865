/*
 * Drives HttpSession end to end against an HttpTestServer on loopback, checking both what the
 * server received and what the caller's completion got. A typical test builds a session, hands in
 * a request with a ResultBox's completion, waits on the box and then compares the result with the
 * server's echo, sink sizes or hit counts. The hit counts matter most for refusals, since they
 * show that nothing was sent. Completions and sinks run on other threads unless a test chooses the
 * main queue, which moves only while that test runs the main RunLoop.
 */
#include "support/HttpTestServer.h"
#include "support/HttpTestSupport.h"

#include <KorvanaPlatform/BodyBufferPool.h>
#include <KorvanaPlatform/Clock.h>
#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/HttpSession.h>
#include <KorvanaPlatform/OpenedFilePath.h>

#include <fmt/format.h>
#include <KorvanaPlatform/Logger.h>
#include <KorvanaPlatform/MainThread.h>
#include <KorvanaPlatform/RunLoop.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <thread>

using namespace korvana::platform;
using namespace korvana::platform::testing;
using namespace std::chrono_literals;

namespace {

// Gives every caller a new cookie jar, so cookies from one session can't change the fields another
// test expects. Tests adjust the returned copy before they create a session from it.
HttpSessionConfiguration plainConfiguration()
{
    HttpSessionConfiguration configuration;
    configuration.identifier = "tests";
    configuration.httpCookieStorage = HttpCookieStorage::create();
    return configuration;
}

// Computes the bytes the server serves from offset `first` on, so a range can be checked without
// fetching the whole: pattern(10, 10) equals bytes 10 to 19 of pattern(0, 1000). A byte depends on
// its offset alone, which makes a shifted or repeated part show.
std::string pattern(std::uint64_t first, std::uint64_t count)
{
    std::string out(count, '\0');
    for (std::uint64_t i = 0; i < count; ++i) {
        out[i] = static_cast<char>(HttpTestServer::patternByte(first + i));
    }
    return out;
}

// Reads the process's peak resident memory from the kernel's status file. The value is a
// high-water mark that doesn't fall, so a later reading minus an earlier one can't wrap below
// zero. Returns 0 if the line isn't found.
std::uint64_t peakResidentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:")) {
            // The name and its colon take 6 characters. stoull skips the blanks after them and
            // stops at the unit, so "VmHWM:  2048 kB" gives 2048.
            return std::stoull(line.substr(6));
        }
    }
    return 0;
}

/// Keeps the pieces of a streamed body; refuses a piece once it holds
/// `refuseFrom` bytes or more.
class CollectingSink final : public HttpBodySink {
public:
    // With the default limit no body can grow large enough to be refused, so the sink takes
    // everything.
    explicit CollectingSink(std::size_t refuseFrom = std::numeric_limits<std::size_t>::max())
        : refuseFrom_(refuseFrom)
    {
    }
    void restart() override
    {
        // Only the bytes are dropped. The piece and refusal counts run on over a re-send, and
        // because the piece count stays above zero the first-piece hook doesn't run again.
        std::lock_guard lock(mutex_);
        body_.clear();
    }
    bool receive(std::span<const std::uint8_t> piece) override
    {
        // The hook is moved out under the lock but called after it is released, so it may block,
        // cancel the task or read this sink without a deadlock. The piece is counted only
        // afterwards, which relies on pieces arriving one at a time.
        std::function<void()> first;
        {
            std::lock_guard lock(mutex_);
            if (pieces_ == 0) {
                first = std::move(onFirstPiece);
            }
        }
        if (first) {
            first();
        }
        std::lock_guard lock(mutex_);
        ++pieces_;
        // The size is compared before the piece is added, so the limit acts on what is already
        // held. With a limit of 1 the first piece meets an empty body and is kept whole, and the
        // second is refused. A refused piece still counts in `pieces_`.
        if (body_.size() >= refuseFrom_) {
            ++refused_;
            return false;
        }
        body_.append(piece.begin(), piece.end());
        return true;
    }
    std::string body() const
    {
        std::lock_guard lock(mutex_);
        return body_;
    }
    std::size_t pieces() const
    {
        std::lock_guard lock(mutex_);
        return pieces_;
    }
    std::size_t refused() const
    {
        std::lock_guard lock(mutex_);
        return refused_;
    }

    /// Runs once, as the first piece arrives.
    std::function<void()> onFirstPiece;

private:
    const std::size_t refuseFrom_;
    mutable std::mutex mutex_;
    std::string body_;
    std::size_t pieces_ = 0;
    std::size_t refused_ = 0;
};

} // namespace

// Checks how session fields, request fields and credentials merge into one request. Names match
// without regard to case: the request's "x-mode" replaces the value of the session's "X-Mode", and
// the session's spelling is what goes out.
TEST(HttpSession, DataRequestSendsSessionAndRequestHeadersAndBody)
{
    HttpTestServer server;
    auto configuration = plainConfiguration();
    configuration.httpAdditionalHeaders.set("X-Client", "korvana");
    configuration.httpAdditionalHeaders.set("X-Mode", "session");
    auto session = HttpSession::create(configuration);

    HttpRequest request = get(server.url("/echo?name=a%2Bb"));
    request.method = "POST";
    request.headers.set("x-mode", "request");
    request.headers.set("Content-Type", "application/json");
    request.body = bytes(R"({"k":1})");
    request.credentials = HttpRequest::Credentials{"user", "pass"};
    ResultBox box;
    auto task = session->dataRequest(request, completionQueue(), box.completion());
    // The task reports the request as the caller gave it, without the session's fields merged in.
    EXPECT_EQ(task->request(), request);

    auto result = box.wait();
    ASSERT_TRUE(result && result->has_value()) << (result ? (*result).error().message() : "no completion");
    const HttpResponse& response = **result;
    const std::string echo = text(response.body);
    EXPECT_EQ(response.statusCode, 200);
    EXPECT_EQ(response.headers.value("content-type"), "text/plain");
    EXPECT_EQ(response.url, request.url);
    EXPECT_TRUE(echo.starts_with("POST /echo?name=a%2Bb\n")) << echo;
    EXPECT_NE(echo.find("X-Client: korvana\n"), std::string::npos) << echo;
    EXPECT_NE(echo.find("X-Mode: request\n"), std::string::npos) << echo;
    EXPECT_EQ(echo.find("X-Mode: session"), std::string::npos) << echo;
    EXPECT_NE(echo.find("User-Agent: Korvana/"), std::string::npos) << echo;
    EXPECT_NE(echo.find("Content-Type: application/json\n"), std::string::npos) << echo;
    // libcurl can announce a body with an Expect field and then wait for the server's go-ahead, so
    // its absence is checked here.
    EXPECT_EQ(echo.find("Expect:"), std::string::npos) << echo;
    EXPECT_NE(echo.find("Authorization: Basic dXNlcjpwYXNz\n"), std::string::npos) << echo;
    EXPECT_TRUE(echo.ends_with("\n\n{\"k\":1}")) << echo;
    EXPECT_EQ(task->state(), HttpTask::State::completed);
    EXPECT_EQ(task->statusCode(), 200);
}

// Such characters could end a line early and let a value add fields of its own, so they are
// refused wherever they stand: at the end of a URL, in its path, query or fragment, and at the
// start, middle or end of a header value. A bad URL and a bad value fail with different kinds.
TEST(HttpSession, ALineBreakOrNulInTheURLOrAHeaderValueRefusesTheRequestBeforeItIsSent)
{
    HttpTestServer server;
    auto session = HttpSession::create(plainConfiguration());
    struct Case {
        std::string url;
        std::string headerValue;
        std::optional<HttpError::Kind> refusal;
    };
    const auto echo = server.url("/echo");
    std::vector<Case> cases;
    for (const char bad : {'\r', '\n', '\0'}) {
        // Built with an explicit length, because a string made from a C string would end at the
        // NUL and the case would test nothing.
        const std::string b(1, bad);
        for (const auto& url : {echo + b, server.url("/ec" + b + "ho"), echo + "?a=" + b + "&b=c", echo + "#" + b}) {
            cases.push_back({url, "v", HttpError::Kind::badURL});
        }
        for (const auto& value : {b + "v", "v" + b + "w", "v" + b}) {
            cases.push_back({echo, value, HttpError::Kind::other});
        }
    }
    // A tab or a space in a header value passes the check.
    cases.push_back({echo + "?a=b&c=d", "v\tw x", std::nullopt});
    // An empty value is allowed and the request still goes out.
    cases.push_back({echo, "", std::nullopt});

    int sent = 0;
    for (const auto& c : cases) {
        auto request = get(c.url);
        request.headers.set("X-Value", c.headerValue);
        ResultBox box;
        session->dataRequest(request, completionQueue(), box.completion());
        auto result = box.wait();
        ASSERT_TRUE(result) << "no completion";
        const auto refusal = result->has_value() ? std::nullopt : std::optional(result->error().kind());
        // Comparing the optionals covers both outcomes: two empty ones mean the request was
        // expected to succeed and did. PrintToString keeps control characters readable in the
        // failure text.
        EXPECT_EQ(refusal, c.refusal) << ::testing::PrintToString(c.url) << " " << ::testing::PrintToString(c.headerValue)
                                      << (result->has_value() ? "" : ": " + result->error().message());
        sent += c.refusal ? 0 : 1;
    }
    // Three bad characters in seven places give 21 refusals, and the last two cases are sent, so
    // the server must have seen exactly 2 requests. Hits are counted by path, whatever the query.
    EXPECT_EQ(server.hits("/echo"), sent);
}

TEST(HttpSession, AURLIsSentOnlyWhenItIsAbsoluteHttpsOrLoopbackHttp)
{
    HttpTestServer server;
    auto session = HttpSession::create(plainConfiguration());
    using Kind = HttpError::Kind;
    const std::string authority = fmt::format("127.0.0.1:{}", server.port());
    struct Case {
        std::string url;
        std::optional<HttpError::Kind> refusal;
    };
    const Case cases[] = {
        {"http://" + authority + "/echo", std::nullopt},
        {"HTTP://" + authority + "/echo?a=%zz", std::nullopt},
        {"hTTp://user:pw@" + authority + "/echo#f", std::nullopt},
        {"http://" + authority + "/x/../echo", std::nullopt},
        {"http://example.com/echo", Kind::secureConnectionRequired},
        {"http://10.0.0.1:" + std::to_string(server.port()) + "/echo", Kind::secureConnectionRequired},
        {"ftp://" + authority + "/echo", Kind::unsupportedURL},
        {"foo://" + authority + "/echo", Kind::badURL},
        {authority + "/echo", Kind::badURL},
        {"localhost/echo", Kind::badURL},
        {"/echo", Kind::badURL},
        // libcurl takes one slash, or three, for the two.
        {"http:/" + authority + "/echo", std::nullopt},
        {"http:///" + authority + "/echo", std::nullopt},
        {"http:" + authority + "/echo", Kind::badURL},
        {"https:example.com/echo", Kind::badURL},
        {"https://", Kind::badURL},
        {"http://[::1/echo", Kind::badURL},
        {"http://127.0.0.1:99999/echo", Kind::badURL},
        {"http://" + authority + "/ec ho", Kind::badURL},
        {"http://127.0.0.1 :80/echo", Kind::badURL},
        {"", Kind::badURL},
    };
    int sent = 0;
    for (const auto& c : cases) {
        ResultBox box;
        session->dataRequest(get(c.url), completionQueue(), box.completion());
        auto result = box.wait();
        ASSERT_TRUE(result) << "no completion";
        const auto refusal = result->has_value() ? std::nullopt : std::optional(result->error().kind());
        EXPECT_EQ(refusal, c.refusal) << c.url << (result->has_value() ? "" : ": " + result->error().message());
        sent += c.refusal ? 0 : 1;
    }
    // Six rows have no refusal. The one with "/x/../echo" counts under "/echo" as well, because
    // the dot segments are resolved before the request is sent.
    EXPECT_EQ(server.hits("/echo"), sent);
}

// The future is taken while the session is alive and outlives it, so the end can be awaited
// without holding the session. It must not become ready before the last reference is dropped, even
// if that happens on a thread other than the creator's.
TEST(HttpSession, EndedOnlyOnceTheLastHolderLetGoWhereverThatIs)
{
    auto session = HttpSession::create(plainConfiguration());
    const auto ended = session->ended();

    // The last reference sits in a block on another queue that waits for the test.
    std::promise<void> release;
    // A shared future can be copied into the block, while the promise stays with the test to
    // choose the moment of release.
    auto released = release.get_future().share();
    auto queue = DispatchQueue::create("http-session-ended-test");
    // Moving the reference leaves the test with none, so the block alone keeps the session alive.
    // The reset lets go at a known point on that queue's thread instead of whenever the block
    // itself is destroyed.
    queue->async([held = std::move(session), released]() mutable {
        released.wait();
        held.reset();
    });
    EXPECT_EQ(ended.wait_for(0s), std::future_status::timeout);
    release.set_value();
    EXPECT_EQ(ended.wait_for(20s), std::future_status::ready);
}

// An unwanted status is an HTTP failure, not a transport error, and the error carries the answer
// with its body so a caller can read the server's explanation.
TEST(HttpSession, StatusOutsideTheAcceptableRangeIsAnHttpFailureCarryingTheResponse)
{
    HttpTestServer server;
    auto session = HttpSession::create(plainConfiguration());

    ResultBox failing;
    session->dataRequest(get(server.url("/status/409")), completionQueue(), failing.completion());
    auto result = failing.wait();
    ASSERT_TRUE(result && !result->has_value());
    const HttpError& error = result->error();
    EXPECT_EQ(error.kind(), HttpError::Kind::unacceptableStatusCode);
    EXPECT_FALSE(error.isTransportError());
    EXPECT_EQ(error.domain(), "");
    EXPECT_EQ(error.statusCode(), 409);
    ASSERT_TRUE(error.response());
    EXPECT_EQ(text(error.response()->body), "status 409");

    HttpRequest anyStatus = get(server.url("/status/409"));
    // Without a range of acceptable codes the status check is off, and the same 409 arrives as a
    // successful result.
    anyStatus.acceptableStatusCodes.reset();
    ResultBox accepted;
    session->dataRequest(anyStatus, completionQueue(), accepted.completion());
    result = accepted.wait();
    ASSERT_TRUE(result && result->has_value());
    EXPECT_EQ((*result)->statusCode, 409);
}

// Covers where an upload's bytes can come from and how a file range is bounded: offset and length
// are optional, and a range must lie within the file when the request is made.
TEST(HttpSession, UploadsBytesAndFileRanges)
{
    HttpTestServer server;
    auto session = HttpSession::create(plainConfiguration());
    ScratchFolder folder;
    const auto file = folder.path() / "payload.bin";
    const std::string content = pattern(0, 5000);
    writeFile(file, content);

    struct Case {
        const char* method;
        HttpUploadSource source;
        std::string expected;
    };
    // With a 5000-byte file, offset 4990 and no length sends the last 10 bytes. Offset 5000 with
    // length 0 is a valid empty range at the very end and sends Content-Length 0.
    const std::vector<Case> cases = {
        {"PUT", HttpUploadSource::bytes(bytes("in memory")), "in memory"},
        {"POST", HttpUploadSource::file(file), content},
        {"POST", HttpUploadSource::file(file, 1000, 1234), content.substr(1000, 1234)},
        {"PUT", HttpUploadSource::file(file, 4990), content.substr(4990)},
        {"POST", HttpUploadSource::file(file, 5000, 0), ""},
    };
    for (const auto& c : cases) {
        HttpRequest request = get(server.url("/echo"));
        request.method = c.method;
        request.headers.set("Content-Type", "application/octet-stream");
        ResultBox box;
        session->uploadRequest(request, c.source, completionQueue(), box.completion());
        auto result = box.wait();
        ASSERT_TRUE(result && result->has_value()) << c.method;
        const std::string echo = text((*result)->body);
        EXPECT_TRUE(echo.starts_with(std::string(c.method) + " /echo\n")) << echo;
        EXPECT_NE(echo.find(fmt::format("Content-Length: {}\n", c.expected.size())), std::string::npos) << echo;
        // The echo puts an empty line between the fields and the body. The first one is the
        // separator, so a blank line inside the body does no harm.
        EXPECT_EQ(echo.substr(echo.find("\n\n") + 2), c.expected);
    }

    ResultBox missing;
    session->uploadRequest(get(server.url("/echo")), HttpUploadSource::file(folder.path() / "absent"),
                           completionQueue(), missing.completion());
    auto result = missing.wait();
    ASSERT_TRUE(result && !result->has_value());
    EXPECT_EQ(result->error().kind(), HttpError::Kind::fileError);

    ResultBox beyond;
    // 4000 + 1001 = 5001 is one byte more than the file has, so the range is refused instead of
    // being shortened to fit.
    session->uploadRequest(get(server.url("/echo")), HttpUploadSource::file(file, 4000, 1001), completionQueue(),
                           beyond.completion());
    result = beyond.wait();
    ASSERT_TRUE(result && !result->has_value());
    EXPECT_EQ(result->error().kind(), HttpError::Kind::fileError);
    // Neither the absent file nor the range past the end reached the server, so only the table's
    // uploads count.
    EXPECT_EQ(server.hits("/echo"), static_cast<int>(cases.size()));
}

// The write-only and path-only descriptors can't be read through directly. They work because
// opening the /proc name opens the same file anew, with its own access mode and its own position.
TEST(HttpSession, UploadsAFileHeldOpenByItsDescriptor)
{
    // Named "/proc/self/fd/N", the file is sent from the descriptor the
    // caller holds, however it was opened: the caller's position stays where
    // it was, the caller may close it at once, and the file keeps its bytes
    // even when another file takes its name meanwhile.
    HttpTestServer server;
    auto session = HttpSession::create(plainConfiguration());
    ScratchFolder folder;
    const auto file = folder.path() / "held.bin";
    const std::string content = pattern(3, 3000);
    struct Case {
        const char* name;
        int flags;
        std::uint64_t offset;
        std::optional<std::uint64_t> length;
    };
    const std::vector<Case> cases = {
        {"read only", O_RDONLY, 0, std::nullopt},
        {"read only, a range", O_RDONLY, 700, 1200},
        {"read and write", O_RDWR, 2000, std::nullopt},
        {"write only", O_WRONLY, 10, 20},
        {"path only", O_PATH, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        // The previous round left another file under this name, so the expected content has to be
        // written again before it is opened.
        writeFile(file, content);
        const int held = ::open(file.c_str(), c.flags | O_CLOEXEC);
        ASSERT_GE(held, 0) << c.name;
        // A descriptor opened with O_PATH has no file position and lseek fails on it, so the
        // position is set and checked only for the others.
        if ((c.flags & O_PATH) == 0) {
            ASSERT_EQ(::lseek(held, 123, SEEK_SET), 123) << c.name;
        }
        // From here the name leads to different content. An upload that went back to the name
        // would send "another file" and fail the comparison below.
        writeFile(folder.path() / "other.bin", "another file");
        ASSERT_EQ(::rename((folder.path() / "other.bin").c_str(), file.c_str()), 0);

        HttpRequest request = get(server.url("/echo"));
        request.method = "PUT";
        ResultBox box;
        // The session must have its own hold on the file by the time this call returns, since the
        // descriptor is closed below before the answer is awaited.
        session->uploadRequest(request, HttpUploadSource::file(openedFilePath(held), c.offset, c.length),
                               completionQueue(), box.completion());
        if ((c.flags & O_PATH) == 0) {
            EXPECT_EQ(::lseek(held, 0, SEEK_CUR), 123) << c.name;
        }
        ::close(held);
        auto result = box.wait();
        ASSERT_TRUE(result && result->has_value()) << c.name << ": "
                                                   << (result ? result->error().message() : "no completion");
        const std::string echo = text((*result)->body);
        // No length means up to the end, which substr expresses as npos. The range 700, 1200
        // expects bytes 700 to 1899 of the content.
        const std::string expected = content.substr(c.offset, c.length.value_or(std::string::npos));
        EXPECT_EQ(echo.substr(echo.find("\n\n") + 2), expected) << c.name;
    }
}

// Shows by measured memory that a file upload isn't read whole before it is sent. The server's
// count of received bytes proves that the full size went out.
TEST(HttpSession, LargeFileUploadIsStreamedFromDisk)
{
    HttpTestServer server;
    auto session = HttpSession::create(plainConfiguration());
    ScratchFolder folder;
    const auto file = folder.path() / "large.bin";
    constexpr std::uint64_t size = 100ull * 1024 * 1024;
    {
        const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0); // sparse: reads cost no disk
        ::close(fd);
    }
    // Taken after the file is made and before the request, so that only the upload can raise the
    // peak.
    const std::uint64_t before = peakResidentKiB();
    HttpRequest request = get(server.url("/sink"));
    request.method = "PUT";
    ResultBox box;
    session->uploadRequest(request, HttpUploadSource::file(file), completionQueue(), box.completion());
    auto result = box.wait(120s);
    ASSERT_TRUE(result && result->has_value()) << (result ? result->error().message() : "no completion");
    EXPECT_EQ(text((*result)->body), fmt::format("received={}", size));
    const std::uint64_t growthKiB = peakResidentKiB() - before;
    // Reading the file into memory first would add about 100 MiB, well over the 32 MiB limit,
    // which leaves room for buffers and the allocator.
    EXPECT_LT(growthKiB, 32u * 1024) << "peak memory grew by " << growthKiB << " KiB for a 100 MiB upload";
}

// Follows one retrier through an upload, a refused connection and its removal. The manual clock
// makes the delays exact and costs no real waiting.
TEST(HttpSession, RetrierIsConsultedAndRetriedUploadStreamsTheFileAgain)
{
    HttpTestServer server;
    auto retrier = std::make_shared<RecordingRetrier>(2, 250ms);
    auto clock = std::make_shared<ManualClock>();
    auto configuration = plainConfiguration();
    configuration.clock = clock;
    auto session = HttpSession::create(configuration, retrier);
    EXPECT_EQ(session->retrier(), retrier);
    // Each re-send waits on the session's clock for the delay the retrier
    // asked for, and only then goes out.
    const auto letRetriesThrough = [&](std::size_t retries, const std::function<std::size_t()>& attempts) {
        // Lets the re-sends out one by one. In each round the timer must be pending, exactly 250
        // ms away, with no more attempts made than rounds so far. The wait comes first because the
        // timer is set on another thread after the failure.
        for (std::size_t sent = 1; sent <= retries; ++sent) {
            ASSERT_TRUE(clock->waitForPending(1)) << sent;
            EXPECT_EQ(*clock->nextDeadline() - clock->now(), 250ms);
            EXPECT_EQ(attempts(), sent);
            // 249 ms is one short of the deadline, so the timer must still be pending; the next
            // millisecond makes it due and sends the request again.
            clock->advance(249ms);
            EXPECT_EQ(clock->pendingCount(), 1U);
            clock->advance(1ms);
        }
    };
    ScratchFolder folder;
    const auto file = folder.path() / "payload.bin";
    // The upload starts at offset 17, which leaves exactly 3 MiB. An attempt that went on from the
    // old position, or began at the start of the file, would show a different size at the server.
    writeFile(file, pattern(0, 3 * 1024 * 1024 + 17));

    HttpRequest request = get(server.url("/sink?status=503"));
    request.method = "PUT";
    ResultBox box;
    auto task = session->uploadRequest(request, HttpUploadSource::file(file, 17), completionQueue(),
                                       box.completion());
    letRetriesThrough(2, [&] { return server.sinkSizes().size(); });
    auto result = box.wait();
    ASSERT_TRUE(result && !result->has_value());
    EXPECT_EQ(result->error().statusCode(), 503);
    EXPECT_EQ(task->retryCount(), 2u);
    // The retrier is asked after every failure, including the last: at counts 0 and 1 it allows a
    // re-send, at 2 it declines and the 503 becomes the result.
    EXPECT_EQ(retrier->counts(), (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_EQ(retrier->codes(), (std::vector<int>{503, 503, 503}));
    const std::uint64_t rangeSize = 3 * 1024 * 1024;
    EXPECT_EQ(server.sinkSizes(), (std::vector<std::uint64_t>{rangeSize, rangeSize, rangeSize}));

    // A transport failure reaches the retrier with its URL-loading code.
    std::uint16_t closedPort = 0;
    {
        HttpTestServer closed;
        // The server gives up its port at the end of this block, which leaves a port where nothing
        // listens and a connection is refused.
        closedPort = closed.port();
    }
    ResultBox refused;
    session->dataRequest(get(fmt::format("http://127.0.0.1:{}/", closedPort)), completionQueue(),
                         refused.completion());
    // The upload already left three codes in the retrier, so subtracting 3 gives the attempts of
    // this request alone. They can't be counted at a server, as none is there.
    letRetriesThrough(2, [&] { return retrier->codes().size() - 3; });
    result = refused.wait();
    ASSERT_TRUE(result && !result->has_value());
    EXPECT_EQ(result->error().kind(), HttpError::Kind::cannotConnectToHost);
    EXPECT_EQ(retrier->codes().back(), -1004);
    EXPECT_EQ(retrier->codes().size(), 6u);

    // Without a retrier nothing is sent again.
    session->setRetrier(nullptr);
    ResultBox once;
    session->dataRequest(get(server.url("/status/500")), completionQueue(), once.completion());
    ASSERT_TRUE(once.wait());
    EXPECT_EQ(server.hits("/status/500"), 1);
    EXPECT_EQ(once.calls(), 1);
    // The upload was sent three times, yet its completion ran only once.
    EXPECT_EQ(box.calls(), 1);
}

// The body goes to a temporary file beside the destination, which takes the destination's name
// when complete. A reader of the destination therefore sees the old content or the new, but no
// mixture.
TEST(HttpSession, DownloadIsRenamedIntoPlaceWithProgressOnTheMainQueue)
{
    HttpTestServer server;
    auto session = HttpSession::create(plainConfiguration());
    ScratchFolder folder;
    const auto destination = folder.path() / "file.bin";
    writeFile(destination, "old content");
    constexpr std::uint64_t size = 1024 * 1024;

    // These locals need no lock: both callbacks run on the main queue, and so on this thread,
    // while the loop below is running.
    std::vector<HttpProgress> reports;
    bool allOnMain = true;
    std::vector<std::string> partials; // temporary files seen while the body arrives, with their modes
    std::optional<HttpResult> result;
    session->downloadRequest(
        get(server.url(fmt::format("/bytes?size={}&chunk=65536&pause=10", size))), destination,
        DispatchQueue::main(), [&](HttpResult r) { result = std::move(r); },
        [&](const HttpProgress& progress) {
            allOnMain = allOnMain && isMainThread();
            reports.push_back(progress);
            for (const auto& name : entries(folder.path())) {
                if (name != "file.bin") {
                    struct stat status {};
                    ::stat((folder.path() / name).c_str(), &status);
                    // Ten characters cover ".file.bin." and leave out the rest of the temporary
                    // name. The mode is checked too: 600 keeps an unfinished download readable by
                    // its owner alone.
                    partials.push_back(fmt::format("{} {:o}", name.substr(0, 10), status.st_mode & 0777));
                }
            }
        });
    // The main queue advances only while its loop runs, so blocking here on a ResultBox would keep
    // the completion from arriving.
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return result.has_value(); }, 30s));
    ASSERT_TRUE(result->has_value()) << result->error().message();
    EXPECT_EQ((*result)->fileURL, destination);
    EXPECT_TRUE((*result)->body.empty());
    EXPECT_EQ(readFile(destination), pattern(0, size));
    EXPECT_EQ(entries(folder.path()), std::vector<std::string>{"file.bin"});
    // The last report is queued before the completion on the same main queue.
    EXPECT_TRUE(allOnMain);
    ASSERT_GE(reports.size(), 3u);
    // The final report has completed and total equal to the full size, so a progress display ends
    // at 100 percent.
    EXPECT_EQ(reports.back(), (HttpProgress{size, size}));
    for (std::size_t i = 1; i < reports.size(); ++i) {
        EXPECT_GE(reports[i].completedUnitCount, reports[i - 1].completedUnitCount);
    }
    ASSERT_FALSE(partials.empty());
    EXPECT_EQ(partials.front(), ".file.bin. 600");

    // A range request: 206 is accepted and only the range lands in the file.
    HttpRequest ranged = get(server.url("/bytes?size=1000"));
    ranged.headers.set("Range", "bytes=10-19");
    ResultBox box;
    session->downloadRequest(ranged, destination, completionQueue(), box.completion());
    auto rangedResult = box.wait();
    ASSERT_TRUE(rangedResult && rangedResult->has_value());
    EXPECT_EQ((*rangedResult)->statusCode, 206);
    // The range is inclusive: 10-19 is ten bytes. The file now holds only these, since the
    // download replaced the earlier 1 MiB file and didn't write into it.
    EXPECT_EQ(readFile(destination), pattern(10, 10));
}

// The sink receives the body in pieces on the way, and the completion brings only the outcome. The
// cases differ in who ends the transfer: the server, the status check, the sink or a cancel.
TEST(HttpSession, StreamedBodyReachesTheSinkAsItArrivesAndTheSinkCanEndIt)
{
    HttpTestServer server;
    auto session = HttpSession::create(plainConfiguration());
    constexpr std::size_t size = 1024 * 1024;
    struct Case {
        std::string label;
        std::string target;
        std::optional<std::string> range;
        std::size_t refuseFrom;
        std::optional<HttpError::Kind> failure;
        std::string sunk;
    };
    // For the body cut short the sink holds the 50000 bytes that did arrive, so its content counts
    // as complete only once the completion reports success.
    const std::vector<Case> cases = {
        {"whole body", fmt::format("/bytes?size={}&chunk=65536&pause=1", size), std::nullopt,
         std::numeric_limits<std::size_t>::max(), std::nullopt, pattern(0, size)},
        {"a range", "/bytes?size=1000", "bytes=10-19", std::numeric_limits<std::size_t>::max(), std::nullopt,
         pattern(10, 10)},
        {"refused answer", "/status/404", std::nullopt, std::numeric_limits<std::size_t>::max(),
         HttpError::Kind::unacceptableStatusCode, ""},
        {"cut short", "/truncate?size=100000", std::nullopt, std::numeric_limits<std::size_t>::max(),
         HttpError::Kind::networkConnectionLost, std::string(50000, 'x')},
        // The first piece is kept, whatever its size; the sink says no to the second.
        {"the sink says no", "/bytes?size=4000000&chunk=16384&pause=5", std::nullopt, 1, HttpError::Kind::fileError,
         ""},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.label);
        auto sink = std::make_shared<CollectingSink>(each.refuseFrom);
        HttpRequest request = get(server.url(each.target));
        if (each.range) {
            request.headers.set("Range", *each.range);
        }
        ResultBox box;
        const auto task = session->streamRequest(request, sink, completionQueue(), box.completion());
        EXPECT_EQ(task->kind(), HttpTask::Kind::download);
        const auto result = box.wait();
        ASSERT_TRUE(result);
        EXPECT_EQ(box.calls(), 1);
        const auto sunk = sink->body();
        // How many bytes the first piece carries isn't fixed, so for a refusing sink the expected
        // text is made as long as what was kept, which still proves that it is the start of the
        // body.
        const auto expected = each.failure == HttpError::Kind::fileError ? pattern(0, sunk.size()) : each.sunk;
        // Compared as a plain truth value, so a mismatch prints two sizes and not a megabyte of
        // text.
        EXPECT_TRUE(sunk == expected) << sunk.size() << " bytes where " << expected.size() << " were expected";
        if (!each.failure) {
            ASSERT_TRUE(result->has_value()) << result->error().message();
            EXPECT_EQ((*result)->statusCode, each.range ? 206 : 200);
            EXPECT_TRUE((*result)->body.empty());
            continue;
        }
        ASSERT_FALSE(result->has_value());
        EXPECT_EQ(result->error().kind(), *each.failure) << result->error().message();
        if (each.failure == HttpError::Kind::unacceptableStatusCode) {
            // The body of a refused answer stays with the answer.
            ASSERT_TRUE(result->error().response());
            EXPECT_EQ(text(result->error().response()->body), "status 404");
            // The status is judged before any body byte is passed on, so a sink needn't tell an
            // error page from the wanted content.
            EXPECT_EQ(sink->pieces(), 0u);
        }
        if (each.failure == HttpError::Kind::fileError) {
            // Nothing reaches the sink after it said no.
            EXPECT_FALSE(sunk.empty());
            EXPECT_EQ(sink->refused(), 1u);
            EXPECT_EQ(sink->pieces(), 2u);
        }
    }
    // The whole body came in more than one piece.
    auto sink = std::make_shared<CollectingSink>();
    ResultBox box;
    session->streamRequest(get(server.url(fmt::format("/bytes?size={}&chunk=65536&pause=1", size))), sink,
                           completionQueue(), box.completion());
    ASSERT_TRUE(box.wait());
    EXPECT_GT(sink->pieces(), 1u);

    // Cancelled while the body arrives: the completion says so, once.
    auto cancelled = std::make_shared<CollectingSink>();
    std::shared_ptr<HttpTask> running;
    std::promise<void> started;
    // The first piece may arrive before streamRequest has returned and `running` is assigned. The
    // hook therefore waits for the promise, which is fulfilled after the assignment, and only then
    // cancels.
    cancelled->onFirstPiece = [future = started.get_future().share(), &running] {
        future.wait();
        running->cancel();
    };
    ResultBox cancelBox;
    running = session->streamRequest(get(server.url("/bytes?size=4000000&chunk=16384&pause=5")), cancelled,
                                     completionQueue(), cancelBox.completion());
    started.set_value();
    const auto stopped = cancelBox.wait();
    ASSERT_TRUE(stopped && !stopped->has_value());
    EXPECT_EQ(stopped->error().kind(), HttpError::Kind::cancelled);
    EXPECT_EQ(cancelBox.calls(), 1);
    // The body is shorter than announced, so the cancel took effect during the transfer and not
    // after it.
    EXPECT_LT(cancelled->body().size(), 4000000u);

    // A re-sent request starts the sink afresh: it holds the last attempt's
    // bytes only.
    session->setRetrier(std::make_shared<RecordingRetrier>(1));
    auto again = std::make_shared<CollectingSink>();
    ResultBox retried;
    const auto task = session->streamRequest(get(server.url("/truncate?size=100000")), again, completionQueue(),
                                             retried.completion());
    const auto result = retried.wait();
    ASSERT_TRUE(result && !result->has_value());
    EXPECT_EQ(task->retryCount(), 1u);
    // Both attempts delivered 50000 bytes. If the sink weren't restarted in between, it would hold
    // 100000.
    EXPECT_TRUE(again->body() == std::string(50000, 'x')) << again->body().size();

    // No sink: refused before anything is sent.
    const int sent = server.hits("/bytes");
    ResultBox none;
    session->streamRequest(get(server.url("/bytes?size=10")), nullptr, completionQueue(), none.completion());
    const auto refused = none.wait();
    ASSERT_TRUE(refused && !refused->has_value());
    EXPECT_EQ(refused->error().kind(), HttpError::Kind::fileError);
    EXPECT_EQ(server.hits("/bytes"), sent);
}

// With no queue given, the completion runs directly on the thread where the request ended. Such a
// completion holds up the session's other work if it blocks.
TEST(HttpSession, StreamedRequestWithoutAQueueIsAnsweredOnceWhereItEnded)
{
    HttpTestServer server;
    auto session = HttpSession::create(plainConfiguration());
    // Which thread took the body's pieces and which one the answer.
    struct Seen {
        std::mutex mutex;
        std::optional<std::thread::id> piece;
        std::optional<std::thread::id> answer;
    };
    struct Case {
        std::string label;
        std::string target;
        bool succeeds;
    };
    // The order matters: the accepted case records the I/O thread, and the refused one, whose sink
    // gets no piece, is compared with that record.
    const std::vector<Case> cases = {
        {"accepted", "/bytes?size=100000", true},
        {"refused answer", "/status/404", false},
    };
    std::optional<std::thread::id> ioThread;
    for (const auto& each : cases) {
        SCOPED_TRACE(each.label);
        auto seen = std::make_shared<Seen>();
        auto sink = std::make_shared<CollectingSink>();
        sink->onFirstPiece = [seen] {
            std::lock_guard lock(seen->mutex);
            seen->piece = std::this_thread::get_id();
        };
        ResultBox box;
        session->streamRequest(get(server.url(each.target)), sink, nullptr,
                               [seen, done = box.completion()](HttpResult result) {
                                   {
                                       std::lock_guard lock(seen->mutex);
                                       seen->answer = std::this_thread::get_id();
                                   }
                                   done(std::move(result));
                               });
        const auto result = box.wait();
        ASSERT_TRUE(result);
        EXPECT_EQ(result->has_value(), each.succeeds);
        EXPECT_EQ(box.calls(), 1);
        std::lock_guard lock(seen->mutex);
        ASSERT_TRUE(seen->answer);
        EXPECT_NE(*seen->answer, std::this_thread::get_id());
        if (each.succeeds) {
            // The session's I/O thread, which handed the body to the sink.
            ASSERT_TRUE(seen->piece);
            EXPECT_EQ(*seen->answer, *seen->piece);
            EXPECT_EQ(sink->body(), pattern(0, 100000));
            ioThread = seen->answer;
        } else {
            EXPECT_EQ(*seen->answer, ioThread);
        }
    }

    // Refused before it was sent: answered on the caller's thread before the
    // call returns.
    std::optional<std::thread::id> refusedOn;
    int refusals = 0;
    // The completion may use locals by reference and the count can be read without waiting,
    // because it has already run when the call returns.
    session->streamRequest(get(server.url("/bytes?size=10")), nullptr, nullptr, [&](HttpResult result) {
        EXPECT_FALSE(result.has_value());
        refusedOn = std::this_thread::get_id();
        ++refusals;
    });
    EXPECT_EQ(refusals, 1);
    EXPECT_EQ(refusedOn, std::this_thread::get_id());
}

// Tests the handing round of large body buffers: a caller gives a finished body back to the pool,
// and the session fills the same storage for the next large answer. The address of the data shows
// whether storage was reused.
TEST(HttpSession, LargeBodiesInMemoryFillStorageThatAFinishedBodyGaveBack)
{
    HttpTestServer server;
    auto session = HttpSession::create(plainConfiguration());
    auto& pool = BodyBufferPool::shared();
    // The pool is shared by the whole process, so buffers left by earlier tests must go, or the
    // address and count checks would depend on test order.
    pool.clear();
    auto fetch = [&](std::uint64_t first, std::uint64_t count) {
        HttpRequest ranged = get(server.url("/bytes?size=4194304"));
        // The end of a range is inclusive, hence the minus one: first 0 and count 1000 ask for
        // bytes 0 to 999.
        ranged.headers.set("Range", fmt::format("bytes={}-{}", first, first + count - 1));
        // The body as the engine filled it, moved rather than copied out.
        auto body = std::make_shared<std::promise<std::vector<std::uint8_t>>>();
        auto arrived = body->get_future();
        // The completion shares ownership of the promise. If the wait below times out and the
        // answer comes later, it still has something valid to write to.
        session->dataRequest(ranged, completionQueue(), [body](HttpResult result) {
            body->set_value(result ? std::move(result->body) : std::vector<std::uint8_t>{});
        });
        if (arrived.wait_for(20s) != std::future_status::ready) {
            // A fatal assertion returns without a value and can't be used in a lambda that returns
            // one, so the failure is recorded and an empty body handed back.
            ADD_FAILURE() << "no answer";
            return std::vector<std::uint8_t>{};
        }
        return arrived.get();
    };

    auto first = fetch(0, 1024 * 1024);
    EXPECT_EQ(text(first), pattern(0, 1024 * 1024));
    // Moving a vector hands over its storage without copying, so this address stays meaningful
    // after the body is given away. It is only compared, not read through.
    const auto* storage = first.data();
    pool.give(std::move(first));
    // The next part, no larger, lands in the same storage with its own bytes.
    auto second = fetch(1024 * 1024 + 5, 1024 * 1024 - 5);
    EXPECT_EQ(second.data(), storage);
    EXPECT_EQ(text(second), pattern(1024 * 1024 + 5, 1024 * 1024 - 5));
    // A small answer is left to the allocator.
    pool.give(std::move(second));
    auto small = fetch(0, 1000);
    // A thousand bytes would tie up about 1 MiB of storage if the pool served them, so the buffer
    // must still be there afterwards, as the count of 1 shows.
    EXPECT_NE(small.data(), storage);
    EXPECT_EQ(pool.keptBuffers(), 1u);
    pool.clear();
}

// Whatever ends a download early, the destination keeps its old content and the temporary file is
// gone by the time the completion runs.
TEST(HttpSession, FailedOrCancelledDownloadKeepsTheOldFileAndLeavesNoPartialFile)
{
    HttpTestServer server;
    auto session = HttpSession::create(plainConfiguration());
    ScratchFolder folder;
    const auto destination = folder.path() / "keep.txt";

    struct Case {
        std::string target;
        HttpError::Kind kind;
        bool cancelOnProgress;
    };
    const std::vector<Case> cases = {
        {"/truncate?size=100000", HttpError::Kind::networkConnectionLost, false},
        {"/status/404", HttpError::Kind::unacceptableStatusCode, false},
        {"/bytes?size=4000000&chunk=16384&pause=20", HttpError::Kind::cancelled, true},
    };
    for (const auto& c : cases) {
        writeFile(destination, "old content");
        std::optional<HttpResult> result;
        std::shared_ptr<HttpTask> task;
        // `task` is assigned before a callback can use it, because the callbacks are queued to the
        // main queue and run only inside runUntil below. Another queue would need a hand-over as
        // in the streaming test.
        task = session->downloadRequest(
            get(server.url(c.target)), destination, DispatchQueue::main(),
            [&](HttpResult r) { result = std::move(r); },
            [&](const HttpProgress& progress) {
                // Waiting for a count above zero makes sure that the cancel meets a download that
                // has already received part of its body.
                if (c.cancelOnProgress && progress.completedUnitCount > 0) {
                    task->cancel();
                }
            });
        ASSERT_TRUE(RunLoop::main().runUntil([&] { return result.has_value(); }, 30s)) << c.target;
        ASSERT_FALSE(result->has_value()) << c.target;
        EXPECT_EQ(result->error().kind(), c.kind) << c.target << ": " << result->error().message();
        EXPECT_EQ(readFile(destination), "old content") << c.target;
        // The folder is listed as well, since a leftover temporary file wouldn't show in the
        // destination's content.
        EXPECT_EQ(entries(folder.path()), std::vector<std::string>{"keep.txt"}) << c.target;
    }

    ResultBox missingFolder;
    session->downloadRequest(get(server.url("/bytes?size=10")), folder.path() / "absent" / "x", completionQueue(),
                             missingFolder.completion());
    auto result = missingFolder.wait();
    ASSERT_TRUE(result && !result->has_value());
    EXPECT_EQ(result->error().kind(), HttpError::Kind::fileError);
}

// In this mode the body is written straight into an existing file, so its inode stays the same.
// The price is that a failed download can't restore the bytes it wrote over, and only the identity
// is checked after one.
TEST(HttpSession, InPlaceDownloadKeepsTheFilesIdentityAndNeverFollowsALink)
{
    HttpTestServer server;
    auto session = HttpSession::create(plainConfiguration());
    ScratchFolder folder;
    const auto destination = folder.path() / "same.bin";
    auto download = [&](const std::string& target, const std::filesystem::path& to) {
        ResultBox box;
        session->downloadRequest(get(server.url(target)), to, completionQueue(), box.completion(), {},
                                 HttpDownloadMode::inPlace);
        auto result = box.wait();
        EXPECT_TRUE(result.has_value()) << "no answer from " << target;
        // Stands in for a missing answer so that the helper can return in either case; the failed
        // expectation above has already been recorded.
        return result.value_or(HttpResult(std::unexpected(HttpError(HttpError::Kind::timedOut, "no answer"))));
    };
    auto inode = [](const std::filesystem::path& path) {
        struct stat status {};
        // lstat looks at the name itself and doesn't follow a link, so a file replaced by a link
        // would show as a different inode.
        EXPECT_EQ(::lstat(path.c_str(), &status), 0);
        return status.st_ino;
    };

    // A longer file is written over from its start; its tail stays for the
    // caller to cut. Nothing else appears in the folder.
    const std::string tail(50, 'T');
    writeFile(destination, std::string(1000, 'x') + tail);
    const auto identity = inode(destination);
    auto written = download("/bytes?size=1000", destination);
    ASSERT_TRUE(written.has_value()) << written.error().message();
    EXPECT_EQ(written->fileURL, destination);
    // The 1000 x's are written over and the 50 T's remain, 1050 bytes in all: the mode doesn't
    // shorten a file that is longer than the body.
    EXPECT_EQ(readFile(destination), pattern(0, 1000) + tail);
    EXPECT_EQ(inode(destination), identity);
    EXPECT_EQ(entries(folder.path()), std::vector<std::string>{"same.bin"});

    // A dropped connection leaves the file where it is, no temporary beside it.
    auto dropped = download("/truncate?size=100000", destination);
    ASSERT_FALSE(dropped.has_value());
    EXPECT_EQ(dropped.error().kind(), HttpError::Kind::networkConnectionLost);
    EXPECT_EQ(inode(destination), identity);
    EXPECT_EQ(entries(folder.path()), std::vector<std::string>{"same.bin"});

    // A missing file, a folder and a symbolic link are refused; the link's
    // target is untouched.
    const auto outside = folder.path() / "outside.txt";
    writeFile(outside, "outside");
    std::filesystem::create_symlink(outside, folder.path() / "link.bin");
    std::filesystem::create_directory(folder.path() / "folder");
    // In-place mode doesn't create its target. A caller must have made the file beforehand, and it
    // must be a regular file reached by its own name.
    for (const char* name : {"absent.bin", "link.bin", "folder"}) {
        auto refused = download("/bytes?size=10", folder.path() / name);
        ASSERT_FALSE(refused.has_value()) << name;
        EXPECT_EQ(refused.error().kind(), HttpError::Kind::fileError) << name;
    }
    EXPECT_EQ(readFile(outside), "outside");
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "absent.bin"));
}

// The jar belongs to the configuration, not to the session: a cookie set through `first` is sent
// by `second`, which shares the storage, while a session without storage neither keeps nor sends
// any.
TEST(HttpSession, CookiesSetByTheServerAreSentBackFromTheInMemoryJar)
{
    HttpTestServer server;
    auto storage = HttpCookieStorage::create();
    auto configuration = plainConfiguration();
    configuration.httpCookieStorage = storage;
    auto first = HttpSession::create(configuration);
    auto second = HttpSession::create(configuration);
    configuration.httpCookieStorage = nullptr;
    auto cookieless = HttpSession::create(configuration);

    ResultBox set;
    first->dataRequest(get(server.url("/cookie/set")), completionQueue(), set.completion());
    ASSERT_TRUE(set.wait());
    // Runs the same echo through both sessions, so the only difference that can explain the two
    // outcomes is the jar.
    for (auto& [session, expected] : {std::pair{second, true}, std::pair{cookieless, false}}) {
        ResultBox echo;
        session->dataRequest(get(server.url("/echo")), completionQueue(), echo.completion());
        auto result = echo.wait();
        ASSERT_TRUE(result && result->has_value());
        EXPECT_EQ(text((*result)->body).find("Cookie: session=s3cr3t") != std::string::npos, expected);
    }
}

// Puts one token in the query and another in the Authorization field, lets the request fail with
// 401 and searches the captured log lines for both.
TEST(HttpSession, NothingSecretIsLogged)
{
    std::vector<std::string> lines;
    std::mutex linesMutex;
    // Log lines can come from the session's I/O thread as well as from this one, so the list is
    // guarded by a mutex.
    auto sink = Logger::addSink([&](const LogRecord&, std::string_view line) {
        std::lock_guard lock(linesMutex);
        lines.emplace_back(line);
    });
    // Raised to debug so that the detailed lines are captured and searched too, and lowered to
    // warnings once the request has ended.
    Logger::channel("HTTP", LogVerbosity::debug)->setVerbosity(LogVerbosity::debug);
    HttpTestServer server;
    auto session = HttpSession::create(plainConfiguration());
    HttpRequest request = get(server.url("/status/401?access_token=tok3nValue"));
    request.headers.set("Authorization", "Bearer dG9rZW5WYWx1ZQ==");
    ResultBox box;
    session->dataRequest(request, completionQueue(), box.completion());
    ASSERT_TRUE(box.wait());
    Logger::channel("HTTP", LogVerbosity::debug)->setVerbosity(LogVerbosity::warnings);
    // The sink refers to this function's locals, so it is released before the lines are examined.
    sink.reset();
    std::lock_guard lock(linesMutex);
    // Without this check the loop would pass on an empty list, and a channel that logged nothing
    // would look like a success.
    EXPECT_FALSE(lines.empty());
    for (const auto& line : lines) {
        EXPECT_EQ(line.find("tok3nValue"), std::string::npos) << line;
        // Searched without the trailing padding, so a line that shows the token with its end
        // trimmed is found too.
        EXPECT_EQ(line.find("dG9rZW5WYWx1ZQ"), std::string::npos) << line;
    }
}

// Five requests share a limit of three. They go to a path that leaves them open, so connections
// stay busy until the test cancels, and the hit count tells how many have started.
TEST(HttpSession, AtMostTheConfiguredConnectionsPerHostRunAtOnce)
{
    HttpTestServer server;
    auto configuration = plainConfiguration();
    configuration.httpMaximumConnectionsPerHost = 3;
    auto session = HttpSession::create(configuration);
    // Boxes are held by pointer so that each keeps its address while the vector grows, as a
    // completion may refer back to its box.
    std::vector<std::unique_ptr<ResultBox>> boxes;
    std::vector<std::shared_ptr<HttpTask>> tasks;
    for (int i = 0; i < 5; ++i) {
        boxes.push_back(std::make_unique<ResultBox>());
        tasks.push_back(session->dataRequest(get(server.url("/hang")), completionQueue(), boxes.back()->completion()));
    }
    ASSERT_TRUE(server.waitForHits("/hang", 3, 10s));
    // The other two wait for a free connection (a short real wait: nothing may happen).
    EXPECT_FALSE(server.waitForHits("/hang", 4, 300ms));
    // This relies on the first request handed in being one of the three running. Cancelling one
    // that still waits would free no connection, and the fourth would not start.
    tasks[0]->cancel();
    auto result = boxes[0]->wait();
    ASSERT_TRUE(result && !result->has_value());
    EXPECT_EQ(result->error().kind(), HttpError::Kind::cancelled);
    EXPECT_TRUE(server.waitForHits("/hang", 4, 10s));
    // This has to end the waiting request as well as the running ones, since the fifth never got a
    // connection.
    session->cancelAllTasks();
    for (auto& box : boxes) {
        auto cancelled = box->wait();
        ASSERT_TRUE(cancelled && !cancelled->has_value());
        EXPECT_EQ(cancelled->error().kind(), HttpError::Kind::cancelled);
        // The first box is in the loop again: its task had already ended, and cancelling
        // everything must not complete it a second time.
        EXPECT_EQ(box->calls(), 1);
    }
}
