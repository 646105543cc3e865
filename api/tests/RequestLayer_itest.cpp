/*
 * Drives the whole request path against an emulator server in the same process, from the builder
 * through session, retrier and token check to the completion. A test injects faults or expires
 * tokens on the server, performs calls, and compares the results with the server's stored files
 * and call counts. Calls that are sent end asynchronously, so Results objects collect their
 * completions and the test waits on them. Tests of timed re-sends install a manual clock before
 * the call under test, so a wait ends only when the test advances it.
 */
#include "support/EmulatorFixture.h"

#include <KorvanaAPI/KorvanaAPIRequestRetrier.h>
#include <KorvanaAPI/KorvanaUploaderUtils.h>

#include <condition_variable>

#include <KorvanaPlatform/HttpTask.h>
#include <KorvanaPlatform/RunLoop.h>

#include <array>
#include <atomic>
#include <fstream>
#include <random>
#include <thread>

using namespace korvana::api;
using namespace korvana::api::testing;
using namespace std::chrono_literals;
using korvana::emulator::FaultRule;
using korvana::platform::RunLoop;
using C = Endpoint::Case;
using K = APIError::Kind;

namespace {

// Gives 0 when there is no underlying error, so callers can compare with the negative transport
// codes without a check of their own.
int transportCode(const APIError& error)
{
    return error.underlyingError() ? error.underlyingError()->code : 0;
}

/// Lists the root folder with `fault` as the emulator's only fault; the
/// call's one result.
Results<JSONObject>::Result listRootUnder(korvana::emulator::EmulatorServer& server, const FaultRule& fault)
{
    // Removes what an earlier call left behind. The new fault stays installed after the return, so
    // callers clear it when they are done.
    server.clearFaults();
    server.injectFault(fault);
    Results<JSONObject> results;
    auto get = Endpoint(C::directories).getRequest<JSONObject>();
    get->addParameters({{"path", "/"}}).addCompletion(results.completion());
    get->build()->perform();
    return results.one();
}

} // namespace

TEST_F(EmulatorFixture, UploadGetAndPatchRoundTrip)
{
    // A name with "+", "&", "=", "#" and non-ASCII reaches the server as one
    // name: no character of it adds or changes a parameter.
    const std::string name = "a+b&on_exist=override#Grüße.txt";
    auto uploaded = put(name, "0123456789");
    ASSERT_TRUE(uploaded) << uploaded.error().description();
    // Read from the server's own storage, so the check does not depend on the client's download
    // path.
    EXPECT_EQ(server.fileContent(userId, "/" + name), "0123456789");

    Results<Bytes> got;
    auto get = Endpoint(C::file).getRequest<Bytes>();
    get->addParameters({{"path", "/" + name}}).addCompletion(got.completion());
    get->build()->perform();
    auto content = got.one();
    ASSERT_TRUE(content) << content.error().description();
    EXPECT_EQ(text(*content), "0123456789");

    Results<EmptyResult> patched;
    auto patch = Endpoint(C::file).patchRequest<EmptyResult>();
    // Two bytes at offset 4 replace "45" in place and the length stays 10: 0123456789 becomes
    // 0123XY6789.
    patch->addParameters({{"path", "/" + name}}).addData(Bytes{'X', 'Y'}).addOffset(4).addCompletion(
        patched.completion());
    patch->build()->perform();
    auto patchResult = patched.one();
    ASSERT_TRUE(patchResult) << patchResult.error().description();
    EXPECT_EQ(server.fileContent(userId, "/" + name), "0123XY6789");

    // A file whose content looks like a JSON error is still the file's content.
    const std::string errorLike = R"({"code":"404","msg":"not an error, a file"})";
    ASSERT_TRUE(put("error-like.json", errorLike));
    Results<Bytes> raw;
    // Asking for Bytes is what keeps the body untouched. A similar body read as JSONObject ends in
    // notFound, as the bad-answers test shows.
    auto getRaw = Endpoint(C::file).getRequest<Bytes>();
    getRaw->addParameters({{"path", "/error-like.json"}}).addCompletion(raw.completion());
    getRaw->build()->perform();
    auto rawContent = raw.one();
    ASSERT_TRUE(rawContent) << rawContent.error().description();
    EXPECT_EQ(text(*rawContent), errorLike);
}

