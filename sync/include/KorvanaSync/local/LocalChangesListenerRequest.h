#pragma once

#include <KorvanaSync/local/LocalItemAPIRequest.h>

#include <KorvanaPlatform/Clock.h>

#include <functional>
#include <optional>

namespace korvana::sync {

/// One `LocalItemAPIRequest` queued by the local-changes listener, with what
/// the request queue needs to decide when to send it and whom to tell.
/// Equality is that of the API request.
struct LocalChangesListenerRequest {
    using CompletionHandler = std::function<void(common::Result<void, SyncResolverError>)>;

    LocalItemAPIRequest apiRequest;
    /// Told the outcome at most once, on the main queue.
    CompletionHandler completionHandler;
    /// Not sent before this moment of the queue's clock; none means at once.
    std::optional<platform::Clock::TimePoint> earliestExecutionDate;
    /// Sent only at a moment when it answers true; asked anew at each check.
    std::function<bool()> performRequestValidator;

    friend bool operator==(const LocalChangesListenerRequest& lhs, const LocalChangesListenerRequest& rhs)
    {
        return lhs.apiRequest == rhs.apiRequest;
    }
};

} // namespace korvana::sync

template <>
struct std::hash<korvana::sync::LocalChangesListenerRequest> {
    std::size_t operator()(const korvana::sync::LocalChangesListenerRequest& request) const noexcept
    {
        return std::hash<korvana::sync::LocalItemAPIRequest>{}(request.apiRequest);
    }
};
