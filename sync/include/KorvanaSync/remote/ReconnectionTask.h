#pragma once

#include <KorvanaSync/remote/ReconnectionTaskDelegate.h>
#include <KorvanaSync/remote/ReconnectionTaskProtocol.h>

#include <KorvanaPlatform/Clock.h>
#include <KorvanaPlatform/OperationQueue.h>

#include <chrono>
#include <memory>
#include <optional>

namespace korvana::sync {

class ConnectAndSubscribeOperation;

/// (Re)connects the change channel and subscribes the sync root again,
/// retrying after every failure until it succeeds or sync is paused, one
/// attempt at a time on a serial operation queue. While the machine is
/// offline a reconnection is held back until the network returns.
///
/// Every member must be called on the main queue; the attempts run there too.
class ReconnectionTask final : public ReconnectionTaskProtocol {
public:
    /// `reconnectionDelay` is the wait before each retry (the engine's
    /// `SyncFacadeDependencies::reconnectionDelay`, 10 s unless set);
    /// `clock` measures it.
    explicit ReconnectionTask(std::chrono::steady_clock::duration reconnectionDelay,
                              std::shared_ptr<platform::Clock> clock = platform::Clock::system());
    ~ReconnectionTask() override;
    ReconnectionTask(const ReconnectionTask&) = delete;
    ReconnectionTask& operator=(const ReconnectionTask&) = delete;

    bool isInternetAvailable() const { return isInternetAvailable_; }
    /// The engine's report of network reachability. Back online: a held
    /// reconnection starts. Offline: a running attempt is cancelled and held.
    /// Setting the current value again does nothing.
    void setInternetAvailable(bool available);

    /// An attempt exists and has not finished.
    bool isRunning() const;

    void perform(const std::shared_ptr<WebSocketManager>& manager,
                 const std::shared_ptr<ReconnectionTaskDelegate>& delegate) override;
    void forcePerform(const std::shared_ptr<WebSocketManager>& manager,
                      const std::shared_ptr<ReconnectionTaskDelegate>& delegate) override;

private:
    struct ReconnectionInfo {
        std::weak_ptr<WebSocketManager> manager;
        std::weak_ptr<ReconnectionTaskDelegate> delegate;
    };

    std::shared_ptr<platform::OperationQueue> operationQueue_;
    std::chrono::steady_clock::duration reconnectionDelay_;
    std::shared_ptr<platform::Clock> clock_;
    std::weak_ptr<ConnectAndSubscribeOperation> currentOperation_;
    std::optional<ReconnectionInfo> reconnectWhenInternetIsBackInfo_;
    bool isInternetAvailable_ = true;
};

} // namespace korvana::sync
