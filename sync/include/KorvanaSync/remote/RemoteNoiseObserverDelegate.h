#pragma once

namespace korvana::sync {

/// Told, on the main thread, when the doorbells have gone quiet.
class RemoteNoiseObserverDelegate {
public:
    virtual ~RemoteNoiseObserverDelegate() = default;
    virtual void remoteNoiseIsOver() = 0;

protected:
    RemoteNoiseObserverDelegate() = default;
    RemoteNoiseObserverDelegate(const RemoteNoiseObserverDelegate&) = default;
    RemoteNoiseObserverDelegate& operator=(const RemoteNoiseObserverDelegate&) = default;
};

} // namespace korvana::sync
