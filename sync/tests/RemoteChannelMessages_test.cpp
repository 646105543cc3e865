/*
 * Checks the change channel's text protocol on its own, with no socket involved. Client requests
 * are encoded to JSON, and server texts go through one factory that returns a shared pointer to a
 * base message, which each test casts down to the type it expects before reading fields. An answer
 * to a directory subscription then becomes a WebSocketSubscription, whose number is what later
 * doorbells are matched against. The last test covers the policy on top of this: which errors call
 * for a new connection and which for a new access token.
 */
#include <KorvanaSync/remote/WebSocketChannelError.h>
#include <KorvanaSync/remote/WebSocketClientMessage.h>
#include <KorvanaSync/remote/WebSocketServerMessage.h>
#include <KorvanaSync/remote/WebSocketSubscription.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>

namespace korvana::sync {
namespace {

using json = nlohmann::json;
using Message = WebSocketServerMessage;
using ErrorKind = RemoteChangesListenerError::Kind;

TEST(WebSocketClientMessage, EncodesSubscriptionsWithTheirExactMembers)
{
    auto subscribe = WebSocketClientMessage::Subscribe{"pid-1", true}.jsonString();
    ASSERT_TRUE(subscribe.has_value());
    // Both sides are compared as parsed JSON, so member order and spacing are free, while a
    // missing or additional member still fails.
    EXPECT_EQ(json::parse(*subscribe), json::parse(R"({"name":"sub","args":{"pid":"pid-1","recursive":true}})"));
    EXPECT_TRUE(json::parse(*subscribe)["args"]["recursive"].is_boolean());

    // Events use the same "sub" name as directories; the members of "args" tell the two apart,
    // with "event" standing in place of "pid" and "recursive".
    auto event = WebSocketClientMessage::SubscribeEvent{WebSocketSubscriptionEvent::userACLChanged}.jsonString();
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(json::parse(*event), json::parse(R"({"name":"sub","args":{"event":"user_acl_changed"}})"));

    // A public identifier that is not UTF-8 cannot be sent as JSON text.
    const WebSocketClientMessage::Subscribe bad{std::string("\xff\xfe"), false};
    // The bytes FF and FE never occur in UTF-8. The refusal comes back as an error value, and its
    // text repeats the request's own description.
    auto refused = bad.jsonString();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), ErrorKind::jsonEncodingError);
    EXPECT_EQ(refused.error().text(), "Failed to create utf8 JSON string for " + bad.description());
}

TEST(WebSocketServerMessageFactory, DecodesEveryKnownMessage)
{
    // Reports a failed decode without ending the test and returns null. The ASSERT_NE after each
    // cast is what stops the test before that null is dereferenced.
    auto decode = [](const char* text) {
        auto message = Message::Factory::makeMessage(text);
        EXPECT_TRUE(message.has_value()) << text;
        return message.value_or(nullptr);
    };

    // When an answer holds both "event" and "pid", the event wins: the arguments are EventArgs and
    // the identifier is "user_acl_changed", not "p".
    auto event = std::dynamic_pointer_cast<const Message::SubscribeResult>(
        decode(R"({"name":"subresult","args":{"code":200,"event":"user_acl_changed","pid":"p"}})"));
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(std::get<Message::SubscribeResult::EventArgs>(event->args).httpCode, 200);
    EXPECT_EQ(event->identifier(), "user_acl_changed");

    // Decoding does not judge the code, and an unknown member such as "extra" is ignored. The
    // subscription is built from the id 7 even though the code is 404; the recursive flag is not
    // part of the answer, so the caller passes it in.
    auto directory = std::dynamic_pointer_cast<const Message::SubscribeResult>(
        decode(R"({"name":"subresult","args":{"code":404,"id":7,"pid":"p1"},"extra":1})"));
    ASSERT_NE(directory, nullptr);
    EXPECT_EQ(directory->identifier(), "p1");
    auto subscription = WebSocketSubscription::make(*directory, true);
    ASSERT_TRUE(subscription.has_value());
    EXPECT_EQ(*subscription, (WebSocketSubscription{7, "p1", true}));

    // An "id" written as a string leaves the answer readable but without a number. A doorbell is
    // stricter: a quoted "subs_id" makes the whole message a decoding error.
    auto quoted = std::dynamic_pointer_cast<const Message::SubscribeResult>(
        decode(R"({"name":"subresult","args":{"code":200,"id":"7","pid":"p1"}})"));
    ASSERT_NE(quoted, nullptr);
    EXPECT_FALSE(std::get<Message::SubscribeResult::DirectoryArgs>(quoted->args).subscriptionID.has_value());

    auto doorbell = std::dynamic_pointer_cast<const Message::Doorbell>(
        decode(R"({"name":"doorbell","args":{"subs_id":3,"tld_chash":"c","tld_mhash":"m"}})"));
    ASSERT_NE(doorbell, nullptr);
    EXPECT_EQ(doorbell->subscriptionID, 3);
    EXPECT_EQ(doorbell->topLevelContentHash, "c");
    EXPECT_EQ(doorbell->topLevelMetaHash, "m");

    EXPECT_NE(std::dynamic_pointer_cast<const Message::Event>(
                  decode(R"({"name":"event","args":{"event":"user_acl_changed"}})")),
              nullptr);
    auto generic = std::dynamic_pointer_cast<const WebSocketServerMessageError>(
        decode(R"({"name":"generic_error","args":{"code":500}})"));
    ASSERT_NE(generic, nullptr);
    EXPECT_EQ(generic->error().description(), "generic_error for code 500");
    // "noverflow" is complete without "args", whereas "generic_error" needs them for its code.
    auto overflow = std::dynamic_pointer_cast<const WebSocketServerMessageError>(decode(R"({"name":"noverflow"})"));
    ASSERT_NE(overflow, nullptr);
    EXPECT_EQ(overflow->error().description(), "noverflow");
    auto unsub = std::dynamic_pointer_cast<const Message::UnsubscribeResult>(
        decode(R"({"name":"unsubresult","args":{"code":200,"pid":"p9"}})"));
    ASSERT_NE(unsub, nullptr);
    EXPECT_EQ(unsub->identifier(), "p9");
}