TEST_F(EmulatorFixture, AMetadataCallSendsItsParametersInTheQueryAndTheTokenAsItsOnlyHeader)
{
    ASSERT_TRUE(put("a b.txt", "x"));
    struct Case {
        JSONObject parameters;
        std::string query;
    };
    // Entries in name order, percent-encoded; a null entry is left out.
    const Case cases[] = {
        {{{"path", "/a b.txt"}, {"fields", "id,name"}, {"skipped", nullptr}}, "fields=id%2Cname&path=%2Fa%20b.txt"},
        {{{"path", "/a b.txt"}}, "path=%2Fa%20b.txt"},
    };
    for (const auto& c : cases) {
        Results<JSONObject> results;
        // The cast gives access to the HTTP task, whose request can be inspected as sent without
        // waiting for the answer.
        auto handle = std::dynamic_pointer_cast<APICancelable>(
            KorvanaManager::shared().metadata(c.parameters, AccessTokenScope::userSpace(), results.completion()));
        ASSERT_TRUE(handle && handle->task());
        const auto& sent = handle->task()->request();
        EXPECT_EQ(sent.method, "GET");
        EXPECT_EQ(sent.url, server.baseURL() + "/meta?" + c.query);
        // Compares the complete set of headers, so one additional header would fail the test.
        EXPECT_EQ(sent.headers, korvana::platform::HttpHeaders({{"Authorization", "Bearer " + base64Encode(token)}}));
        EXPECT_TRUE(sent.body.empty());
        const auto answer = results.one();
        ASSERT_TRUE(answer) << answer.error().description();
        EXPECT_EQ(answer->value("name", std::string()), "a%20b.txt") << "the service writes names percent-encoded";
    }
}

TEST_F(EmulatorFixture, DownloadIntoAFileWithProgressAndKeepTheOldFileOnFailure)
{
    std::string content(3 * 1024 * 1024, 'k');
    ASSERT_TRUE(put("big.bin", content));
    const auto destination = folder / "big.bin";

    Results<FileURL> downloaded;
    std::vector<double> fractions; // main queue only
    auto download = Endpoint(C::file).downloadRequest<FileURL>();
    download->addParameters({{"path", "/big.bin"}})
        .addUrl(destination)
        .addProgress([&](const korvana::platform::HttpProgress& progress) {
            fractions.push_back(progress.fractionCompleted());
        })
        .addCompletion(downloaded.completion());
    download->build()->perform();
    // The result and the last progress report arrive independently, so both are awaited. Running
    // the main loop here is also what lets the progress callbacks be delivered.
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return downloaded.count() == 1 && !fractions.empty() && fractions.back() == 1.0; }, 60s));
    auto result = downloaded.one();
    ASSERT_TRUE(result) << result.error().description();
    EXPECT_EQ(*result, destination);
    EXPECT_EQ(readFile(destination), content);

    // A refused download and a truncated one leave the old file and nothing else.
    for (const char* path : {"/missing.bin", "/big.bin"}) {
        if (std::string(path) == "/big.bin") {
            // The answer breaks off after 1,000 of its 3,145,728 bytes. A client that wrote
            // straight into the destination would leave a damaged file there.
            server.injectFault(FaultRule{.method = "GET", .pathPattern = "file", .truncateBodyAfter = 1000, .times = 1});
        }
        Results<FileURL> failed;
        auto again = Endpoint(C::file).downloadRequest<FileURL>();
        again->addParameters({{"path", path}}).addUrl(destination).addCompletion(failed.completion());
        again->build()->perform();
        auto failure = failed.one();
        ASSERT_FALSE(failure) << path;
        EXPECT_EQ(readFile(destination), content);
        // Counts the folder's entries: a partial file left beside the destination would make it 2.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
    }
}

