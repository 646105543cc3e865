#pragma once

#include <KorvanaCommon/Date.h>

#include <functional>
#include <optional>

namespace korvana::sync {

/// The engine's report of remote activity, as the application sees it.
class RemoteActivityObservable {
public:
    using Handler = std::function<void()>;

    virtual ~RemoteActivityObservable() = default;

    /// When the server last reported a change; none at first and after a reset.
    virtual std::optional<common::Date> lastActivityTimestamp() const = 0;
    virtual Handler remoteActivityTriggeredHandler() const = 0;
    /// Called on the main queue after every doorbell.
    virtual void setRemoteActivityTriggeredHandler(Handler handler) = 0;

protected:
    RemoteActivityObservable() = default;
    RemoteActivityObservable(const RemoteActivityObservable&) = default;
    RemoteActivityObservable& operator=(const RemoteActivityObservable&) = default;
};

} // namespace korvana::sync
