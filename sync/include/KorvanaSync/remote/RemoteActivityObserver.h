#pragma once

#include <KorvanaSync/remote/RemoteActivityObservable.h>

#include <mutex>

namespace korvana::sync {

/// Remembers when the server last reported a change and tells the
/// application on the main queue. Every member may be called from any thread.
class RemoteActivityObserver final : public RemoteActivityObservable {
public:
    RemoteActivityObserver() = default;

    std::optional<common::Date> lastActivityTimestamp() const override;
    void setLastActivityTimestamp(std::optional<common::Date> timestamp);
    Handler remoteActivityTriggeredHandler() const override;
    void setRemoteActivityTriggeredHandler(Handler handler) override;

    /// A doorbell arrived: stores the current time and runs the handler set
    /// at this moment, asynchronously on the main queue.
    void handleActivity();

private:
    mutable std::mutex mutex_;
    std::optional<common::Date> lastActivityTimestamp_;
    Handler remoteActivityTriggeredHandler_;
};

} // namespace korvana::sync
