/*
 * Runs an emulator inside the test process and checks what a subscriber hears on its change
 * channel while the tree is changed through REST. The fixture starts the server, connects a REST
 * client and a channel client with the same token, and looks up the root directory's id. A test
 * then subscribes, makes changes and reads the channel one message at a time. Messages are read in
 * arrival order, so one that should not have been sent turns up at a later read in place of the
 * expected one; several tests show silence that way instead of waiting for a time-out.
 */
#include "support/TestChannelClient.h"
#include "support/TestHttpClient.h"

#include <KorvanaEmulator/EmulatorServer.h>

#include <boost/beast/websocket/error.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <set>
#include <string>

namespace korvana::emulator::testing {
namespace {

using nlohmann::json;

// nlohmann::json turns a braced list into an object when its elements are pairs that start with a
// string, so this gives {"name":"sub","args":{"pid":...,"recursive":...}}.
json subscribe(const std::string& pid, bool recursive) {
    return {{"name", "sub"}, {"args", {{"pid", pid}, {"recursive", recursive}}}};
}

// A TLS emulator with one user, a REST client and a connected change channel.
// New subscriptions are not rung, so every doorbell comes from a change.
class ChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        EmulatorOptions options;
        options.ringNewSubscriptions = false;
        port = server.start(options);
        userId = server.addUser("alice");
        token = server.issueToken(userId);
        rest = std::make_unique<TestHttpClient>(port, server.certificateFile());
        channel = std::make_unique<TestChannelClient>(port, server.certificateFile());
        // 101 is HTTP's answer to an accepted upgrade. A fatal failure here makes gtest skip the
        // test body, so no test runs on an unconnected channel.
        ASSERT_EQ(channel->connect(bearer(token)), 101);
        rootId = call("GET", "dir/home").at("id").get<std::string>();
    }

    // `target` comes without the version prefix and already percent-encoded. A status other than
    // 200 is recorded but does not stop the test, and a body that is not JSON gives a discarded
    // value instead of throwing; a caller's at() on that value then throws.
    json call(const std::string& method, const std::string& target, const std::string& body = {}) {
        const auto response = rest->send(method, "/2.1/" + target, body, {{"Authorization", bearer(token)}});
        EXPECT_EQ(response.status, 200) << target << ": " << response.body;
        return json::parse(response.body, nullptr, false);
    }

    // Subscribes and returns the subscription's number.
    std::int64_t subscribed(const std::string& pid, bool recursive = true) {
        channel->send(subscribe(pid, recursive));
        const auto answer = channel->next();
        // ASSERT_ macros return without a value and so cannot be used in a function that returns
        // one; hence EXPECT_ and the explicit return, which keeps the empty answer from being
        // dereferenced below.
        EXPECT_TRUE(answer) << channel->error().message();
        if (!answer) return -1;
        EXPECT_EQ(answer->at("name"), "subresult") << *answer;
        EXPECT_EQ(answer->at("args").at("code"), 200) << *answer;
        EXPECT_EQ(answer->at("args").at("pid"), pid) << *answer;
        return answer->at("args").at("id").get<std::int64_t>();
    }

    // The next message must be a doorbell for `subscription` carrying the
    // directory's current hashes as its REST answer gives them.
    void expectDoorbell(std::int64_t subscription, const std::string& directoryId) {
        // The hashes are fetched after the doorbell was read, so a test must make no further
        // change to the directory before this check, or the two would differ. A failed ASSERT_
        // leaves only this helper, and the test goes on.
        const auto bell = channel->next();
        ASSERT_TRUE(bell) << channel->error().message();
        ASSERT_EQ(bell->at("name"), "doorbell") << *bell;
        const auto directory = call("GET", "meta?pid=" + directoryId);
        EXPECT_EQ(bell->at("args").at("subs_id"), subscription) << *bell;
        EXPECT_EQ(bell->at("args").at("tld_chash"), directory.at("chash")) << *bell;
        EXPECT_EQ(bell->at("args").at("tld_mhash"), directory.at("mhash")) << *bell;
    }

    // Members are destroyed in reverse order, so both clients go away before the server they are
    // connected to.
    EmulatorServer server;
    std::uint16_t port = 0;
    std::string userId;
    std::string token;
    std::string rootId;
    std::unique_ptr<TestHttpClient> rest;
    std::unique_ptr<TestChannelClient> channel;
};

