/*
 * Turns subscription requests into JSON text, incoming JSON text into typed server messages, and
 * confirmed results into subscriptions. Requests build a small JSON object and hand it to one
 * strict encoder. Incoming text passes a bounded parser, a lookup of its "name" and a decoder for
 * that type; failures on the way are thrown as exceptions, caught in the factory and returned as a
 * single error kind. A subscribe result with an identifier becomes a subscription, and later
 * doorbells are matched to it by that number. The error queries at the end tell a caller whether
 * to reconnect, renew its token or treat the failure as being offline.
 */
#include <KorvanaSync/remote/WebSocketChannelError.h>
#include <KorvanaSync/remote/WebSocketClientMessage.h>
#include <KorvanaSync/remote/WebSocketServerMessage.h>
#include <KorvanaSync/remote/WebSocketSubscription.h>

#include <KorvanaPlatform/BoundedJSON.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <stdexcept>

namespace korvana::sync {

using ListenerErrorKind = RemoteChangesListenerError::Kind;
using json = nlohmann::json;

std::string_view rawValue(WebSocketSubscriptionEvent event) noexcept
{
    switch (event) {
    case WebSocketSubscriptionEvent::userACLChanged: return "user_acl_changed";
    }
    // Reached only by a value that is no listed enumerator. The switch has no default label, so
    // compilers can warn when a new event is missing here.
    return "";
}

// Matches the exact, case-sensitive text. The spelling is a second literal beside the one in
// rawValue, so both must change together, or an event that is sent can no longer be decoded.
std::optional<WebSocketSubscriptionEvent> webSocketSubscriptionEventFromRawValue(std::string_view raw) noexcept
{
    if (raw == "user_acl_changed") {
        return WebSocketSubscriptionEvent::userACLChanged;
    }
    return std::nullopt;
}

std::string_view rawValue(WebSocketServerMessageType type) noexcept
{
    switch (type) {
    case WebSocketServerMessageType::subresult: return "subresult";
    case WebSocketServerMessageType::doorbell: return "doorbell";
    case WebSocketServerMessageType::event: return "event";
    case WebSocketServerMessageType::genericError: return "generic_error";
    case WebSocketServerMessageType::noverflow: return "noverflow";
    case WebSocketServerMessageType::unsubresult: return "unsubresult";
    }
    return "";
}

std::optional<WebSocketServerMessageType> webSocketServerMessageTypeFromRawValue(std::string_view raw) noexcept
{
    // Comparing with rawValue keeps the spelling used for decoding in one place. A new type must
    // be added to this list too, or its messages are rejected as unknown.
    for (auto type : {WebSocketServerMessageType::subresult, WebSocketServerMessageType::doorbell,
                      WebSocketServerMessageType::event, WebSocketServerMessageType::genericError,
                      WebSocketServerMessageType::noverflow, WebSocketServerMessageType::unsubresult}) {
        if (rawValue(type) == raw) {
            return type;
        }
    }
    return std::nullopt;
}

std::string_view rawValue(WebSocketMessageKey key) noexcept
{
    // A two-way choice: a key other than name, even one added later, yields "args".
    return key == WebSocketMessageKey::name ? "name" : "args";
}

// Client messages -------------------------------------------------------------

namespace {

/// The library's error for a string that is not valid UTF-8.
constexpr int invalidUTF8ErrorId = 316;

// Writes compact JSON on one line and turns the JSON library's exceptions into a returned error.
// The description is used only in the error text.
common::Result<std::string, RemoteChangesListenerError> encode(const json& message, const std::string& description)
{
    try {
        // Strict dumping refuses texts that are not valid UTF-8.
        return message.dump(-1, ' ', false, json::error_handler_t::strict);
    } catch (const json::type_error& error) {
        if (error.id == invalidUTF8ErrorId) {
            return std::unexpected(RemoteChangesListenerError::withText(
                ListenerErrorKind::jsonEncodingError, "Failed to create utf8 JSON string for " + description));
        }
        return std::unexpected(RemoteChangesListenerError::withText(
            ListenerErrorKind::jsonEncodingError, "Failed to encode JSON for " + description + ": " + error.what()));
    } catch (const json::exception& error) {
        // type_error derives from json::exception, so this wider handler must stay after the one
        // above; placed first, it would also take the UTF-8 case.
        return std::unexpected(RemoteChangesListenerError::withText(
            ListenerErrorKind::jsonEncodingError, "Failed to encode JSON for " + description + ": " + error.what()));
    }
}

} // namespace

// Readable text, not JSON: the identifier is put between quotes without escaping. encode also
// quotes this text in its errors.
std::string WebSocketClientMessage::Subscribe::description() const
{
    return std::string("Subscribe(name: \"sub\", args: SubscribeArgument(directoryPublicID: \"") + directoryPublicID +
           "\", recursive: " + (recursive ? "true" : "false") + "))";
}

common::Result<std::string, RemoteChangesListenerError> WebSocketClientMessage::Subscribe::jsonString() const
{
    // The JSON library makes an object of a braced list whose elements are all pairs starting with
    // a string. Its default type sorts the keys, so "args" comes before "name" in the text.
    json message = {{"name", name}, {"args", {{"pid", directoryPublicID}, {"recursive", recursive}}}};
    return encode(message, description());
}

std::string WebSocketClientMessage::SubscribeEvent::description() const
{
    return std::string("SubscribeEvent(name: \"sub\", args: SubscribeEventArguments(event: ") +
           std::string(rawValue(event)) + "))";
}

common::Result<std::string, RemoteChangesListenerError> WebSocketClientMessage::SubscribeEvent::jsonString() const
{
    // The doubled braces around "event" matter. With a single pair, "args" would be the array
    // ["event", "user_acl_changed"] instead of an object with one member.
    json message = {{"name", name}, {"args", {{"event", std::string(rawValue(event))}}}};
    return encode(message, description());
}

// Server messages -------------------------------------------------------------

namespace {

/// A decoding failure inside the factory; caught there and reported as one
/// `jsonDecodingError`.
struct DecodingFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Returns a reference into the given document, valid only as long as that document lives. A member
// holding null counts as present and is left to the caller's type check.
const json& member(const json& object, const char* key)
{
    if (!object.is_object() || !object.contains(key)) {
        throw DecodingFailure(std::string("No value associated with key \"") + key + "\"");
    }
    return object.at(key);
}

/// The value of an integer member as the channel's 64-bit integer. A number
/// written with a fraction or an exponent is not an integer; one above the
/// largest 64-bit signed value does not fit (the JSON library keeps those as
/// unsigned, or as floating point past 2^64).
std::optional<std::int64_t> int64Value(const json& value) noexcept
{
    // Must come before the signed test, because is_number_integer is also true for unsigned
    // numbers. For example, 9223372036854775807 is returned, while 9223372036854775808 gives no
    // value instead of wrapping to a negative number.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer()) {
        return value.get<std::int64_t>();
    }
    return std::nullopt;
}

std::int64_t requiredInt(const json& object, const char* key)
{
    const json& value = member(object, key);
    // Tells a wrong type from a number that is too large. Both "12" as a string and 1.5 fail here,
    // while 9223372036854775808 passes and fails below as not fitting. A number past 2^64 is held
    // as floating point, so it is reported here as well.
    if (!value.is_number_integer()) {
        throw DecodingFailure(std::string("Expected to decode Int for key \"") + key + "\"");
    }
    if (auto number = int64Value(value)) {
        return *number;
    }
    throw DecodingFailure(std::string("Number for key \"") + key + "\" does not fit Int");
}

std::string requiredString(const json& object, const char* key)
{
    const json& value = member(object, key);
    if (!value.is_string()) {
        throw DecodingFailure(std::string("Expected to decode String for key \"") + key + "\"");
    }
    return value.get<std::string>();
}

// Fails in two ways: a value that is no string throws inside requiredString, and a string that
// names no known event throws here. Either way the whole message is refused.
WebSocketSubscriptionEvent requiredEvent(const json& object, const char* key)
{
    auto event = webSocketSubscriptionEventFromRawValue(requiredString(object, key));
    if (!event) {
        throw DecodingFailure(std::string("Cannot initialize WebSocketSubscriptionEvent from the value for key \"") +
                              key + "\"");
    }
    return *event;
}

// Builds the record for a type that is already known. The helpers throw at the first bad member,
// so no partly filled record is returned. They hand out copies, so the record does not depend on
// the parsed document.
std::shared_ptr<const WebSocketServerMessageProtocol> decodeRecord(WebSocketServerMessageType type, const json& root)
{
    using Message = WebSocketServerMessage;
    switch (type) {
    case WebSocketServerMessageType::subresult: {
        const json& args = member(root, "args");
        // The presence of "event" alone selects the form, even if "pid" is there too. So {"code":
        // 200, "event": "user_acl_changed"} gives EventArgs, and {"code": 200, "id": 7, "pid":
        // "p"} gives DirectoryArgs with identifier 7.
        if (args.is_object() && args.contains("event")) {
            auto event = requiredEvent(args, "event");
            return std::make_shared<Message::SubscribeResult>(
                Message::SubscribeResult::EventArgs{requiredInt(args, "code"), event});
        }
        // An "id" that is absent or no 64-bit integer leaves the identifier absent.
        std::optional<std::int64_t> identifier;
        // An unusable "id" is no decoding failure, because WebSocketSubscription::make later
        // reports a result without identifier together with its code. If args is no object,
        // requiredString below throws.
        if (args.is_object() && args.contains("id")) {
            identifier = int64Value(args.at("id"));
        }
        auto pid = requiredString(args, "pid");
        auto code = requiredInt(args, "code");
        return std::make_shared<Message::SubscribeResult>(
            Message::SubscribeResult::DirectoryArgs{code, identifier, std::move(pid)});
    }
    case WebSocketServerMessageType::doorbell: {
        const json& args = member(root, "args");
        auto identifier = requiredInt(args, "subs_id");
        auto contentHash = requiredString(args, "tld_chash");
        auto metaHash = requiredString(args, "tld_mhash");
        return std::make_shared<Message::Doorbell>(identifier, std::move(contentHash), std::move(metaHash));
    }
    case WebSocketServerMessageType::event:
        return std::make_shared<Message::Event>(requiredEvent(member(root, "args"), "event"));
    case WebSocketServerMessageType::genericError:
        return std::make_shared<Message::GenericError>(requiredInt(member(root, "args"), "code"));
    // Nothing is read from "args", so this message is accepted with or without it.
    case WebSocketServerMessageType::noverflow: return std::make_shared<Message::Noverflow>();
    case WebSocketServerMessageType::unsubresult: {
        const json& args = member(root, "args");
        // Read in its own statement because the arguments of one call are evaluated in no fixed
        // order. A message lacking both members therefore fails on "code".
        auto code = requiredInt(args, "code");
        return std::make_shared<Message::UnsubscribeResult>(code, requiredString(args, "pid"));
    }
    }
    // Reached only by a type value without a case above. makeMessage reports it like other
    // decoding failures.
    throw DecodingFailure("Unhandled message type");
}

} // namespace

