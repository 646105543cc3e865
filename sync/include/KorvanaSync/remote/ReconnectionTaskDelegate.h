#pragma once

#include <KorvanaSync/remote/ConnectionStatus.h>
#include <KorvanaSync/remote/RemoteChangesListenerError.h>
#include <KorvanaSync/remote/SubscribableItem.h>

#include <KorvanaCommon/Result.h>

#include <functional>
#include <optional>
#include <string>

namespace korvana::sync {

/// What the reconnection task needs from its owner. Called on the main
/// queue; the completions must be called on the main queue too.
class ReconnectionTaskDelegate {
public:
    using RemoteIdentifierCompletion = std::function<void(common::Result<std::string, RemoteChangesListenerError>)>;

    virtual ~ReconnectionTaskDelegate() = default;

    virtual bool isSyncEnabled() const = 0;
    /// The complete "Authorization" header value, or none without a token.
    virtual std::optional<std::string> bearerAccessToken() const = 0;
    virtual void webSocketConnectionStatusChanged(const ConnectionStatus& status) = 0;
    virtual void refreshAccessToken(std::function<void(bool)> completion) = 0;
    virtual void remoteIdentifier(const SubscribableItem& forSubscribableItem,
                                  RemoteIdentifierCompletion completionHandler) = 0;

protected:
    ReconnectionTaskDelegate() = default;
    ReconnectionTaskDelegate(const ReconnectionTaskDelegate&) = default;
    ReconnectionTaskDelegate& operator=(const ReconnectionTaskDelegate&) = default;
};

} // namespace korvana::sync