TEST_F(EmulatorFixture, BackupFileTransfersAreRetriedThreeTimesHalfASecondApart)
{
    // The backup scope has its own token slot; the upload on the next line still runs with the
    // user's token.
    tokens->write(server.issueToken(userId, "backup"), TokenType::backupAccess);
    ASSERT_TRUE(put("b.txt", "backup"));
    const auto clock = useManualClock();

    // One first send and three re-sends make four attempts. Three failures leave the fourth to
    // succeed, while four use up all attempts.
    for (int failures : {3, 4}) {
        SCOPED_TRACE(failures);
        server.clearFaults();
        // The server counts over the whole test, so each round measures the difference from this
        // value.
        const auto callsBefore = server.callCount("GET", "file");
        server.injectFault(FaultRule{.method = "GET", .pathPattern = "file", .status = 503, .times = failures});
        Results<Bytes> results;
        auto get = Endpoint(C::file).getRequest<Bytes>();
        get->addParameters({{"path", "/b.txt"}}).addAccessTokenScope(AccessTokenScope::backup()).addCompletion(
            results.completion());
        get->build()->perform();
        // Each re-send waits half a second on the sessions' clock.
        for (std::size_t sent = 1; sent <= 3; ++sent) {
            // Returns once a re-send is scheduled on the manual clock. Only then is there a
            // deadline to read, and the attempt before it has reached the server and failed.
            ASSERT_TRUE(clock->waitForPending(1)) << sent;
            EXPECT_EQ(*clock->nextDeadline() - clock->now(), 500ms);
            EXPECT_EQ(server.callCount("GET", "file") - callsBefore, sent);
            // Failures that will be retried are not reported to the caller.
            EXPECT_EQ(results.count(), 0U);
            clock->advance(500ms);
        }
        auto result = results.one();
        EXPECT_EQ(server.callCount("GET", "file") - callsBefore, 4U);
        // Nothing is left on the clock, so no fifth attempt will follow.
        EXPECT_EQ(clock->pendingCount(), 0U);
        if (failures == 3) {
            ASSERT_TRUE(result) << result.error().description();
            EXPECT_EQ(text(*result), "backup");
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind(), K::serviceUnavailable);
        }
    }

    // A user-scope GET of the same file is not retried after a 503.
    server.clearFaults();
    server.injectFault(FaultRule{.method = "GET", .pathPattern = "file", .status = 503, .times = 1});
    const auto callsBefore = server.callCount("GET", "file");
    Results<Bytes> results;
    auto get = Endpoint(C::file).getRequest<Bytes>();
    get->addParameters({{"path", "/b.txt"}}).addCompletion(results.completion());
    get->build()->perform();
    // The same single 503 that the backup scope would retry reaches the caller here after one
    // attempt.
    EXPECT_EQ(results.one().error().kind(), K::serviceUnavailable);
    EXPECT_EQ(server.callCount("GET", "file") - callsBefore, 1U);
}

TEST_F(EmulatorFixture, IdenticalBackupTransfersInFlightShareOneEntryAndOneRetryCount)
{
    // The retrier keys its entries by the whole request: two equal GETs in
    // flight at once share one entry and its count, and the first to end
    // removes it for both. Each call still ends exactly once.
    tokens->write(server.issueToken(userId, "backup"), TokenType::backupAccess);
    ASSERT_TRUE(put("same.txt", "same"));
    const auto clock = useManualClock();
    // Taken from the session manager in use, so the tracked count reflects the calls made below.
    const auto retrier = KorvanaManager::shared().httpSessionManager()->configurationProvider()->requestRetrier();
    ASSERT_TRUE(retrier);
    // A limit of 100 outlasts the five calls expected, so no attempt can succeed and end a call
    // early.
    server.injectFault(FaultRule{.method = "GET", .pathPattern = "file", .status = 503, .times = 100});
    const auto callsBefore = server.callCount("GET", "file");
    const auto calls = [&] { return server.callCount("GET", "file") - callsBefore; };

    Results<Bytes> ended;
    // Counts the endings of each call separately. The common count alone would also read 2 if one
    // call ended twice and the other never.
    std::array<std::atomic<int>, 2> endings{};
    for (auto& count : endings) {
        auto get = Endpoint(C::file).getRequest<Bytes>();
        get->addParameters({{"path", "/same.txt"}})
            .addAccessTokenScope(AccessTokenScope::backup())
            .addCompletion([&count, forward = ended.completion()](Results<Bytes>::Result result) {
                ++count;
                forward(std::move(result));
            });
        get->build()->perform();
    }
    // Both first attempts fail: re-sends 1 and 2 of the shared count.
    ASSERT_TRUE(clock->waitForPending(2));
    EXPECT_EQ(calls(), 2U);
    EXPECT_EQ(retrier->trackedCount(), 1U);
    // Both waiting re-sends fall due within this step.
    clock->advance(500ms);
    // Both fail again: the first gets re-send 3, the second none and ends;
    // its end removes the shared entry.
    ended.waitFor(1);
    ASSERT_TRUE(clock->waitForPending(1));
    // Two first attempts and two re-sends make four; the entry is already gone although one more
    // re-send is waiting.
    EXPECT_EQ(calls(), 4U);
    EXPECT_EQ(retrier->trackedCount(), 0U);
    clock->advance(500ms);
    // The survivor's next failure finds no entry and is not sent again.
    const auto results = ended.waitFor(2);
    // The survivor's single re-send makes five. With a retry count for each request it would be
    // two times four attempts, eight in all.
    EXPECT_EQ(calls(), 5U);
    EXPECT_EQ(clock->pendingCount(), 0U);
    for (const auto& result : results) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), K::serviceUnavailable);
    }

    // Let stray completions, if any, arrive before counting.
    server.clearFaults();
    Results<JSONObject> fence;
    auto last = Endpoint(C::directories).getRequest<JSONObject>();
    last->addCompletion(fence.completion());
    last->build()->perform();
    fence.one();
    for (const auto& count : endings) {
        EXPECT_EQ(count.load(), 1);
    }
    EXPECT_EQ(ended.count(), 2U);
    EXPECT_EQ(retrier->trackedCount(), 0U);
}