TEST(WebSocketServerMessageFactory, IntegersAreSixtyFourBitAndThoseThatDoNotFitAreRefused)
{
    // Pastes the digits into the message as raw text, so that the decoder sees the exact spelling,
    // and turns a decoding error into an empty result for comparison with the table.
    auto doorbellID = [](const std::string& number) -> std::optional<std::int64_t> {
        auto message = Message::Factory::makeMessage(R"({"name":"doorbell","args":{"subs_id":)" + number +
                                                     R"(,"tld_chash":"c","tld_mhash":"m"}})");
        if (!message) {
            EXPECT_EQ(message.error().kind(), ErrorKind::jsonDecodingError) << number;
            return std::nullopt;
        }
        return std::dynamic_pointer_cast<const Message::Doorbell>(*message)->subscriptionID;
    };
    struct Case {
        std::string number;
        std::optional<std::int64_t> decoded; // none: a decoding error
    };
    // The accepted range is -2^63 to 2^63 - 1, with both ends included. With nlohmann's parser the
    // refused values arrive in different forms: 2^63 still fits an unsigned integer, while 2^64 +
    // 5 and -2^63 - 1 become floating-point numbers. "5.0" and "1e3" are whole in value but are
    // refused because of their floating-point spelling.
    const Case cases[] = {
        {"5", 5},
        {"4294967301", 4294967301LL}, // 2^32 + 5 is not subscription 5
        {"-4294967301", -4294967301LL},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775808", std::nullopt},  // 2^63
        {"18446744073709551615", std::nullopt}, // 2^64 - 1
        {"18446744073709551621", std::nullopt}, // 2^64 + 5, past every integer type
        {"-9223372036854775809", std::nullopt},
        {"5.0", std::nullopt},
        {"5.5", std::nullopt},
        {"1e3", std::nullopt},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(doorbellID(testCase.number), testCase.decoded) << testCase.number;
    }

    // A doorbell for 2^32 + 5 rings the subscription of that number only.
    const std::vector<WebSocketSubscription> subscriptions{{5, "five", true}, {4294967301LL, "large", true}};
    // The entry numbered 5 stands first in the list, so a comparison of the low 32 bits alone
    // would return "five": 4294967301 - 4294967296 = 5.
    EXPECT_EQ(WebSocketSubscription::extractCorrespondingSubsription(Message::Doorbell(4294967301LL, "c", "m"),
                                                                     subscriptions)
                  ->directoryPublicID,
              "large");

    // Codes keep every bit: 2^32 + 200 is no success.
    auto event = Message::Factory::makeMessage(R"({"name":"subresult","args":{"code":4294967496,"event":"user_acl_changed"}})");
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(std::get<Message::SubscribeResult::EventArgs>(
                  std::dynamic_pointer_cast<const Message::SubscribeResult>(*event)->args)
                  .httpCode,
              4294967496LL);
    auto generic = Message::Factory::makeMessage(R"({"name":"generic_error","args":{"code":4294967496}})");
    ASSERT_TRUE(generic.has_value());
    EXPECT_EQ(std::dynamic_pointer_cast<const WebSocketServerMessageError>(*generic)->error().description(),
              "generic_error for code 4294967496");
    // A "code" that does not fit fails the whole message, unlike the "id" of a subscription answer
    // below, which merely counts as absent.
    EXPECT_FALSE(Message::Factory::makeMessage(R"({"name":"unsubresult","args":{"code":9223372036854775808,"pid":"p"}})")
                     .has_value());

    // The subscription number of an answer: a large one is kept whole, one
    // that does not fit counts as absent, like any other unreadable "id".
    auto subscriptionOf = [](const std::string& id) {
        // The id goes in as raw text, so values beyond 64 bits can be written too.
        auto answer = Message::Factory::makeMessage(R"({"name":"subresult","args":{"code":200,"id":)" + id +
                                                    R"(,"pid":"p"}})");
        EXPECT_TRUE(answer.has_value()) << id;
        return WebSocketSubscription::make(*std::dynamic_pointer_cast<const Message::SubscribeResult>(*answer), true);
    };
    auto large = subscriptionOf("4294967301");
    ASSERT_TRUE(large.has_value());
    EXPECT_EQ(large->subscribtionID, 4294967301LL);
    // The message itself decodes in these three cases. Only building the subscription fails, hence
    // the kind subscriptionResult and not jsonDecodingError.
    for (const char* id : {"9223372036854775808", "18446744073709551621", "7.5"}) {
        auto absent = subscriptionOf(id);
        ASSERT_FALSE(absent.has_value()) << id;
        EXPECT_EQ(absent.error().kind(), ErrorKind::subscriptionResult) << id;
    }
}

