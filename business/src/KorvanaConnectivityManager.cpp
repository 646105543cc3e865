/*
 * Answers connectivity questions from the platform's connectivity manager and tells subscribers
 * when the answer may have changed. Two paths lead to a notification: the status callback
 * installed while the object is made, and the offline simulation switch. Subscribers receive the
 * manager itself, not the new status, so they query it for the current state. The simulation flag
 * is atomic and overrides the internet check only.
 */
#include <KorvanaBusiness/BusinessLog.h>
#include <KorvanaBusiness/KorvanaConnectivityManager.h>

namespace korvana::business {

std::shared_ptr<KorvanaConnectivityManager> KorvanaConnectivityManager::create(
    std::shared_ptr<api::ConnectivityManagerProtocol> connectivityManager)
{
    auto manager = std::make_shared<KorvanaConnectivityManager>(PrivateTag{}, std::move(connectivityManager));
    // The callback is stored in an object this manager owns, so capturing a shared pointer would
    // make a cycle and neither would be freed. A status change after the manager is gone is logged
    // but notifies nobody.
    std::weak_ptr<KorvanaConnectivityManager> weakManager = manager;
    manager->apiConnectivityManager_->setConnectionStatusChanged([weakManager](api::NetworkConnectivityInfo info) {
        BusinessLog::channel(BusinessLogChannel::connectivity).info("connection status changes. " + describe(info));
        if (auto strong = weakManager.lock()) {
            strong->notifySubscribers();
        }
    });
    return manager;
}

KorvanaConnectivityManager::KorvanaConnectivityManager(
    PrivateTag, std::shared_ptr<api::ConnectivityManagerProtocol> connectivityManager)
    : apiConnectivityManager_(std::move(connectivityManager))
{
}

bool KorvanaConnectivityManager::hasInternetConnection() const
{
    if (simulateOffline_.load()) {
        return false;
    }
    return apiConnectivityManager_->networkConnectivity().hasInternetConnection;
}

ConnectionType KorvanaConnectivityManager::connectionType() const
{
    const auto type = apiConnectivityManager_->networkConnectivity().connectionType;
    // A missing type means the platform reported none, for example without a network, and reads as
    // unknown.
    if (!type) {
        return ConnectionType::unknown;
    }
    switch (*type) {
    case api::NetworkConnectivityInfo::ConnectionType::ethernetOrWiFi: return ConnectionType::ethernetOrWiFi;
    case api::NetworkConnectivityInfo::ConnectionType::wwan: return ConnectionType::cellular;
    }
    return ConnectionType::unknown;
}

common::Result<void, MultiDelegateError> KorvanaConnectivityManager::add(
    std::shared_ptr<ConnectivityChangeSubscriber> subscriber)
{
    return subscribers_.add(std::move(subscriber));
}

common::Result<void, MultiDelegateError> KorvanaConnectivityManager::remove(
    const ConnectivityChangeSubscriber& subscriber)
{
    return subscribers_.remove(subscriber);
}

void KorvanaConnectivityManager::setOfflineSimulation(bool enabled)
{
    // One atomic switch: of two callers setting the same value, one notifies.
    if (simulateOffline_.exchange(enabled) == enabled) {
        return;
    }
    notifySubscribers();
}

void KorvanaConnectivityManager::notifySubscribers()
{
    subscribers_.forEach([this](ConnectivityChangeSubscriber& subscriber) { subscriber.connectionChanged(*this); });
}

std::string KorvanaConnectivityManager::describe(const api::NetworkConnectivityInfo& info)
{
    std::string type = "nil";
    if (info.connectionType) {
        type = *info.connectionType == api::NetworkConnectivityInfo::ConnectionType::wwan ? "wwan" : "ethernetOrWiFi";
    }
    return std::string("NetworkConnectivityInfo(hasInternetConnection: ") +
           (info.hasInternetConnection ? "true" : "false") + ", connectionType: " + type + ")";
}

} // namespace korvana::business