TEST_F(ChannelTest, SubscriptionsGetFreshIdsAndChangesRingWithTheNewTopLevelHashes) {
    EXPECT_EQ(channel->chosenSubProtocol(), "com.korvana.notifications");
    const auto first = subscribed(rootId);
    // The same directory subscribed twice over one connection must give two independent
    // subscriptions, and each has to ring for the changes below.
    const auto second = subscribed(rootId);
    EXPECT_NE(first, second);

    const auto before = call("GET", "dir/home");
    call("POST", "file?dir=%2F&name=a.txt&mtime=100", "abc");
    expectDoorbell(first, rootId);
    expectDoorbell(second, rootId);
    // expectDoorbell only compares the doorbell with the REST answer, which would also match if
    // neither hash had moved. This shows that the upload really changed the content hash.
    EXPECT_NE(call("GET", "dir/home").at("chash"), before.at("chash"));

    // A change of the subscribed directory itself rings too.
    call("PATCH", "meta?pid=" + rootId + "&mtime=5");
    expectDoorbell(first, rootId);
    expectDoorbell(second, rootId);
}

TEST_F(ChannelTest, OnlyChangesInsideASubscribedSubtreeRing) {
    // The three directories are made before anything is subscribed, so making them leaves no
    // doorbell in the channel.
    const auto a = call("POST", "dir?path=%2Fa").at("id").get<std::string>();
    call("POST", "dir?path=%2Fa%2Fdeep");
    call("POST", "dir?path=%2Fb");
    const auto whole = subscribed(a, true);
    const auto flat = subscribed(a, false);

    // Outside /a: nothing; below /a/deep: only the recursive subscription;
    // directly in /a: both. Messages arrive in order, so the first doorbell
    // seen shows what the earlier changes did not ring.
    call("POST", "file?dir=%2Fb&name=x&mtime=1", "x");
    call("POST", "file?dir=%2Fa%2Fdeep&name=y&mtime=1", "y");
    expectDoorbell(whole, a);
    call("POST", "file?dir=%2Fa&name=z&mtime=1", "z");
    // A set accepts the two doorbells in either order, while a repeated one leaves a single
    // element and fails the comparison.
    std::set<std::int64_t> rung;
    for (int i = 0; i < 2; ++i) {
        const auto bell = channel->next();
        ASSERT_TRUE(bell && bell->at("name") == "doorbell") << channel->error().message();
        rung.insert(bell->at("args").at("subs_id").get<std::int64_t>());
    }
    EXPECT_EQ(rung, (std::set<std::int64_t>{whole, flat}));
    // Moving an item out of the subtree is a change inside it.
    call("POST", "file/move?src=%2Fa%2Fdeep%2Fy&dst=%2Fb");
    expectDoorbell(whole, a);
}

TEST_F(ChannelTest, NewSubscriptionsRingOnceWithTheCurrentHashesWhileSwitchedOn) {
    call("POST", "file?dir=%2F&name=a.txt&mtime=100", "abc");
    server.setRingNewSubscriptions(true);
    // The answer must arrive before the doorbell: subscribed() takes the next message as the
    // answer, and a client needs its id to know which subscription is ringing.
    const auto rung = subscribed(rootId);
    expectDoorbell(rung, rootId);

    // A refused subscription is not rung; after switching off, a new one is not either.
    channel->send(subscribe("no-such-id", true));
    const auto refused = channel->next();
    ASSERT_TRUE(refused) << channel->error().message();
    EXPECT_EQ(refused->at("name"), "subresult") << *refused;
    EXPECT_EQ(refused->at("args").at("code"), 404) << *refused;
    server.setRingNewSubscriptions(false);
    // A doorbell for the refused subscription would be read here in place of the answer and fail
    // the check of its name.
    const auto quiet = subscribed(rootId);
    call("POST", "file?dir=%2F&name=b.txt&mtime=100", "b");
    // Had the quiet subscription been rung when it was made, its doorbell would come first here
    // and carry the wrong subs_id.
    expectDoorbell(rung, rootId);
    expectDoorbell(quiet, rootId);
}

TEST_F(ChannelTest, UnknownDirectoriesAndMessagesAreRefused) {
    channel->send(subscribe("no-such-id", true));
    auto answer = channel->next();
    ASSERT_TRUE(answer);
    // Comparing the whole object also shows that a refusal carries no subscription id. The next
    // message goes over the same connection, so a refusal must not close it.
    EXPECT_EQ(*answer, (json{{"name", "subresult"}, {"args", {{"code", 404}, {"pid", "no-such-id"}}}}));
    channel->send({{"name", "bogus"}});
    answer = channel->next();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, (json{{"name", "generic_error"}, {"args", {{"code", 400}}}}));
}