common::Result<std::shared_ptr<const WebSocketServerMessageProtocol>, RemoteChangesListenerError>
WebSocketServerMessage::Factory::makeMessage(std::string_view fromJSONString)
{
    std::string reason;
    try {
        auto parsed = platform::parseBoundedJSON(fromJSONString);
        // The parser returns its failure as a value; throwing it here sends it through the same
        // exit as the other failures.
        if (!parsed) {
            throw DecodingFailure(parsed.error());
        }
        const json& root = *parsed;
        if (!root.is_object()) {
            throw DecodingFailure("Expected to decode a dictionary at the top level");
        }
        auto name = requiredString(root, "name");
        auto type = webSocketServerMessageTypeFromRawValue(name);
        if (!type) {
            // Built only for its text. The caller receives kind jsonDecodingError with this
            // description inside the message, not kind unknownWebSocketServerMessage.
            auto unknown = RemoteChangesListenerError::withText(
                ListenerErrorKind::unknownWebSocketServerMessage, "Impossible to determine server message type from " + name);
            throw DecodingFailure(unknown.description());
        }
        // Must finish while parsed is alive, since root refers into it.
        return decodeRecord(*type, root);
    } catch (const std::exception& error) {
        reason = error.what();
    }
    return std::unexpected(
        RemoteChangesListenerError::withText(ListenerErrorKind::jsonDecodingError, "Failed to decode JSON for Factory: " + reason));
}