TEST_F(EmulatorFixture, UnknownHostIsRetriedFourTimesThenReported)
{
    const auto clock = useManualClock();
    // The "invalid" top-level domain is reserved and does not resolve, so the lookup fails without
    // depending on any real host.
    KorvanaManager::shared().setKorvanaConfig(makeConfig("https://korvana-emulator.invalid/2.1"));
    Results<JSONObject> results;
    auto get = Endpoint(C::userMe).getRequest<JSONObject>();
    get->addCompletion(results.completion());
    auto handle = get->build()->perform();
    // Each re-send waits one and a half seconds on the sessions' clock.
    for (std::size_t resent = 1; resent <= 4; ++resent) {
        ASSERT_TRUE(clock->waitForPending(1)) << resent;
        EXPECT_EQ(*clock->nextDeadline() - clock->now(), 1500ms);
        // The count already includes the re-send that is still waiting: it reads 1 before the
        // first one has gone out.
        EXPECT_EQ(handle->task()->retryCount(), resent);
        EXPECT_EQ(results.count(), 0U);
        clock->advance(1500ms);
    }
    auto result = results.one();
    ASSERT_FALSE(result);
    // The transport's code for a host that cannot be found arrives unchanged after the last
    // re-send.
    EXPECT_EQ(transportCode(result.error()), -1003);
    EXPECT_EQ(handle->task()->retryCount(), 4U);
    EXPECT_EQ(clock->pendingCount(), 0U);
}

