#pragma once

#include <KorvanaSync/remote/RemoteNoiseObserverDelegate.h>

#include <memory>

namespace korvana::sync {

/// Waits for the doorbells to stop.
class RemoteNoiseObserver {
public:
    virtual ~RemoteNoiseObserver() = default;

    virtual std::weak_ptr<RemoteNoiseObserverDelegate> delegate() const = 0;
    virtual void setDelegate(std::weak_ptr<RemoteNoiseObserverDelegate> delegate) = 0;
    /// A doorbell arrived: a new quiet period starts.
    virtual void registerNoise() = 0;

protected:
    RemoteNoiseObserver() = default;
    RemoteNoiseObserver(const RemoteNoiseObserver&) = default;
    RemoteNoiseObserver& operator=(const RemoteNoiseObserver&) = default;
};

} // namespace korvana::sync