// One text for both forms of result: the directory's public identifier, or the event's wire name.
std::string WebSocketServerMessage::SubscribeResult::identifier() const
{
    if (const auto* directory = std::get_if<DirectoryArgs>(&args)) {
        return directory->directoryPublicID;
    }
    return std::string(rawValue(std::get<EventArgs>(args).event));
}

std::string WebSocketServerMessage::SubscribeResult::description() const
{
    if (const auto* directory = std::get_if<DirectoryArgs>(&args)) {
        return "SubscribeResult(args: directory(httpCode: " + std::to_string(directory->httpCode) +
               ", subscriptionID: " + (directory->subscriptionID ? std::to_string(*directory->subscriptionID) : "nil") +
               ", directoryPublicID: \"" + directory->directoryPublicID + "\"))";
    }
    const auto& event = std::get<EventArgs>(args);
    return "SubscribeResult(args: event(httpCode: " + std::to_string(event.httpCode) +
           ", event: " + std::string(rawValue(event.event)) + "))";
}

// Writes the members that decodeRecord reads for "subresult". The "id" is left out when absent, so
// code 404 for "p" gives {"args": {"code": 404, "pid": "p"}, "name": "subresult"} and decodes to a
// result without identifier again.
json WebSocketServerMessage::SubscribeResult::toJSON() const
{
    json arguments;
    if (const auto* directory = std::get_if<DirectoryArgs>(&args)) {
        arguments = {{"code", directory->httpCode}, {"pid", directory->directoryPublicID}};
        if (directory->subscriptionID) {
            arguments["id"] = *directory->subscriptionID;
        }
    } else {
        const auto& event = std::get<EventArgs>(args);
        arguments = {{"code", event.httpCode}, {"event", std::string(rawValue(event.event))}};
    }
    return {{"name", "subresult"}, {"args", arguments}};
}

