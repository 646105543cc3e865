#pragma once

#include <KorvanaSync/remote/RemoteChangesListenerError.h>
#include <KorvanaSync/remote/WebSocketSubscriptionEvent.h>

#include <KorvanaCommon/Result.h>

#include <string>

namespace korvana::sync {

/// The two messages the client sends on the change channel, each a JSON
/// object {"name": ..., "args": {...}}.
struct WebSocketClientMessage {
    /// {"name": "sub", "args": {"pid": <directoryPublicID>, "recursive": <bool>}}
    struct Subscribe {
        std::string directoryPublicID;
        bool recursive = false;

        static constexpr const char* name = "sub";
        std::string description() const;
        /// The UTF-8 JSON text, or `jsonEncodingError`.
        common::Result<std::string, RemoteChangesListenerError> jsonString() const;
    };

    /// {"name": "sub", "args": {"event": "user_acl_changed"}}
    struct SubscribeEvent {
        WebSocketSubscriptionEvent event = WebSocketSubscriptionEvent::userACLChanged;

        static constexpr const char* name = "sub";
        std::string description() const;
        common::Result<std::string, RemoteChangesListenerError> jsonString() const;
    };
};

} // namespace korvana::sync
