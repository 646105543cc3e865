/*
 * Registers this process with the application: opens the registration port, sends the local port's
 * name there and hands the sync folder path that comes back to the delegate. connect() leads to
 * sendLocalPortName(); a port that cannot be opened or a failed exchange goes through later(),
 * which repeats the step on the main queue after the retry delay. Setters and steps share
 * `settings_` under `mutex_`; a step works on a copy, so the lock is not held during a request or
 * a delegate call. The group identifier, port name and delegate must be set before connect().
 */
#include <KorvanaFinderExtension/CommServerConnector.h>

#include "SyncFolderPathCheck.h"

#include <KorvanaCommon/FinderSyncPorts.h>
#include <KorvanaCommon/UTF8.h>

#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/DispatchWorkItem.h>
#include <KorvanaPlatform/LogChannel.h>

#include <fmt/format.h>

#include <span>
#include <utility>

namespace korvana::finder {

CommServerConnectorDelegate::~CommServerConnectorDelegate() = default;

std::shared_ptr<CommServerConnector> CommServerConnector::shared()
{
    static const std::shared_ptr<CommServerConnector> connector = std::make_shared<CommServerConnector>();
    return connector;
}

void CommServerConnector::setAppGroupIdentifier(std::string appGroupIdentifier)
{
    std::lock_guard lock(mutex_);
    settings_.appGroupIdentifier = std::move(appGroupIdentifier);
}

void CommServerConnector::setLocalPortName(std::optional<std::string> localPortName)
{
    std::lock_guard lock(mutex_);
    settings_.localPortName = std::move(localPortName);
}

void CommServerConnector::setDelegate(std::weak_ptr<CommServerConnectorDelegate> delegate)
{
    std::lock_guard lock(mutex_);
    settings_.delegate = std::move(delegate);
}

void CommServerConnector::setRetryDelay(std::chrono::steady_clock::duration delay)
{
    std::lock_guard lock(mutex_);
    settings_.retryDelay = delay;
}

void CommServerConnector::setClock(std::shared_ptr<platform::Clock> clock)
{
    std::lock_guard lock(mutex_);
    settings_.clock = std::move(clock);
}

CommServerConnector::Settings CommServerConnector::settings() const
{
    std::lock_guard lock(mutex_);
    return settings_;
}

void CommServerConnector::later(std::function<void(CommServerConnector&)> work)
{
    const auto current = settings();
    const auto clock = current.clock ? current.clock : platform::Clock::system();
    clock->schedule(platform::DispatchQueue::main(), current.retryDelay,
                    platform::DispatchWorkItem::create([weak = weak_from_this(), work = std::move(work)] {
                        if (const auto connector = weak.lock()) {
                            work(*connector);
                        }
                    }));
}

void CommServerConnector::connect()
{
    const auto current = settings();
    auto port = platform::RemoteMessagePort::open(
        common::FinderSyncPorts::registrationPortName(current.appGroupIdentifier));
    if (!port) {
        const double seconds = std::chrono::duration<double>(current.retryDelay).count();
        common::finderSyncLog().warning(fmt::format(
            "Cannot create server port for registration communication. Retrying in {:.1f} seconds.", seconds));
        later([](CommServerConnector& connector) { connector.connect(); });
        return;
    }
    auto serverPort = std::move(*port);
    // An invalidated port is not used again; after the retry delay connect() opens a new one and
    // sends the name afresh.
    serverPort->setInvalidationCallback([weak = weak_from_this()] {
        if (const auto connector = weak.lock()) {
            connector->later([](CommServerConnector& again) { again.connect(); });
        }
    });
    {
        std::lock_guard lock(mutex_);
        // The member keeps the port alive after this call returns, so that a later invalidation
        // can still start a new connection.
        serverPort_ = serverPort;
    }
    sendLocalPortName(serverPort);
}

void CommServerConnector::sendLocalPortName(const std::shared_ptr<platform::RemoteMessagePort>& serverPort)
{
    const auto current = settings();
    // A missing or malformed name ends the attempt without a retry, since repeating it with the
    // same settings would give the same result.
    if (!current.localPortName || !common::isWellFormedUTF8(*current.localPortName)) {
        common::finderSyncLog().error("CommServerConnector localPortName not set or failed to convert to data");
        return;
    }
    const auto& name = *current.localPortName;
    const auto result = serverPort->sendRequest(
        common::FinderSyncPorts::messageID,
        std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()),
        common::FinderSyncPorts::timeout, common::FinderSyncPorts::timeout, true);
    switch (result.status) {
    case platform::MessagePortStatus::isInvalid:
    case platform::MessagePortStatus::becameInvalid:
        return; // the port's invalidation connects again
    case platform::MessagePortStatus::sendTimeout:
    case platform::MessagePortStatus::receiveTimeout:
    case platform::MessagePortStatus::transportError:
        // The same port is tried again after the delay. The settings are read anew then, so a port
        // name changed meanwhile is the one sent.
        later([serverPort](CommServerConnector& connector) { connector.sendLocalPortName(serverPort); });
        return;
    case platform::MessagePortStatus::success:
        break;
    }
    // A missing reply becomes an empty path and is refused like one. No retry is scheduled for a
    // refused path; the delegate is simply not called.
    const std::string path = result.reply ? std::string(result.reply->begin(), result.reply->end()) : std::string();
    if (path.empty() || !common::isWellFormedUTF8(path) || !isAcceptableSyncFolderPath(path)) {
        common::finderSyncLog().error("Result error: 0");
        return;
    }
    if (const auto delegate = current.delegate.lock()) {
        delegate->updateSyncDirectory(path);
    }
}

} // namespace korvana::finder