TEST_F(EmulatorFixture, BadAnswersEndInOneClearError)
{
    struct Case {
        const char* name;
        FaultRule fault;
        K kind;
        int code = 0;
    };
    // Copying, printing or decoding a value this deep would exhaust the stack.
    const std::string deep = R"({"a":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}";
    // Bodies that cannot be read as an object end in unprocessableEntity when the status is 200,
    // while a refusal keeps the meaning of its status: the same deep body with 400 is badRequest.
    // An error entry inside a 200 counts by its own code, so "404" becomes notFound.
    const Case cases[] = {
        {"malformed JSON", {.method = "GET", .pathPattern = "dir", .status = 200, .body = "{not json"},
         K::unprocessableEntity},
        {"nested too deeply", {.method = "GET", .pathPattern = "dir", .status = 200, .body = deep},
         K::unprocessableEntity},
        {"refusal nested too deeply", {.method = "GET", .pathPattern = "dir", .status = 400, .body = deep},
         K::badRequest},
        {"unexpected shape", {.method = "GET", .pathPattern = "dir", .status = 200, .body = "[1,2]"},
         K::unprocessableEntity},
        {"error inside a 2xx", {.method = "GET", .pathPattern = "dir", .status = 200, .body = R"({"code":"404","msg":"m"})"},
         K::notFound},
        {"truncated body", {.method = "GET", .pathPattern = "dir", .truncateBodyAfter = 5}, K::error},
        {"dropped connection", {.method = "GET", .pathPattern = "dir", .dropConnection = true}, K::error},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = listRootUnder(server, c.fault);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), c.kind) << result.error().description();
    }
    server.clearFaults();

    // A call expecting no value reads a JSON body only for error entries: one
    // too deep to read is passed over like malformed JSON.
    server.injectFault({.method = "PATCH", .pathPattern = "file", .status = 200, .body = deep});
    Results<EmptyResult> patched;
    auto patch = Endpoint(C::file).patchRequest<EmptyResult>();
    // The file was never uploaded; the injected answer replaces the server's own, so that does not
    // matter.
    patch->addParameters({{"path", "/d.txt"}}).addData(Bytes{'d'}).addOffset(0).addCompletion(
        patched.completion());
    patch->build()->perform();
    auto patchResult = patched.one();
    EXPECT_TRUE(patchResult) << patchResult.error().description();
    server.clearFaults();

    // Refused connection, and TLS without trusting the emulator's certificate.
    struct Transport {
        const char* name;
        std::function<void()> arrange;
        // Lists every code that is accepted, since a failed handshake can be reported in more than
        // one way.
        std::vector<int> codes;
    };
    // The order matters: the first case points the shared configuration to a closed port, so the
    // second sets the emulator's address again before its call.
    const Transport transports[] = {
        {"refused", [] { KorvanaManager::shared().setKorvanaConfig(makeConfig("http://127.0.0.1:1/2.1")); }, {-1004}},
        {"untrusted certificate",
         [&] {
             KorvanaManager::shared().setKorvanaConfig(makeConfig(server.baseURL()));
             // The new session manager comes up without the fixture's trust in the emulator's
             // certificate, so the handshake fails.
             KorvanaManager::shared().resetHttpSessionManager();
         },
         {-1202, -1200}},
    };
    for (const auto& t : transports) {
        SCOPED_TRACE(t.name);
        t.arrange();
        Results<JSONObject> results;
        auto get = Endpoint(C::directories).getRequest<JSONObject>();
        get->addCompletion(results.completion());
        get->build()->perform();
        auto result = results.one();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), K::error);
        EXPECT_NE(std::find(t.codes.begin(), t.codes.end(), transportCode(result.error())), t.codes.end())
            << result.error().description();
    }
}

TEST_F(EmulatorFixture, UnauthorisedCallIsCheckedOnceAndSentAgainWithTheNewToken)
{
    ASSERT_TRUE(put("r.txt", "0123456789"));
    server.expireToken(token);
    const auto fresh = server.issueToken(userId);
    // The new token has to be in the storage before the answer is given, because the re-send takes
    // its token from there.
    refresher->answer = [&](auto) {
        tokens->write(fresh, TokenType::korvanaAccess);
        return korvana::common::Result<bool, APIError>(true);
    };
    Results<Bytes> results;
    auto get = Endpoint(C::file).getRequest<Bytes>();
    // Both ends of the range are inclusive, so 2-4 of 0123456789 is "234".
    get->addParameters({{"path", "/r.txt"}}).addHeader("Range", "bytes=2-4").addCompletion(results.completion());
    get->build()->perform();
    auto result = results.one();
    ASSERT_TRUE(result) << result.error().description();
    EXPECT_EQ(text(*result), "234"); // the range header went with the re-send
    EXPECT_EQ(refresher->checks(), 1U);

    // A second refusal after the re-send reaches the caller; no second check.
    server.expireToken(fresh);
    // Reports success without storing a new token, so the re-send goes out with the expired one
    // and is refused again.
    refresher->answer = [](auto) { return korvana::common::Result<bool, APIError>(true); };
    Results<Bytes> refused;
    auto again = Endpoint(C::file).getRequest<Bytes>();
    again->addParameters({{"path", "/r.txt"}}).addCompletion(refused.completion());
    again->build()->perform();
    auto failure = refused.one();
    ASSERT_FALSE(failure);
    EXPECT_EQ(failure.error().kind(), K::unauthorized);
    // The counter covers the whole test: one check from the first call and one from this one.
    EXPECT_EQ(refresher->checks(), 2U);
}

TEST_F(EmulatorFixture, BackupCheckKeepsTheOtherHeadersOnTheResend)
{
    ASSERT_TRUE(put("r.txt", "0123456789"));
    const auto stale = server.issueToken(userId, "backup");
    tokens->write(stale, TokenType::backupAccess);
    // Expired before the call, so the first attempt is refused and the backup check has to run.
    server.expireToken(stale);
    const auto fresh = server.issueToken(userId, "backup");
    refresher->answer = [&](auto) {
        tokens->write(fresh, TokenType::backupAccess);
        return korvana::common::Result<bool, APIError>(false); // the backup path re-sends whatever the answer
    };
    Results<Bytes> results;
    auto get = Endpoint(C::file).getRequest<Bytes>();
    get->addParameters({{"path", "/r.txt"}})
        .addHeader("Range", "bytes=0-3")
        .addAccessTokenScope(AccessTokenScope::backup())
        .addCompletion(results.completion());
    get->build()->perform();
    auto result = results.one();
    ASSERT_TRUE(result) << result.error().description();
    // Four bytes confirm two things at once: the new token was accepted, and the Range header
    // survived the replacement of the Authorization header. Without the range all ten bytes would
    // come back.
    EXPECT_EQ(text(*result), "0123");
}

