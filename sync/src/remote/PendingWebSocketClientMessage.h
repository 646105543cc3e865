#pragma once

#include <KorvanaSync/remote/WebSocketChannelError.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace korvana::sync {

/// One request of the change channel waiting for its answer. Whichever comes
/// first of the answer, the life time and the disconnection completes it; the
/// others find no handler.
class PendingWebSocketClientMessage {
public:
    using Completion = std::function<void(const std::optional<WebSocketChannelError>&)>;

    PendingWebSocketClientMessage(std::string typeName, std::string expectedAnswerName, std::string identifier,
                                  bool recursive, Completion completionHandler)
        : typeName_(std::move(typeName))
        , expectedAnswerName_(std::move(expectedAnswerName))
        , identifier_(std::move(identifier))
        , recursive_(recursive)
        , completionHandler_(std::move(completionHandler))
    {
    }

    /// "sub(recursive: true)", "subEvent".
    const std::string& typeName() const { return typeName_; }
    /// "subresult" for subscriptions, "unsubresult" for an unsubscription.
    const std::string& expectedAnswerName() const { return expectedAnswerName_; }
    const std::string& identifier() const { return identifier_; }
    bool recursive() const { return recursive_; }

    bool completionHandlerWasTriggered() const
    {
        std::lock_guard lock(mutex_);
        return triggered_;
    }

    /// Calls the handler once; later calls do nothing.
    void triggerCompletionHandler(const std::optional<WebSocketChannelError>& error)
    {
        Completion handler;
        {
            std::lock_guard lock(mutex_);
            if (triggered_) {
                return;
            }
            triggered_ = true;
            handler = std::move(completionHandler_);
            completionHandler_ = nullptr;
        }
        if (handler) {
            handler(error);
        }
    }

private:
    const std::string typeName_;
    const std::string expectedAnswerName_;
    const std::string identifier_;
    const bool recursive_;
    mutable std::mutex mutex_;
    bool triggered_ = false;
    Completion completionHandler_;
};

} // namespace korvana::sync
