#pragma once

#include <KorvanaSync/remote/SyncAPIError.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace korvana::sync {

struct WebSocketServerMessageResponse;

/// The error of the change-notification channel.
class RemoteChangesListenerError {
public:
    enum class Kind {
        invalidBaseURL,
        jsonEncodingError,
        jsonDecodingError,
        unknownWebSocketServerMessage,
        webSocketRequestTimeout,
        connectionRequired,
        subscriptionResult,
        unexpectedSituation,
        cannotGetDirectoryId,
        noCorrespondingRequest,
        userTriggeredDisconnect,
        unexpectedDisconnect,
    };

    /// A case carrying a text (the first six and `unexpectedSituation`), or
    /// one of the two disconnect cases with an empty text.
    static RemoteChangesListenerError withText(Kind kind, std::string text = {})
    {
        RemoteChangesListenerError error(kind);
        error.text_ = std::move(text);
        return error;
    }
    static RemoteChangesListenerError subscriptionResult(std::int64_t httpCode)
    {
        RemoteChangesListenerError error(Kind::subscriptionResult);
        error.httpCode_ = httpCode;
        return error;
    }
    static RemoteChangesListenerError cannotGetDirectoryId(std::string path, SyncAPIError apiError)
    {
        RemoteChangesListenerError error(Kind::cannotGetDirectoryId);
        error.text_ = std::move(path);
        error.apiError_ = std::move(apiError);
        return error;
    }
    static RemoteChangesListenerError noCorrespondingRequest(
        std::shared_ptr<const WebSocketServerMessageResponse> response)
    {
        RemoteChangesListenerError error(Kind::noCorrespondingRequest);
        error.response_ = std::move(response);
        return error;
    }

    Kind kind() const noexcept { return kind_; }
    /// The text of the text cases, the path of `cannotGetDirectoryId`.
    const std::string& text() const noexcept { return text_; }
    std::int64_t httpCode() const noexcept { return httpCode_; }
    const std::optional<SyncAPIError>& apiError() const noexcept { return apiError_; }
    const std::shared_ptr<const WebSocketServerMessageResponse>& response() const noexcept { return response_; }

    /// Whether the connection must be closed and opened again: always for
    /// `noCorrespondingRequest` and `unexpectedDisconnect`; for
    /// `subscriptionResult` unless the code is a client error (400 to 499).
    bool shouldResetConnection() const noexcept;
    /// Same case, whatever the carried values.
    bool isSameError(const RemoteChangesListenerError& other) const noexcept { return code() == other.code(); }

    std::string description() const;

private:
    explicit RemoteChangesListenerError(Kind kind)
        : kind_(kind)
    {
    }

    int code() const noexcept;

    Kind kind_;
    std::string text_;
    std::int64_t httpCode_ = 0;
    std::optional<SyncAPIError> apiError_;
    std::shared_ptr<const WebSocketServerMessageResponse> response_;
};

} // namespace korvana::sync
