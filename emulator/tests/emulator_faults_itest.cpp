/*
 * Checks fault injection through real HTTP calls: a rule picks calls by method and path pattern
 * and then replaces, delays, cuts or extends their answers. Rules go in through `injectFault` or
 * as JSON posted to `/__emulator/faults`. The tests call the matching route until the rule's
 * `times` is used up and then mostly check that the normal answer is back. The order of calls
 * within a test matters, because rules and call counts are kept in the server and move on with the
 * requests. The TLS test at the end needs no rule and starts servers of its own.
 */
#include "support/EmulatorFixture.h"

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace korvana::emulator::testing {
namespace {

using nlohmann::json;

class EmulatorFaults : public EmulatorFixture {};

TEST_F(EmulatorFaults, StatusAppliesTheGivenNumberOfTimesThenServesNormally) {
    FaultRule rule;
    rule.method = "GET";
    rule.pathPattern = "dir";
    rule.status = 503;
    rule.times = 2;
    server.injectFault(rule);

    // Both uses of the rule are spent here. The error body repeats the status as a string, not as
    // a number.
    for (int i = 0; i < 2; ++i) {
        const auto response = call("GET", "dir?path=%2F");
        EXPECT_EQ(response.status, 503);
        EXPECT_EQ(json::parse(response.body)["code"], "503");
    }
    EXPECT_EQ(call("GET", "dir?path=%2F").status, 200);
    EXPECT_EQ(call("POST", "dir?path=%2Fx").status, 200); // other methods never matched
    // Two refused GETs and one served GET make 3, so a call answered by a fault counts like any
    // other. The key is the route without its query.
    EXPECT_EQ(server.callCount("GET", "dir"), 3u);
    EXPECT_EQ(server.callCount("POST", "dir"), 1u);
    // Every call counted, as `callCount` names them (the control routes are not counted).
    EXPECT_EQ(server.allCalls(), (std::map<std::string, std::size_t>{{"GET dir", 3u}, {"POST dir", 1u}}));

    // A given body is sent as it is (here a text the client's error mapping recognises).
    rule.times = 1;
    // The first rule is spent by now, so the next GET can match this one alone. With `times`
    // lowered to 1, the GET after it is served again.
    rule.status = 400;
    rule.body = R"({"msg":"Bad Request: invalid share directory path: path is too long"})";
    server.injectFault(rule);
    EXPECT_EQ(call("GET", "dir?path=%2F").body, *rule.body);
    EXPECT_EQ(call("GET", "dir?path=%2F").status, 200);
}

// A served-then-failed call makes its change although its answer says it
// failed; a period applies a rule to every n-th matching call only.
TEST_F(EmulatorFaults, ServedBeforeTheStatusAndEveryNthCall) {
    FaultRule lost;
    lost.method = "POST";
    lost.pathPattern = "dir";
    lost.status = 503;
    // The POST is carried out first and its answer is then replaced by 503. That is why the GET
    // finds the directory and the repeated POST gets 409, the name being taken already.
    lost.serveBeforeStatus = true;
    lost.times = 1;
    server.injectFault(lost);
    EXPECT_EQ(call("POST", "dir?path=%2Flanded").status, 503);
    EXPECT_EQ(call("GET", "dir?path=%2Flanded").status, 200) << "the change landed";
    EXPECT_EQ(call("POST", "dir?path=%2Flanded").status, 409);

    ASSERT_EQ(client->send("POST", "/__emulator/faults",
                           R"({"method":"GET","path":"dir","status":503,"period":3,"times":2})")
                  .status,
              200);
    // With a period of 3, the third and the sixth matching call get 503. The GET for /landed was
    // sent before this rule was added, so it does not shift the count.
    std::vector<int> statuses;
    for (int i = 0; i < 8; ++i) statuses.push_back(call("GET", "dir?path=%2F").status);
    EXPECT_EQ(statuses, (std::vector<int>{200, 200, 503, 200, 200, 503, 200, 200}));
}

TEST_F(EmulatorFaults, DelayHoldsTheAnswerBack) {
    FaultRule rule;
    // No method and no status are set: the pattern covers the dir route, and the call is held for
    // 300 ms and then served as usual with 200.
    rule.pathPattern = "*";
    rule.delay = std::chrono::milliseconds(300);
    rule.times = 1;
    server.injectFault(rule);
    // A steady clock is not moved by changes of the system time. Just the lower bound is checked,
    // since a busy machine may take longer than the delay.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(call("GET", "dir?path=%2F").status, 200);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
}

TEST_F(EmulatorFaults, DroppedConnectionAndTruncatedBody) {
    upload("f.bin", std::string(1000, 'z'));

    FaultRule drop;
    drop.method = "GET";
    drop.pathPattern = "file";
    drop.dropConnection = true;
    drop.times = 1;
    server.injectFault(drop);
    // No status line arrives when the connection is dropped, so the client reports an error and
    // the status stays 0.
    const auto dropped = call("GET", "file?path=%2Ff.bin");
    EXPECT_TRUE(dropped.error);
    EXPECT_EQ(dropped.status, 0);

    // The copy keeps the method, the path and `times` = 1 of a rule that is already spent. The
    // drop flag has to be cleared, or the answer would not get as far as its body.
    FaultRule truncate = drop;
    truncate.dropConnection = false;
    truncate.truncateBodyAfter = 100;
    server.injectFault(truncate);
    const auto truncated = call("GET", "file?path=%2Ff.bin");
    EXPECT_TRUE(truncated.error);
    EXPECT_EQ(truncated.status, 200);
    // The header still announces all 1000 bytes while at most 100 arrive; the client can tell from
    // this mismatch that the body was cut.
    EXPECT_EQ(truncated.header("content-length"), "1000");
    EXPECT_LE(truncated.body.size(), 100u);

    const auto normal = call("GET", "file?path=%2Ff.bin");
    EXPECT_FALSE(normal.error);
    EXPECT_EQ(normal.body.size(), 1000u);
    EXPECT_EQ(server.callCount("GET", "file"), 3u);
}

TEST_F(EmulatorFaults, RulesAndCountsAreReachableOverHttp) {
    const auto added = client->send("POST", "/__emulator/faults",
                                    R"({"method":"DELETE","path":"file","status":500,"times":1})");
    EXPECT_EQ(added.status, 200) << added.body;
    // The first DELETE spends the rule. The second reaches the route itself and gets 404, because
    // /x was not created.
    EXPECT_EQ(call("DELETE", "file?path=%2Fx").status, 500);
    EXPECT_EQ(call("DELETE", "file?path=%2Fx").status, 404);

    const auto calls = json::parse(client->send("GET", "/__emulator/calls").body);
    EXPECT_EQ(calls["DELETE file"], 2);

    ASSERT_EQ(client->send("POST", "/__emulator/faults", R"({"path":"dir","status":502})").status, 200);
    // The 502 rule is cleared before a call could use it, so the GET below gets 200.
    ASSERT_EQ(client->send("DELETE", "/__emulator/faults").status, 200);
    EXPECT_EQ(call("GET", "dir?path=%2F").status, 200);
    EXPECT_EQ(client->send("POST", "/__emulator/faults", "{not json").status, 400);
}

TEST_F(EmulatorFaults, HeaderFieldsAreAddedToServedAndInjectedAnswers) {
    ASSERT_EQ(client->send("POST", "/__emulator/faults",
                           R"({"path":"dir","headers":[["Set-Cookie","a=1; Path=/"],["X-Test","served"]],"times":1})")
                  .status,
              200);
    // A rule without a status leaves the answer as it is and adds its header fields, so the
    // listing still comes with 200.
    const auto served = call("GET", "dir?path=%2F");
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.header("set-cookie"), "a=1; Path=/");
    EXPECT_EQ(served.header("x-test"), "served");
    EXPECT_EQ(call("GET", "dir?path=%2F").header("x-test"), "");

    FaultRule refused;
    refused.pathPattern = "dir";
    refused.status = 503;
    refused.headers = {{"Retry-After", "7"}};
    refused.times = 1;
    server.injectFault(refused);
    const auto injected = call("GET", "dir?path=%2F");
    EXPECT_EQ(injected.status, 503);
    EXPECT_EQ(injected.header("retry-after"), "7");
}

TEST(EmulatorTls, GeneratedCertificateVerifiesForLocalhostAndLoopbackAddress) {
    EmulatorServer server;
    const auto port = server.start(EmulatorOptions{});
    const auto token = server.issueToken(server.addUser("alice"));
    ASSERT_TRUE(std::filesystem::exists(server.certificateFile()));
    EXPECT_NE(server.certificatePEM().find("BEGIN CERTIFICATE"), std::string::npos);
    EXPECT_EQ(server.baseURL(), "https://127.0.0.1:" + std::to_string(port) + "/2.1");

    // Both names lead to the same port, so the certificate has to cover the DNS name as well as
    // the IP address. The third constructor argument is the name it is checked against.
    for (const std::string host : {"localhost", "127.0.0.1"}) {
        TestHttpClient client(port, server.certificateFile(), host);
        const auto response = client.send("GET", "/2.1/dir?path=%2F", {}, {{"Authorization", bearer(token)}});
        EXPECT_FALSE(response.error) << host << ": " << response.error.message();
        EXPECT_EQ(response.status, 200) << host;
    }

    // Another emulator's certificate is not trusted, and a wrong name fails.
    EmulatorServer other;
    other.start(EmulatorOptions{});
    // Both clients connect to the first server, which is still running. They differ from the
    // clients above in the certificate they trust or the name they expect, so the error comes from
    // verification and not from an unreachable port.
    EXPECT_TRUE(TestHttpClient(port, other.certificateFile()).send("GET", "/2.1/dir").error);
    EXPECT_TRUE(TestHttpClient(port, server.certificateFile(), "example.org").send("GET", "/2.1/dir").error);
}

} // namespace
} // namespace korvana::emulator::testing
