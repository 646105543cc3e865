#pragma once

#include <KorvanaBusiness/Identifier.h>
#include <KorvanaBusiness/MultiDelegate.h>

#include <KorvanaCommon/Result.h>

#include <memory>

namespace korvana::business {

/// The kind of link the machine reaches the internet over.
enum class ConnectionType { ethernetOrWiFi, cellular, unknown };

class ConnectivityManager;

/// Told after every change of the network state or of the offline simulation;
/// it reads the new state from the manager it is given.
class ConnectivityChangeSubscriber : public Identifiable {
public:
    virtual void connectionChanged(ConnectivityManager& connectivityManager) = 0;
};

/// Whether the business layer is online, and who is told when that changes.
class ConnectivityManager {
public:
    virtual ~ConnectivityManager() = default;

    virtual bool hasInternetConnection() const = 0;
    virtual ConnectionType connectionType() const = 0;
    /// Fails with `alreadyAdded` when a subscriber with that identifier is present.
    virtual common::Result<void, MultiDelegateError> add(std::shared_ptr<ConnectivityChangeSubscriber> subscriber) = 0;
    /// Fails with `notFound` when no subscriber with that identifier is present.
    virtual common::Result<void, MultiDelegateError> remove(const ConnectivityChangeSubscriber& subscriber) = 0;
};

/// Switches a simulated loss of the network on and off.
class OfflineSimulatable {
public:
    virtual ~OfflineSimulatable() = default;
    virtual void setOfflineSimulation(bool enabled) = 0;
};

/// The layer's inner view of the connectivity manager.
class InternalConnectivityManager : public ConnectivityManager, public OfflineSimulatable {};

} // namespace korvana::business
