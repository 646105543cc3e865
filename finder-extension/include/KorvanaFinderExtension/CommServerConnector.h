#pragma once

#include <KorvanaPlatform/Clock.h>
#include <KorvanaPlatform/MessagePort.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace korvana::finder {

/// Receives the sync folder's path from the registration reply.
class CommServerConnectorDelegate {
public:
    virtual ~CommServerConnectorDelegate();
    /// `path`: the absolute path of the sync folder.
    virtual void updateSyncDirectory(const std::string& path) = 0;

protected:
    CommServerConnectorDelegate() = default;
    CommServerConnectorDelegate(const CommServerConnectorDelegate&) = default;
    CommServerConnectorDelegate& operator=(const CommServerConnectorDelegate&) = default;
};

/// Registers this extension with the application and keeps it registered:
/// sends the name of the extension's port to the registration port
/// ("<group>.fsereg") and hands the sync folder of the reply to the
/// delegate.
///
/// - Registration port missing: tries again after `retryDelay` (5 s), for
///   as long as it takes.
/// - The send times out or fails in transport: the same request again on
///   the same port after `retryDelay`.
/// - The port invalid or became invalid: nothing; the port's invalidation
///   (the application quit) connects again after `retryDelay`.
/// - No usable reply (none, not UTF-8, empty, not absolute, holding ".."):
///   "Result error: 0", no retry.
///
/// Every attempt runs on the main queue (each blocks it for up to two
/// seconds); the members may be set from any thread.
class CommServerConnector : public std::enable_shared_from_this<CommServerConnector> {
public:
    static constexpr std::chrono::milliseconds defaultRetryDelay{5000};

    /// The process's connector, made on first use.
    static std::shared_ptr<CommServerConnector> shared();

    CommServerConnector() = default;

    /// `AppGroupIdentifier`, which names the registration port.
    void setAppGroupIdentifier(std::string appGroupIdentifier);
    /// The name of this extension's port, sent with every registration.
    void setLocalPortName(std::optional<std::string> localPortName);
    /// Held weakly; a path for a delegate that has gone is dropped.
    void setDelegate(std::weak_ptr<CommServerConnectorDelegate> delegate);
    /// How long to wait before trying again (5 s; tests shorten it).
    void setRetryDelay(std::chrono::steady_clock::duration delay);
    /// The clock that measures that delay.
    void setClock(std::shared_ptr<platform::Clock> clock);

    /// Registers (see above).
    void connect();
    /// Sends the registration on `serverPort` and handles the reply.
    void sendLocalPortName(const std::shared_ptr<platform::RemoteMessagePort>& serverPort);

private:
    struct Settings {
        std::string appGroupIdentifier;
        std::optional<std::string> localPortName;
        std::weak_ptr<CommServerConnectorDelegate> delegate;
        std::chrono::steady_clock::duration retryDelay = defaultRetryDelay;
        std::shared_ptr<platform::Clock> clock;
    };
    Settings settings() const;
    void later(std::function<void(CommServerConnector&)> work);

    mutable std::mutex mutex_;
    Settings settings_;
    /// The registration port of the last connection, kept so that its end
    /// (the application quitting) is noticed.
    std::shared_ptr<platform::RemoteMessagePort> serverPort_;
};

} // namespace korvana::finder