TEST(WebSocketServerMessageFactory, EveryUnreadableMessageIsAJsonDecodingError)
{
    // Each text breaks one requirement, from the JSON syntax through the message name down to the
    // type of a single member. They all have to end in the same error kind, so a caller needs one
    // check for unreadable input.
    const char* texts[] = {
        R"({"name":"hello","args":{}})",                                         // unknown name
        R"({"name":"doorbell","args":{"subs_id":"3","tld_chash":"c","tld_mhash":"m"}})", // id as a string
        R"({"name":"doorbell","args":{"subs_id":3.5,"tld_chash":"c","tld_mhash":"m"}})", // not an integer
        R"({"name":"doorbell","args":{"subs_id":3,"tld_chash":"c"}})",           // member missing
        R"({"name":"event","args":{"event":"something_else"}})",                 // unknown event
        R"({"name":"subresult","args":{"code":200}})",                           // no "pid"
        R"({"name":"generic_error"})",                                           // no "args"
        R"({"args":{}})",                                                        // no "name"
        R"([1,2,3])",                                                            // not an object
        "not json at all",
        "",
    };
    for (const char* text : texts) {
        auto message = Message::Factory::makeMessage(text);
        ASSERT_FALSE(message.has_value()) << text;
        EXPECT_EQ(message.error().kind(), ErrorKind::jsonDecodingError) << text;
        // rfind with position 0 can match only at the start of the text, so a result of 0 means
        // that the text begins with this prefix. The specific cause follows after it.
        EXPECT_EQ(message.error().text().rfind("Failed to decode JSON for Factory: ", 0), 0U) << text;
    }
    auto unknown = Message::Factory::makeMessage(R"({"name":"hello","args":{}})");
    EXPECT_NE(unknown.error().text().find("Impossible to determine server message type from hello"), std::string::npos);

    // A complete doorbell carrying a member nested past the depth limit is
    // refused whole, like malformed text.
    const std::string deep = R"({"name":"doorbell","args":{"subs_id":3,"tld_chash":"c","tld_mhash":"m","x":)" +
                             std::string(100'000, '[') + std::string(100'000, ']') + "}}";
    // With 100,000 open brackets, a parser that recursed once per level could exhaust the stack.
    // Refusal at 512 levels ends the work long before that, and its text names the limit.
    auto nested = Message::Factory::makeMessage(deep);
    ASSERT_FALSE(nested.has_value());
    EXPECT_EQ(nested.error().kind(), ErrorKind::jsonDecodingError);
    EXPECT_EQ(nested.error().text(), "Failed to decode JSON for Factory: JSON nested deeper than 512 levels");
}

TEST(WebSocketSubscription, BuildingFromAnswersAndFindingDoorbells)
{
    // A code of 200 without a number is still a failure, because no doorbell could ever be matched
    // to the subscription. The error keeps the code 200, and since that lies outside the 4xx codes
    // which leave the connection alone in the table below, it asks for a reset.
    Message::SubscribeResult noIdentifier(Message::SubscribeResult::DirectoryArgs{200, std::nullopt, "p"});
    auto failed = WebSocketSubscription::make(noIdentifier, true);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), ErrorKind::subscriptionResult);
    EXPECT_EQ(failed.error().httpCode(), 200);
    EXPECT_TRUE(failed.error().shouldResetConnection());

    // The answer to an event subscription names no directory, so no subscription can be made from
    // it whatever its code. This is reported as a different kind from a refused directory.
    Message::SubscribeResult event(Message::SubscribeResult::EventArgs{200, WebSocketSubscriptionEvent::userACLChanged});
    auto wrong = WebSocketSubscription::make(event, false);
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().kind(), ErrorKind::unexpectedSituation);
    EXPECT_EQ(wrong.error().text(), "Subscribe result has wrong arguments");

    // Two entries share the number 2, and the first in list order is returned. A number that is
    // not listed, such as 9, gives an empty result and not an error.
    std::vector<WebSocketSubscription> list{{1, "a", true}, {2, "b", false}, {2, "c", true}};
    EXPECT_EQ(WebSocketSubscription::extractCorrespondingSubsription(Message::Doorbell(2, "c", "m"), list),
              (WebSocketSubscription{2, "b", false}));
    EXPECT_FALSE(WebSocketSubscription::extractCorrespondingSubsription(Message::Doorbell(9, "c", "m"), list));
}

