#pragma once

#include <KorvanaPlatform/NetworkReachability.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace korvana::api {

/// Whether the machine can reach the internet, and over which link.
struct NetworkConnectivityInfo {
    enum class ConnectionType { ethernetOrWiFi, wwan };

    bool hasInternetConnection = false;
    /// Absent when not reachable.
    std::optional<ConnectionType> connectionType;

    bool operator==(const NetworkConnectivityInfo&) const = default;
};

class ConnectivityManagerProtocol {
public:
    using StatusChanged = std::function<void(NetworkConnectivityInfo)>;

    virtual ~ConnectivityManagerProtocol() = default;
    virtual bool isReachable() const = 0;
    virtual NetworkConnectivityInfo networkConnectivity() const = 0;
    virtual StatusChanged connectionStatusChanged() const = 0;
    /// Stores the callback and (re)starts listening, also for an empty one.
    virtual void setConnectionStatusChanged(StatusChanged callback) = 0;
    /// Stops listening; the stored callback is kept.
    virtual void stopListening() = 0;
};

/// Connectivity over the platform's network reachability. Reports arrive on
/// the main queue; the callback stored when a report arrives is the one called.
class KorvanaConnectivityManager : public ConnectivityManagerProtocol {
public:
    /// Null `reachability`: the platform could not make one; nothing is ever
    /// reachable and no callback is ever called.
    explicit KorvanaConnectivityManager(
        std::shared_ptr<platform::NetworkReachability> reachability = platform::NetworkReachability::makeDefault());
    ~KorvanaConnectivityManager() override;

    bool isReachable() const override;
    NetworkConnectivityInfo networkConnectivity() const override;
    StatusChanged connectionStatusChanged() const override;
    void setConnectionStatusChanged(StatusChanged callback) override;
    void stopListening() override;

    static NetworkConnectivityInfo info(platform::NetworkReachability::Status status);

private:
    struct Shared {
        std::mutex lock;
        StatusChanged callback;
    };
    const std::shared_ptr<platform::NetworkReachability> reachabilityManager_;
    const std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

} // namespace korvana::api