TEST_F(EmulatorFixture, CancelDuringTheTokenCheckStopsTheResend)
{
    ASSERT_TRUE(put("c.txt", "c"));
    server.expireToken(token);
    const auto fresh = server.issueToken(userId);
    // Keeps the token check open until release(), so the cancel falls between the refused first
    // attempt and the re-send.
    refresher->holdAnswers = true;
    refresher->answer = [&](auto) {
        tokens->write(fresh, TokenType::korvanaAccess);
        return korvana::common::Result<bool, APIError>(true);
    };
    const auto callsBefore = server.callCount("GET", "file");
    Results<Bytes> results;
    auto get = Endpoint(C::file).getRequest<Bytes>();
    get->addParameters({{"path", "/c.txt"}}).addCompletion(results.completion());
    auto handle = get->build()->perform();
    // Once the check has begun, the first attempt has already reached the server, which is why the
    // count at the end is 1 and not 0.
    ASSERT_TRUE(refresher->waitForChecks(1));
    handle->cancel();
    // Has to follow the cancel: the answer stores a new token and reports success, which would
    // otherwise lead to a re-send.
    refresher->release();
    auto result = results.one();
    ASSERT_FALSE(result);
    // The caller gets the code for a cancelled call, not the refusal that started the check.
    EXPECT_EQ(transportCode(result.error()), -999);
    EXPECT_EQ(server.callCount("GET", "file") - callsBefore, 1U);
}

TEST_F(EmulatorFixture, ShareLinkPasswordDemandReachesTheCallerWithoutATokenCheck)
{
    // Recognised whatever the link's length, and only in its exact form: with
    // a space in the link it is an ordinary refusal, which the token check
    // follows.
    struct Case {
        const char* name;
        std::string message;
        // How many token checks this case must add to the refresher's running count.
        std::size_t checks;
    };
    const Case cases[] = {
        {"short link", "Unauthorized: Sharelink abc123 requires a password", 0},
        {"50,000-character link", "Unauthorized: Sharelink " + std::string(50'000, 'k') + " requires a password", 0},
        {"link with a space", "Unauthorized: Sharelink abc 123 requires a password", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto checksBefore = refresher->checks();
        const auto body = JSONValue{{"msg", c.message}}.dump();
        auto result = listRootUnder(server, {.method = "GET", .pathPattern = "dir", .status = 401, .body = body});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), K::unauthorized) << result.error().description();
        // The server's message reaches the caller unchanged in all three cases, including the one
        // where a token check ran in between.
        EXPECT_EQ(result.error().text(), c.message);
        EXPECT_EQ(refresher->checks() - checksBefore, c.checks);
    }
    server.clearFaults();
}

TEST_F(EmulatorFixture, ExactlyOneCompletionPerCallUnderCancelRaces)
{
    ASSERT_TRUE(put("race.txt", std::string(200000, 'r')));
    server.injectFault(FaultRule{.method = "GET", .pathPattern = "file", .delay = 20ms});
    constexpr int calls = 40;
    // Held through pointers so that each object keeps its address while the vector grows;
    // completions of earlier calls are already in use by then.
    std::vector<std::unique_ptr<Results<Bytes>>> results;
    // A fixed seed repeats the same delays in each run; how the threads are scheduled still
    // varies.
    std::mt19937 random(7);
    for (int i = 0; i < calls; ++i) {
        results.push_back(std::make_unique<Results<Bytes>>());
        auto get = Endpoint(C::file).getRequest<Bytes>();
        get->addParameters({{"path", "/race.txt"}}).addCompletion(results.back()->completion());
        auto handle = get->build()->perform();
        // Delays run from 0 to 39,999 microseconds, about twice the server's 20 ms, so cancels can
        // fall before, during and after the answer. The handle is copied into the thread, which is
        // detached and can outlive this turn of the loop.
        std::thread([handle, delay = std::chrono::microseconds(random() % 40000)] {
            std::this_thread::sleep_for(delay); // a cancel at a random point of the call
            handle->cancel();
            // A repeated cancel must not produce a second completion.
            handle->cancel();
        }).detach();
    }
    for (auto& result : results) {
        // Waits only for the first completion of each call. A second one would be noticed in the
        // exact count after the fence call.
        result->waitFor(1);
    }
    // Let stray completions, if any, arrive before counting.
    Results<JSONObject> fence;
    auto last = Endpoint(C::directories).getRequest<JSONObject>();
    last->addCompletion(fence.completion());
    last->build()->perform();
    fence.one();
    for (auto& result : results) {
        EXPECT_EQ(result->count(), 1U);
    }
}

namespace {

/// The peak resident memory since the last reset, in bytes.
std::size_t peakResident()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:")) {
            // The number follows the six characters of the label and is given in kB, so 2048
            // becomes 2,097,152 bytes. Parsing skips the blanks before it and stops at the unit.
            return std::stoull(line.substr(6)) * 1024;
        }
    }
    return 0;
}