std::string WebSocketServerMessage::Doorbell::description() const
{
    return "Doorbell(subscriptionID: " + std::to_string(subscriptionID) + ", topLevelContentHash: \"" +
           topLevelContentHash + "\", topLevelMetaHash: \"" + topLevelMetaHash + "\")";
}

json WebSocketServerMessage::Doorbell::toJSON() const
{
    // These keys must match the ones decodeRecord asks for, or a written doorbell cannot be read
    // back.
    return {{"name", "doorbell"},
            {"args", {{"subs_id", subscriptionID}, {"tld_chash", topLevelContentHash}, {"tld_mhash", topLevelMetaHash}}}};
}

std::string WebSocketServerMessage::Event::description() const
{
    return "Event(args: Args(event: " + std::string(rawValue(event)) + "))";
}

json WebSocketServerMessage::Event::toJSON() const
{
    return {{"name", "event"}, {"args", {{"event", std::string(rawValue(event))}}}};
}

std::string WebSocketServerMessage::GenericError::description() const
{
    return "GenericError(code: " + std::to_string(code) + ")";
}

json WebSocketServerMessage::GenericError::toJSON() const
{
    return {{"name", "generic_error"}, {"args", {{"code", code}}}};
}

json WebSocketServerMessage::Noverflow::toJSON() const
{
    return {{"name", "noverflow"}};
}

std::string WebSocketServerMessage::UnsubscribeResult::description() const
{
    return "UnsubscribeResult(httpCode: " + std::to_string(httpCode) + ", directoryPublicID: \"" + directoryPublicID +
           "\")";
}