TEST(WebSocketChannelError, ResetAndRefreshRules)
{
    struct Case {
        WebSocketChannelError error;
        bool reset;
        bool refresh;
    };
    platform::WebSocketError refused{platform::WebSocketError::Kind::upgradeFailed, "refused", 403, {}, {}};
    platform::WebSocketError refused401{platform::WebSocketError::Kind::upgradeFailed, "refused", 401, {}, {}};
    platform::WebSocketError lost{platform::WebSocketError::Kind::connectionLost, "lost", {}, {}, {}};
    // A refused subscription resets the connection for 500 but not for 403 or 499, as a client
    // error would only be repeated on a new connection. Among the failed upgrades, 403 asks for a
    // token refresh and 401 does not. A disconnection resets only when it was unexpected, and none
    // of the rows asks for both a reset and a refresh.
    const Case cases[] = {
        {RemoteChangesListenerError::subscriptionResult(500), true, false},
        {RemoteChangesListenerError::subscriptionResult(403), false, false},
        {RemoteChangesListenerError::subscriptionResult(499), false, false},
        {RemoteChangesListenerError::noCorrespondingRequest(nullptr), true, false},
        {RemoteChangesListenerError::withText(ErrorKind::unexpectedDisconnect), true, false},
        {RemoteChangesListenerError::withText(ErrorKind::userTriggeredDisconnect), false, false},
        {RemoteChangesListenerError::withText(ErrorKind::jsonDecodingError, "x"), false, false},
        {RemoteChangesListenerError::withText(ErrorKind::webSocketRequestTimeout, "x"), false, false},
        {WebSocketServerError::genericError(400), true, false},
        {WebSocketServerError::noverflow(), true, false},
        {refused, false, true},
        {refused401, false, false},
        {lost, false, false},
        {SyncAPIError(SyncAPIError::Kind::offline), false, false},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(testCase.error.shouldResetConnection(), testCase.reset) << testCase.error.description();
        EXPECT_EQ(testCase.error.shouldRefreshAccessToken(), testCase.refresh) << testCase.error.description();
    }
    // Errors of one kind count as the same even when their codes differ, here 1 and 2; a different
    // kind makes them different.
    EXPECT_TRUE(RemoteChangesListenerError::subscriptionResult(1).isSameError(
        RemoteChangesListenerError::subscriptionResult(2)));
    EXPECT_FALSE(RemoteChangesListenerError::withText(ErrorKind::userTriggeredDisconnect)
                     .isSameError(RemoteChangesListenerError::withText(ErrorKind::unexpectedDisconnect)));
}

} // namespace
} // namespace korvana::sync