// A plain build grows by about 1.5 MiB; the sanitizers' shadow memory and
// quarantine add a fixed amount of their own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t allowedPeakGrowth = 48 * 1024 * 1024;
#else
// Far below the 100 MiB of the upload, so holding the file in memory even once would exceed it.
constexpr std::size_t allowedPeakGrowth = 16 * 1024 * 1024;
#endif

void resetPeakResident()
{
    // On Linux, writing 5 to this file sets the peak back to the present usage, so a later reading
    // shows the growth since then.
    std::ofstream("/proc/self/clear_refs") << "5";
}

/// A file of `size` bytes with varied content, written in pieces.
void writeFile(const std::filesystem::path& path, std::size_t size)
{
    std::ofstream out(path, std::ios::binary);
    std::string piece(1 << 20, '\0');
    for (std::size_t i = 0; i < piece.size(); ++i) {
        // Since 7 and 26 share no factor, the pattern runs through all 26 letters before it
        // repeats: a, h, o, v, c and so on.
        piece[i] = static_cast<char>('a' + (i * 7) % 26);
    }
    for (std::size_t written = 0; written < size; written += piece.size()) {
        // The last piece is cut to what remains: for 4 MiB + 3 bytes there are four full writes
        // and a fifth of 3 bytes.
        out.write(piece.data(), static_cast<std::streamsize>(std::min(piece.size(), size - written)));
    }
}

// An upload source that offers a path and no bytes, so the content has to be read from disk. The
// constant modification time lets a test predict the mtime the server reports.
struct LocalFile : FileUploadInfoProtocol {
    std::filesystem::path path;
    std::string fileName;
    std::optional<std::string> onExistValue;
    std::optional<Bytes> data() const override { return std::nullopt; }
    std::optional<FileURL> url() const override { return path; }
    std::optional<Date> modificationDate() const override { return Date{} + std::chrono::seconds(1700000000); }
    std::optional<Date> parentModificationDate() const override { return std::nullopt; }
    std::string name() const override { return fileName; }
    std::string identifier() const override { return "id-" + fileName; }
    std::optional<std::string> onExist() const override { return onExistValue; }
    AccessTokenScope accessTokenScope() const override { return AccessTokenScope::userSpace(); }
};

} // namespace

