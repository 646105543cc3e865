/*
 * Turns the platform's reachability status into connectivity info, on request or through a
 * callback on the main queue. The callback lives in a separately owned block guarded by its own
 * lock, which the listener reaches through a weak pointer, so the listener does not depend on the
 * manager's lifetime.
 */
#include <KorvanaAPI/KorvanaConnectivityManager.h>

#include <KorvanaPlatform/DispatchQueue.h>

namespace korvana::api {

using Status = platform::NetworkReachability::Status;

KorvanaConnectivityManager::KorvanaConnectivityManager(std::shared_ptr<platform::NetworkReachability> reachability)
    : reachabilityManager_(std::move(reachability))
{
}

KorvanaConnectivityManager::~KorvanaConnectivityManager()
{
    if (reachabilityManager_) {
        reachabilityManager_->stopListening();
    }
}

NetworkConnectivityInfo KorvanaConnectivityManager::info(Status status)
{
    switch (status) {
    case Status::reachableEthernetOrWiFi:
        return {true, NetworkConnectivityInfo::ConnectionType::ethernetOrWiFi};
    case Status::reachableCellular:
        return {true, NetworkConnectivityInfo::ConnectionType::wwan};
    // An unknown status counts as no connection, so callers see it as offline until a real status
    // is known.
    case Status::notReachable:
    case Status::unknown:
        break;
    }
    return {false, std::nullopt};
}

bool KorvanaConnectivityManager::isReachable() const
{
    return networkConnectivity().hasInternetConnection;
}

NetworkConnectivityInfo KorvanaConnectivityManager::networkConnectivity() const
{
    return reachabilityManager_ ? info(reachabilityManager_->status()) : NetworkConnectivityInfo{};
}

ConnectivityManagerProtocol::StatusChanged KorvanaConnectivityManager::connectionStatusChanged() const
{
    std::lock_guard guard(shared_->lock);
    return shared_->callback;
}

void KorvanaConnectivityManager::setConnectionStatusChanged(StatusChanged callback)
{
    {
        // Stored before listening starts, so the first status reported already finds the new
        // callback. The scope ends the lock before the platform is called.
        std::lock_guard guard(shared_->lock);
        shared_->callback = std::move(callback);
    }
    if (!reachabilityManager_) {
        return;
    }
    std::weak_ptr<Shared> weakShared = shared_;
    reachabilityManager_->startListening(platform::DispatchQueue::main(), [weakShared](Status status) {
        // Empty once the manager is gone; a status delivered after that is dropped.
        auto state = weakShared.lock();
        if (!state) {
            return;
        }
        // Copied out and called without the lock, so the callback may itself replace the callback
        // without deadlocking.
        StatusChanged current;
        {
            std::lock_guard guard(state->lock);
            current = state->callback;
        }
        if (current) {
            current(info(status));
        }
    });
}

void KorvanaConnectivityManager::stopListening()
{
    if (reachabilityManager_) {
        reachabilityManager_->stopListening();
    }
}

} // namespace korvana::api
