#pragma once

#include <KorvanaSync/remote/RemoteNoiseObserver.h>

#include <KorvanaPlatform/Clock.h>
#include <KorvanaPlatform/DispatchWorkItem.h>

#include <chrono>
#include <memory>
#include <mutex>

namespace korvana::sync {

/// Every doorbell restarts a quiet period of `noiseLifetime` (the engine uses
/// 10 s); when one passes without a new doorbell the delegate hears
/// `remoteNoiseIsOver()` once, on the main queue. Every member may be called
/// from any thread.
class KvRemoteNoiseObserver final : public RemoteNoiseObserver,
                                    public std::enable_shared_from_this<KvRemoteNoiseObserver> {
public:
    explicit KvRemoteNoiseObserver(std::chrono::steady_clock::duration forNoiseLifetime,
                                   std::shared_ptr<platform::Clock> clock = platform::Clock::system());
    ~KvRemoteNoiseObserver() override;
    KvRemoteNoiseObserver(const KvRemoteNoiseObserver&) = delete;
    KvRemoteNoiseObserver& operator=(const KvRemoteNoiseObserver&) = delete;

    std::weak_ptr<RemoteNoiseObserverDelegate> delegate() const override;
    void setDelegate(std::weak_ptr<RemoteNoiseObserverDelegate> delegate) override;
    /// Must be called on an object held by a `std::shared_ptr`.
    void registerNoise() override;

    std::chrono::steady_clock::duration noiseLifetime() const { return noiseLifetime_; }

private:
    void callRemoteNoiseIsOver();

    const std::chrono::steady_clock::duration noiseLifetime_;
    const std::shared_ptr<platform::Clock> clock_;
    mutable std::mutex mutex_;
    std::shared_ptr<platform::DispatchWorkItem> timer_;
    std::weak_ptr<RemoteNoiseObserverDelegate> delegate_;
};

} // namespace korvana::sync