TEST_F(EmulatorFixture, UploadStreamsALargeFileAndStreamsItAgainOnTheResend)
{
    constexpr std::size_t size = 100 * 1024 * 1024;
    LocalFile file;
    file.path = folder / "large.bin";
    file.fileName = "large.bin";
    writeFile(file.path, size);

    // Comes after the file is written, so the writer's buffer does not count and the reading
    // covers the upload alone.
    resetPeakResident();
    const auto before = peakResident();
    Results<JSONObject> results;
    KorvanaUploaderUtils::prepareUploadFile({{"dir", "/"}}, file, HTTPMethod::POST, nullptr, results.completion());
    auto result = results.one();
    ASSERT_TRUE(result) << result.error().description();
    EXPECT_EQ((*result)["size"], size);
    EXPECT_EQ((*result)["mtime"], 1700000000);
    // The emulator in this process keeps uploads in files too, so the whole
    // process stays far below the file's size.
    EXPECT_LT(peakResident() - before, allowedPeakGrowth);
    // Belongs after the memory check, because it brings the whole 100 MiB into this process.
    EXPECT_EQ(server.fileContent(userId, "/large.bin")->size(), size);

    // Refused once: the re-send after the token check streams the file again.
    LocalFile second = file;
    second.fileName = "again.bin";
    // The copy still points to large.bin, so that file is overwritten with the smaller content;
    // only the name used for the upload differs.
    writeFile(second.path, 4 * 1024 * 1024 + 3);
    server.expireToken(token);
    const auto fresh = server.issueToken(userId);
    refresher->answer = [&](auto) {
        tokens->write(fresh, TokenType::korvanaAccess);
        return korvana::common::Result<bool, APIError>(true);
    };
    const auto callsBefore = server.callCount("POST", "file");
    Results<JSONObject> resent;
    KorvanaUploaderUtils::prepareUploadFile({{"dir", "/"}}, second, HTTPMethod::POST, nullptr, resent.completion());
    auto resentResult = resent.one();
    ASSERT_TRUE(resentResult) << resentResult.error().description();
    // One refused attempt and one re-send.
    EXPECT_EQ(server.callCount("POST", "file") - callsBefore, 2U);
    // Compares every byte: a re-send that continued from the stream's old position instead of its
    // start would store too little.
    EXPECT_EQ(server.fileContent(userId, "/again.bin"), readFile(second.path));
}

TEST_F(EmulatorFixture, UploaderUtilitiesReportEveryFileOnce)
{
    // A PUT with on_exist is refused before sending, at once.
    LocalFile put;
    put.path = folder / "p.bin";
    put.fileName = "p.bin";
    put.onExistValue = "override";
    writeFile(put.path, 10);
    std::optional<korvana::common::Result<JSONObject, APIError>> immediate;
    auto handle = KorvanaUploaderUtils::putFileOnPathOrPathId({{"dir", "/"}}, put, nullptr,
                                                              [&](auto result) { immediate = result; });
    // The completion has already run when the call returns, and there is no handle because nothing
    // was sent. That is why no waiting is needed here.
    EXPECT_FALSE(handle);
    ASSERT_TRUE(immediate);
    EXPECT_EQ(immediate->error().kind(), K::sanity);

    // A batch: a skipped entry, a good one, one without content, and one after it.
    std::vector<JSONObject> files{
        {{"name", 5}, {"identifier", "skipped"}},
        {{"name", "one.txt"}, {"identifier", "1"}, {"file", JSONValue::binary({'o', 'n', 'e'})}},
        {{"name", "two.txt"}, {"identifier", "2"}},
        {{"name", "three.txt"}, {"identifier", "3"}, {"file", JSONValue::binary({'3'})}},
    };
    std::mutex lock;
    std::condition_variable changed;
    std::vector<korvana::common::Result<std::shared_ptr<const UploadedFileInfoProtocol>, APIError>> reports;
    KorvanaUploaderUtils::uploadFilesOnPathIdOrPath(JSONObject{{"dir", "/"}}, files, AccessTokenScope::userSpace(),
                                                    nullptr, [&](auto report) {
                                                        // Reports can arrive on another thread, so the list
                                                        // is changed under the same lock the waiting test
                                                        // uses.
                                                        std::lock_guard guard(lock);
                                                        reports.push_back(std::move(report));
                                                        changed.notify_all();
                                                    });
    std::unique_lock guard(lock);
    // Four entries give three reports: the first, whose name is a number, is skipped without one.
    ASSERT_TRUE(changed.wait_for(guard, 30s, [&] { return reports.size() == 3; }));
    int failures = 0;
    for (const auto& report : reports) {
        if (report) {
            EXPECT_EQ((*report)->uploadElements()->identifier(), "1");
            EXPECT_EQ((*(*report)->fileinfo())["size"], 3);
        } else {
            ++failures;
            // Both failures carry this error. The entry without content stops the batch, and the
            // one after it is reported the same way although it has content of its own.
            EXPECT_EQ(report.error().kind(), K::unfulfilledRequirement);
            EXPECT_EQ(report.error().text(), "URL or Data is missing for upload request");
        }
    }
    EXPECT_EQ(failures, 2);
    // The last entry was reported as failed and was never stored on the server.
    EXPECT_FALSE(server.fileContent(userId, "/three.txt"));
}
