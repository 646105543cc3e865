#pragma once

#include <KorvanaBusiness/ConnectivityManager.h>
#include <KorvanaBusiness/MultiDelegate.h>

#include <KorvanaAPI/KorvanaConnectivityManager.h>

#include <atomic>
#include <memory>
#include <string>

namespace korvana::business {

/// The business layer's connectivity: the REST client's reachability source
/// with an offline simulation on top, and the list of subscribers told about
/// every change.
///
/// Subscribers are called on the queue the reachability source reports on, or
/// on the caller's thread for a simulation switch; every notification walks
/// its own snapshot of the list, so a network report and a simulation switch
/// arriving together each reach every subscriber once.
class KorvanaConnectivityManager final : public InternalConnectivityManager,
                                         public std::enable_shared_from_this<KorvanaConnectivityManager> {
    struct PrivateTag {};

public:
    /// Installs the change callback in `connectivityManager` (holding the new
    /// manager weakly).
    static std::shared_ptr<KorvanaConnectivityManager> create(
        std::shared_ptr<api::ConnectivityManagerProtocol> connectivityManager);

    KorvanaConnectivityManager(PrivateTag, std::shared_ptr<api::ConnectivityManagerProtocol> connectivityManager);

    /// False while the offline simulation is on, else the reachability source's.
    bool hasInternetConnection() const override;
    /// The real link type, also while the offline simulation is on.
    ConnectionType connectionType() const override;
    common::Result<void, MultiDelegateError> add(std::shared_ptr<ConnectivityChangeSubscriber> subscriber) override;
    common::Result<void, MultiDelegateError> remove(const ConnectivityChangeSubscriber& subscriber) override;

    /// Switching to the value already set does nothing; a switch notifies
    /// every subscriber once, on the calling thread.
    void setOfflineSimulation(bool enabled) override;

    /// "NetworkConnectivityInfo(hasInternetConnection: …, connectionType: …)".
    static std::string describe(const api::NetworkConnectivityInfo& info);

private:
    void notifySubscribers();

    const std::shared_ptr<api::ConnectivityManagerProtocol> apiConnectivityManager_;
    MultiDelegate<ConnectivityChangeSubscriber> subscribers_;
    std::atomic<bool> simulateOffline_{false};
};

} // namespace korvana::business