TEST_F(ChannelTest, AccessChangesSendEventsToEventSubscribers) {
    channel->send({{"name", "sub"}, {"args", {{"event", "user_acl_changed"}}}});
    auto answer = channel->next();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, (json{{"name", "subresult"}, {"args", {{"code", 200}, {"event", "user_acl_changed"}}}}));

    const json event = {{"name", "event"}, {"args", {{"event", "user_acl_changed"}}}};
    // Raises the event directly, with no change to the tree; the share below has to raise the same
    // one through REST.
    server.notifyAccessChange(userId);
    answer = channel->next();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, event);
    // Sharing a directory changes who may reach it.
    call("POST", "dir?path=%2Fteam");
    call("POST", "share?path=%2Fteam");
    answer = channel->next();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, event);
}

TEST_F(ChannelTest, TheUpgradeNeedsAValidTokenAndOurSubProtocol) {
    TestChannelClient other(port, server.certificateFile());
    EXPECT_EQ(other.connect(bearer("unknown")), 403);
    EXPECT_EQ(other.connect(std::nullopt), 403);
    // A second token is expired so that the fixture's own stays valid: the last check needs it, to
    // get 400 for the sub-protocol and not 403 for the token.
    const std::string expiring = server.issueToken(userId);
    server.expireToken(expiring);
    EXPECT_EQ(other.connect(bearer(expiring)), 403);
    EXPECT_EQ(other.connect(bearer(token), "chat"), 400);
}

TEST_F(ChannelTest, ServerErrorsAndAnAbruptCloseReachTheClient) {
    // The client has sent nothing, so the message must come from the injected fault itself, with
    // the code given here.
    server.injectChannelFault({.kind = ChannelFault::Kind::genericError, .code = 503});
    auto message = channel->next();
    ASSERT_TRUE(message);
    EXPECT_EQ(*message, (json{{"name", "generic_error"}, {"args", {{"code", 503}}}}));

    server.injectChannelFault({.kind = ChannelFault::Kind::noverflow});
    message = channel->next();
    ASSERT_TRUE(message);
    EXPECT_EQ(*message, (json{{"name", "noverflow"}}));

    server.injectChannelFault({.kind = ChannelFault::Kind::closeWithoutCloseFrame});
    EXPECT_FALSE(channel->next());
    EXPECT_TRUE(channel->error());
    // Beast reports `closed` after a proper closing handshake. Another error lets a client tell a
    // lost connection from an orderly end.
    EXPECT_NE(channel->error(), boost::beast::websocket::error::closed);
}

TEST_F(ChannelTest, SubscriptionAnswersCanBeMalformedRefusedOrLate) {
    server.injectChannelFault({.kind = ChannelFault::Kind::malformedSubresult});
    // Sent directly and not through subscribed(), which would insist on code 200 and an id; this
    // answer has neither.
    channel->send(subscribe(rootId, true));
    auto answer = channel->next();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, (json{{"name", "subresult"}, {"args", {{"pid", rootId}}}}));

    server.injectChannelFault({.kind = ChannelFault::Kind::refusedSubresult, .code = 500});
    channel->send(subscribe(rootId, true));
    answer = channel->next();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, (json{{"name", "subresult"}, {"args", {{"code", 500}, {"pid", rootId}}}}));
    // Refused means not subscribed: a change rings nothing before the next answer.
    call("POST", "file?dir=%2F&name=a&mtime=1", "a");

    const auto delay = std::chrono::milliseconds(300);
    server.injectChannelFault({.kind = ChannelFault::Kind::delayedSubresult, .delay = delay});
    // Taken before the request is sent, so the measured time includes the whole delay. Only the
    // lower bound is checked, so a slow machine cannot fail it.
    const auto sent = std::chrono::steady_clock::now();
    // The upload above came first, so if either earlier attempt had left a subscription behind,
    // its doorbell would be read here instead of the answer.
    const auto id = subscribed(rootId);
    EXPECT_GE(std::chrono::steady_clock::now() - sent, delay);
    call("POST", "file?dir=%2F&name=b&mtime=1", "b");
    expectDoorbell(id, rootId);
}

} // namespace
} // namespace korvana::emulator::testing