json WebSocketServerMessage::UnsubscribeResult::toJSON() const
{
    return {{"name", "unsubresult"}, {"args", {{"code", httpCode}, {"pid", directoryPublicID}}}};
}

// Confirmed subscriptions and errors -----------------------------------------

common::Result<WebSocketSubscription, RemoteChangesListenerError> WebSocketSubscription::make(
    const WebSocketServerMessage::SubscribeResult& websocketResponse, bool recursive)
{
    // Only the directory form can become a subscription; an event result is answered with
    // unexpectedSituation. The recursive flag comes from the caller, as the decoded result has no
    // such member.
    const auto* directory = std::get_if<WebSocketServerMessage::SubscribeResult::DirectoryArgs>(&websocketResponse.args);
    if (directory == nullptr) {
        return std::unexpected(
            RemoteChangesListenerError::withText(ListenerErrorKind::unexpectedSituation, "Subscribe result has wrong arguments"));
    }
    // The identifier decides, not the code. With identifier 7 a subscription numbered 7 is
    // returned; without one, a code such as 404 is carried on in the error.
    if (!directory->subscriptionID) {
        return std::unexpected(RemoteChangesListenerError::subscriptionResult(directory->httpCode));
    }
    return WebSocketSubscription{*directory->subscriptionID, directory->directoryPublicID, recursive};
}

// Returns a copy of the first subscription with the doorbell's number, and nothing for an empty
// list or an unknown number. The hashes in the doorbell play no part.
std::optional<WebSocketSubscription> WebSocketSubscription::extractCorrespondingSubsription(
    const WebSocketServerMessage::Doorbell& doorbell, const std::vector<WebSocketSubscription>& subscriptions)
{
    for (const auto& subscription : subscriptions) {
        if (subscription.subscribtionID == doorbell.subscriptionID) {
            return subscription;
        }
    }
    return std::nullopt;
}

std::string WebSocketSubscription::description() const
{
    return "WebSocketSubscription(subscribtionID: " + std::to_string(subscribtionID) + ", directoryPublicID: \"" +
           directoryPublicID + "\", recursive: " + (recursive ? "true" : "false") + ")";
}

std::string WebSocketServerError::description() const
{
    if (kind_ == Kind::genericError) {
        return "generic_error for code " + std::to_string(code_);
    }
    return "noverflow";
}

// A listener error decides for itself, and a server error of either kind asks for a reset. Other
// errors held here do not.
bool WebSocketChannelError::shouldResetConnection() const noexcept
{
    if (const auto* channel = as<RemoteChangesListenerError>()) {
        return channel->shouldResetConnection();
    }
    return as<WebSocketServerError>() != nullptr;
}

// True only for an upgrade answered with status 403. Another status, such as 401, or another kind
// of socket error gives false.
bool WebSocketChannelError::shouldRefreshAccessToken() const noexcept
{
    const auto* client = as<platform::WebSocketError>();
    return client != nullptr && client->kind == platform::WebSocketError::Kind::upgradeFailed &&
           client->httpStatus == 403;
}

bool WebSocketChannelError::isOffline() const noexcept
{
    const auto* api = as<SyncAPIError>();
    return api != nullptr && api->kind() == SyncAPIError::Kind::offline;
}

std::string WebSocketChannelError::description() const
{
    // The generic lambda is compiled for each type the variant can hold, so a type added to it
    // needs a description() as well.
    return std::visit([](const auto& error) { return error.description(); }, value_);
}

} // namespace korvana::sync

std::size_t std::hash<korvana::sync::WebSocketSubscription>::operator()(
    const korvana::sync::WebSocketSubscription& subscription) const noexcept
{
    // Equal subscriptions must have equal hashes, so a field mixed in here must also take part in
    // equality. The shifts of the running seed make the result depend on the order of the steps.
    std::size_t seed = std::hash<std::int64_t>{}(subscription.subscribtionID);
    seed ^= std::hash<std::string>{}(subscription.directoryPublicID) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    seed ^= std::hash<bool>{}(subscription.recursive) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    return seed;
}
