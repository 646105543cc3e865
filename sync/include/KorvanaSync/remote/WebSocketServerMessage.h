#pragma once

#include <KorvanaSync/remote/RemoteChangesListenerError.h>
#include <KorvanaSync/remote/WebSocketServerMessageProtocol.h>
#include <KorvanaSync/remote/WebSocketSubscriptionEvent.h>

#include <KorvanaCommon/Result.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace korvana::sync {

/// The records of the six messages the server sends, and the factory that
/// decodes a received text into one of them.
struct WebSocketServerMessage {
    /// "subresult": the answer to a subscription.
    struct SubscribeResult final : WebSocketServerMessageResponse {
        /// {"code": int, "id": int (optional), "pid": string}; the
        /// integers of the channel are 64-bit.
        struct DirectoryArgs {
            std::int64_t httpCode = 0;
            std::optional<std::int64_t> subscriptionID;
            std::string directoryPublicID;
            bool operator==(const DirectoryArgs&) const = default;
        };
        /// {"code": int, "event": string}
        struct EventArgs {
            std::int64_t httpCode = 0;
            WebSocketSubscriptionEvent event = WebSocketSubscriptionEvent::userACLChanged;
            bool operator==(const EventArgs&) const = default;
        };
        using Args = std::variant<DirectoryArgs, EventArgs>;

        explicit SubscribeResult(Args arguments)
            : args(std::move(arguments))
        {
        }

        Args args;

        WebSocketServerMessageType type() const override { return WebSocketServerMessageType::subresult; }
        /// The directory's public identifier, or the event's raw value.
        std::string identifier() const override;
        std::string description() const override;
        nlohmann::json toJSON() const override;
    };

    /// "doorbell": the content below a subscription changed.
    struct Doorbell final : WebSocketServerMessageNotification {
        Doorbell(std::int64_t subscriptionIdentifier, std::string contentHash, std::string metaHash)
            : subscriptionID(subscriptionIdentifier)
            , topLevelContentHash(std::move(contentHash))
            , topLevelMetaHash(std::move(metaHash))
        {
        }

        std::int64_t subscriptionID;
        std::string topLevelContentHash;
        std::string topLevelMetaHash;

        WebSocketServerMessageType type() const override { return WebSocketServerMessageType::doorbell; }
        std::string description() const override;
        nlohmann::json toJSON() const override;
    };

    /// "event": a subscribed event happened.
    struct Event final : WebSocketServerMessageNotification {
        explicit Event(WebSocketSubscriptionEvent subscribedEvent)
            : event(subscribedEvent)
        {
        }

        WebSocketSubscriptionEvent event;

        WebSocketServerMessageType type() const override { return WebSocketServerMessageType::event; }
        std::string description() const override;
        nlohmann::json toJSON() const override;
    };

    /// "generic_error" with a code.
    struct GenericError final : WebSocketServerMessageError {
        explicit GenericError(std::int64_t errorCode)
            : code(errorCode)
        {
        }

        std::int64_t code;

        WebSocketServerMessageType type() const override { return WebSocketServerMessageType::genericError; }
        WebSocketServerError error() const override { return WebSocketServerError::genericError(code); }
        std::string description() const override;
        nlohmann::json toJSON() const override;
    };

    /// "noverflow": the server dropped notifications; "args" may be absent.
    struct Noverflow final : WebSocketServerMessageError {
        WebSocketServerMessageType type() const override { return WebSocketServerMessageType::noverflow; }
        WebSocketServerError error() const override { return WebSocketServerError::noverflow(); }
        std::string description() const override { return "Noverflow()"; }
        nlohmann::json toJSON() const override;
    };

    /// "unsubresult": the answer to an unsubscription (the client sends none).
    struct UnsubscribeResult final : WebSocketServerMessageResponse {
        UnsubscribeResult(std::int64_t code, std::string publicIdentifier)
            : httpCode(code)
            , directoryPublicID(std::move(publicIdentifier))
        {
        }

        std::int64_t httpCode;
        std::string directoryPublicID;

        WebSocketServerMessageType type() const override { return WebSocketServerMessageType::unsubresult; }
        std::string identifier() const override { return directoryPublicID; }
        std::string description() const override;
        nlohmann::json toJSON() const override;
    };

    struct Factory {
        /// Decodes one received text. Every unreadable, unknown or incomplete
        /// message gives `jsonDecodingError` ("Failed to decode JSON for
        /// Factory: " and the reason).
        static common::Result<std::shared_ptr<const WebSocketServerMessageProtocol>, RemoteChangesListenerError>
        makeMessage(std::string_view fromJSONString);
    };
};

} // namespace korvana::sync
