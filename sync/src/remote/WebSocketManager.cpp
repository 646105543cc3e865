/*
 * Runs the client side of a web socket channel: it connects with an access token, sends
 * subscriptions and matches the server's answers to them. A sent subscription waits in a list of
 * pending requests until an answer, a time-out or a disconnection triggers its handler. Accepted
 * folder subscriptions are recorded and later used to assign incoming doorbells. The connection
 * state ties this together: subscribing requires it to be connected, and a disconnection empties
 * both lists. Notifications and failures go to a weakly held delegate.
 */
#include <KorvanaSync/remote/WebSocketManager.h>

#include "remote/PendingWebSocketClientMessage.h"

#include <KorvanaSync/core/SyncLog.h>
#include <KorvanaSync/remote/WebSocketClientMessage.h>
#include <KorvanaSync/remote/WebSocketServerMessage.h>

#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/DispatchWorkItem.h>

#include <algorithm>

namespace korvana::sync {

using ListenerErrorKind = RemoteChangesListenerError::Kind;

// The socket can only be given the manager as its delegate once a shared pointer to it exists,
// which is not yet so inside the constructor. Shared ownership is also required by the
// shared_from_this() calls in the socket callbacks.
std::shared_ptr<WebSocketManager> WebSocketManager::create(std::shared_ptr<platform::WebSocket> webSocket,
                                                           std::weak_ptr<WebSocketManagerDelegate> delegate,
                                                           Options options)
{
    auto manager = std::make_shared<WebSocketManager>(PrivateTag{}, webSocket, std::move(delegate), std::move(options));
    webSocket->setDelegate(manager);
    return manager;
}

WebSocketManager::WebSocketManager(PrivateTag, std::shared_ptr<platform::WebSocket> webSocket,
                                   std::weak_ptr<WebSocketManagerDelegate> delegate, Options options)
    : webSocket_(std::move(webSocket))
    , delegate_(std::move(delegate))
    , options_(std::move(options))
{
    // Guarantees that addPendingRequest has a clock to schedule its time-outs with.
    if (!options_.clock) {
        options_.clock = platform::Clock::system();
    }
}

WebSocketManager::~WebSocketManager() = default;

void WebSocketManager::setDelegate(std::weak_ptr<WebSocketManagerDelegate> delegate)
{
    delegate_ = std::move(delegate);
}

// Returns copies, so later answers or a disconnection do not change the caller's list.
std::vector<WebSocketSubscription> WebSocketManager::subscribedFolders() const
{
    std::vector<WebSocketSubscription> subscriptions;
    subscriptions.reserve(subscribedFolders_.size());
    for (const auto& [identifier, subscription] : subscribedFolders_) {
        subscriptions.push_back(subscription);
    }
    return subscriptions;
}

// Hands out the connect handler at most once, because the exchange leaves null behind. It has to
// be called before the state leaves connecting, as both socket callbacks do; in another state it
// returns null.
WebSocketManager::Completion WebSocketManager::takeConnectionCompletionHandler()
{
    if (connectionState_ != ConnectionState::connecting) {
        SyncLog::remoteChangesListener()->info(
            "triggerConnectionCompletionHandler called although the state was not .connecting");
        return nullptr;
    }
    return std::exchange(connectingCompletionHandler_, nullptr);
}

// Starts a connection unless one is already being set up. In that case no second attempt is made:
// the new handler is called at once without an error, before the connection is up, and the first
// caller's handler stays registered.
void WebSocketManager::connect(const std::string& withAccessToken, Completion completionHandler)
{
    if (connectionState_ == ConnectionState::connecting) {
        if (completionHandler) {
            completionHandler(std::nullopt);
        }
        return;
    }
    // State and handler are set before the socket is started, so that a callback finds them even
    // if it comes at once.
    connectionState_ = ConnectionState::connecting;
    connectingCompletionHandler_ = std::move(completionHandler);
    // The header has to be in the request before connect(), since the request is what opens the
    // connection.
    auto request = webSocket_->request();
    request.setValue(withAccessToken, "Authorization");
    webSocket_->setRequest(std::move(request));
    webSocket_->connect();
}

// Puts a sent message on the waiting list and starts its time-out. Folder and event subscriptions
// both wait for "subresult", so the identifier has to tell them apart. The recursive flag is kept
// because handleResponse needs it to build the subscription.
void WebSocketManager::addPendingRequest(RequestKind kind, bool recursive, std::string identifier,
                                         Completion completionHandler)
{
    std::string typeName = kind == RequestKind::sub
                               ? std::string("sub(recursive: ") + (recursive ? "true" : "false") + ")"
                               : (kind == RequestKind::subEvent ? "subEvent" : "unsub");
    auto request = std::make_shared<PendingWebSocketClientMessage>(
        std::move(typeName), kind == RequestKind::unsub ? "unsubresult" : "subresult", std::move(identifier),
        recursive, std::move(completionHandler));
    pendingRequests_.push_back(request);

    // The time-out is never cancelled: after an earlier completion it finds
    // nothing left to call.
    auto lifeTime = options_.requestLifeTime;
    // The list owns the request and the timer only observes it. The work item captures no manager
    // either, so it can run after the manager is gone.
    std::weak_ptr<PendingWebSocketClientMessage> weakRequest = request;
    options_.clock->schedule(platform::DispatchQueue::main(), lifeTime,
                             platform::DispatchWorkItem::create([weakRequest, lifeTime] {
                                 auto timedOut = weakRequest.lock();
                                 if (!timedOut) {
                                     return;
                                 }
                                 // Cut down to whole seconds: a life time of 1500 ms is reported
                                 // as 1.
                                 auto seconds = std::chrono::duration_cast<std::chrono::seconds>(lifeTime).count();
                                 // The request stays listed after timing out, but handleResponse
                                 // passes over it, and the next text message removes it.
                                 timedOut->triggerCompletionHandler(RemoteChangesListenerError::withText(
                                     ListenerErrorKind::webSocketRequestTimeout,
                                     "Request of type " + timedOut->typeName() + " for " + timedOut->identifier() +
                                         " took longer than " + std::to_string(seconds) + " to get a response"));
                             }));
}

// Sends a subscription only when connected and when the folder has no confirmed one yet. A
// confirmed folder is reported as a success without asking the server, whatever recursive says; a
// request still waiting for its answer does not count as confirmed.
void WebSocketManager::subscribe(const std::string& directoryPublicID, bool recursive, Completion completionHandler)
{
    if (connectionState_ != ConnectionState::connected) {
        completionHandler(RemoteChangesListenerError::withText(
            ListenerErrorKind::connectionRequired, "Impossible to subscribe if the websocket is disconnected"));
        return;
    }
    if (subscribedFolders_.contains(directoryPublicID)) {
        completionHandler(std::nullopt);
        return;
    }
    auto text = WebSocketClientMessage::Subscribe{directoryPublicID, recursive}.jsonString();
    if (!text) {
        completionHandler(text.error());
        return;
    }
    webSocket_->write(std::move(*text));
    addPendingRequest(RequestKind::sub, recursive, directoryPublicID, std::move(completionHandler));
}

// Event subscriptions are not recorded in subscribedFolders_, so a repeated call sends a new
// message. The event's raw value serves as the identifier by which the answer is matched.
void WebSocketManager::subscribeToEvent(WebSocketSubscriptionEvent event, Completion completionHandler)
{
    if (connectionState_ != ConnectionState::connected) {
        completionHandler(RemoteChangesListenerError::withText(
            ListenerErrorKind::connectionRequired, "Impossible to subscribe if the websocket is disconnected"));
        return;
    }
    auto text = WebSocketClientMessage::SubscribeEvent{event}.jsonString();
    if (!text) {
        completionHandler(text.error());
        return;
    }
    webSocket_->write(std::move(*text));
    addPendingRequest(RequestKind::subEvent, false, std::string(rawValue(event)), std::move(completionHandler));
}

// Only requests the closing and notes that it was wanted. The waiting requests are failed and the
// lists emptied in websocketDidDisconnect, which reads this state to report
// userTriggeredDisconnect.
void WebSocketManager::disconnect()
{
    webSocket_->disconnect(std::chrono::milliseconds::zero(), platform::WebSocket::normalClosure);
    connectionState_ = ConnectionState::disconnecting;
}

void WebSocketManager::websocketDidConnect(platform::WebSocket&, const platform::WebSocketHeaders&)
{
    auto handler = takeConnectionCompletionHandler();
    // Set after the handler was taken, which works only while connecting, and before the handler
    // runs, so that it can subscribe straight away.
    connectionState_ = ConnectionState::connected;
    if (handler) {
        handler(std::nullopt);
    }
    SyncLog::remoteChangesListener()->debug("Websocket connected");
}

void WebSocketManager::websocketDidDisconnect(platform::WebSocket&,
                                              const std::optional<platform::WebSocketError>& socketError)
{
    // An error from the socket takes precedence; without one, the state tells a wanted
    // disconnection from an unexpected one. It therefore has to be read before it is set to
    // disconnected below.
    std::optional<WebSocketChannelError> error;
    if (socketError) {
        error.emplace(*socketError);
    } else {
        error.emplace(RemoteChangesListenerError::withText(connectionState_ == ConnectionState::disconnecting
                                                               ? ListenerErrorKind::userTriggeredDisconnect
                                                               : ListenerErrorKind::unexpectedDisconnect));
    }
    // Keeps the manager alive while a requester or the delegate might drop the last owner.
    auto self = shared_from_this();
    // Absent (with an info line) unless a connect was in progress.
    Completion handler = takeConnectionCompletionHandler();
    connectionState_ = ConnectionState::disconnected;

    // Every waiting requester hears of the disconnection first, while the
    // requests and subscriptions are still listed; then both lists are emptied.
    // Only the requests failed here are dropped, so that no request leaves the
    // list without its requester having heard.
    const auto waiting = pendingRequests_;
    for (const auto& request : waiting) {
        request->triggerCompletionHandler(
            RemoteChangesListenerError::withText(ListenerErrorKind::webSocketRequestTimeout, "WebSocket is disconnected"));
    }
    std::erase_if(pendingRequests_, [&](const auto& request) {
        return std::find(waiting.begin(), waiting.end(), request) != waiting.end();
    });
    subscribedFolders_.clear();

    // A connection attempt that ends before it succeeded reports the same error to its caller as
    // to the delegate. Both are told after the lists are emptied, so a new connect() from here
    // does not lose anything to that step.
    if (handler) {
        handler(error);
    }
    if (auto delegate = delegate_.lock()) {
        delegate->webSocketManagerDidDisconnectWithError(*this, *error);
    }
    SyncLog::remoteChangesListener()->debug("Websocket diconnected with error: " + error->description());
}

// Finds the request an answer belongs to, records an accepted folder and informs the requester. A
// failure is also returned, so that websocketDidReceiveMessage passes it to the delegate as well.
std::optional<WebSocketChannelError> WebSocketManager::handleResponse(
    const std::shared_ptr<const WebSocketServerMessageResponse>& response)
{
    const std::string answerName(rawValue(response->type()));
    const std::string identifier = response->identifier();
    auto found = std::find_if(pendingRequests_.begin(), pendingRequests_.end(), [&](const auto& request) {
        // All three conditions are needed: a request that timed out must not be answered again,
        // and the same identifier may wait for a different kind of answer. Of several equal
        // requests the one sent first is taken, so they are answered in turn.
        return !request->completionHandlerWasTriggered() && request->identifier() == identifier &&
               request->expectedAnswerName() == answerName;
    });
    if (found == pendingRequests_.end()) {
        return WebSocketChannelError(RemoteChangesListenerError::noCorrespondingRequest(response));
    }
    // An own reference, because the handler triggered below may call back into the manager and
    // change the list the iterator points into.
    auto request = *found;

    std::optional<WebSocketChannelError> failure;
    if (const auto* result = dynamic_cast<const WebSocketServerMessage::SubscribeResult*>(response.get())) {
        if (const auto* event = std::get_if<WebSocketServerMessage::SubscribeResult::EventArgs>(&result->args)) {
            // An event result brings just a status: 200 is a success, while 403, for example,
            // becomes subscriptionResult(403).
            if (event->httpCode != 200) {
                failure.emplace(RemoteChangesListenerError::subscriptionResult(event->httpCode));
            }
        } else {
            // The recursive flag comes from the stored request. The subscription is recorded
            // before the handler is triggered, so the handler already finds it in
            // subscribedFolders(); an earlier entry for the same folder is replaced.
            auto subscription = WebSocketSubscription::make(*result, request->recursive());
            if (subscription) {
                subscribedFolders_.insert_or_assign(subscription->directoryPublicID, *subscription);
            } else {
                failure.emplace(subscription.error());
            }
        }
    } else {
        failure.emplace(RemoteChangesListenerError::withText(
            ListenerErrorKind::unknownWebSocketServerMessage, "Cannot identify type of WebSocketServerResponse " + response->description()));
    }
    request->triggerCompletionHandler(failure);
    return failure;
}

// Passes doorbells and events on to the delegate. A doorbell that fits no recorded subscription is
// an error, but a delegate that is gone is not: the message then counts as handled.
std::optional<WebSocketChannelError> WebSocketManager::handleNotification(
    const WebSocketServerMessageProtocol& notification)
{
    if (const auto* doorbell = dynamic_cast<const WebSocketServerMessage::Doorbell*>(&notification)) {
        auto subscription = WebSocketSubscription::extractCorrespondingSubsription(*doorbell, subscribedFolders());
        if (!subscription) {
            return WebSocketChannelError(RemoteChangesListenerError::withText(
                ListenerErrorKind::unexpectedSituation,
                "Received doorbell but cannot find a corresponding subscription " + doorbell->description()));
        }
        if (auto delegate = delegate_.lock()) {
            delegate->doorbellReceived(*subscription, doorbell->topLevelContentHash, doorbell->topLevelMetaHash);
        }
        return std::nullopt;
    }
    if (const auto* event = dynamic_cast<const WebSocketServerMessage::Event*>(&notification)) {
        if (auto delegate = delegate_.lock()) {
            delegate->eventReceived(event->event);
        }
        return std::nullopt;
    }
    return WebSocketChannelError(RemoteChangesListenerError::withText(
        ListenerErrorKind::unknownWebSocketServerMessage, "Cannot identify type of websocket message " + notification.description()));
}

// Sorts a message into answer, server error or notification and collects the failure from each
// path in one place, so the delegate is told once per message. An unparsable text and an unknown
// type are failures too.
void WebSocketManager::websocketDidReceiveMessage(platform::WebSocket&, const std::string& text)
{
    // Keeps the manager alive while a delegate call might drop the last owner.
    auto self = shared_from_this();
    std::optional<WebSocketChannelError> failure;
    auto message = WebSocketServerMessage::Factory::makeMessage(text);
    if (!message) {
        failure.emplace(message.error());
    } else if (auto response = std::dynamic_pointer_cast<const WebSocketServerMessageResponse>(*message)) {
        failure = handleResponse(response);
    } else if (const auto* serverError = dynamic_cast<const WebSocketServerMessageError*>(message->get())) {
        failure.emplace(serverError->error());
    } else if (dynamic_cast<const WebSocketServerMessageNotification*>(message->get()) != nullptr) {
        failure = handleNotification(**message);
    } else {
        failure.emplace(RemoteChangesListenerError::withText(
            ListenerErrorKind::unknownWebSocketServerMessage, "Unknown type of WebSocketServerMessage: " + (*message)->description()));
    }

    if (failure) {
        if (auto delegate = delegate_.lock()) {
            delegate->webSocketManagerDidReceiveError(*this, *failure);
        }
    }
    // Runs after every text message, whatever its kind, and so removes requests that timed out
    // earlier along with the one just answered.
    std::erase_if(pendingRequests_, [](const auto& request) { return request->completionHandlerWasTriggered(); });
    SyncLog::remoteChangesListener()->debug("Received websocket text message: " + text);
}

// Binary messages are not parsed: only their size is logged, and the waiting requests are left as
// they are.
void WebSocketManager::websocketDidReceiveData(platform::WebSocket&, const std::vector<std::uint8_t>& data)
{
    SyncLog::remoteChangesListener()->warning("Received websocket data message: " + std::to_string(data.size()) +
                                              " bytes");
}

} // namespace korvana::sync
