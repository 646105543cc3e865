/*
 * Keeps the list of registered Finder Sync extensions and pushes encoded records to them. An
 * extension registers by sending its own port name, and the reply is the sync folder's path. Later
 * root directory and item status changes are encoded once and queued to every extension whose port
 * is still valid. One mutex guards the list and each instance's push counters, while the sending
 * itself runs without it on the instance's own queue.
 */
#include <KorvanaAppCore/CommServer.h>

#include <KorvanaAppCore/BadgeIdentifier.h>
#include <KorvanaAppCore/InputChecks.h>

#include <KorvanaCommon/FileURL.h>
#include <KorvanaCommon/FinderSyncPorts.h>
#include <KorvanaCommon/RootDirectory.h>
#include <KorvanaCommon/URLSyncStatus.h>

#include <KorvanaPlatform/LogChannel.h>

#include <fmt/format.h>

#include <stdexcept>
#include <utility>

#include <sys/stat.h>

namespace korvana::app {

// Each extension gets its own queue, so a slow one holds up its own pushes and not those of the
// others. The queue's label reads the member messagePortName_, because the parameter has been
// moved from; that member must therefore stay declared before queue_.
FinderSyncInstance::FinderSyncInstance(std::string messagePortName,
                                       std::shared_ptr<platform::RemoteMessagePort> messagePort)
    : messagePortName_(std::move(messagePortName))
    , messagePort_(std::move(messagePort))
    , queue_(platform::DispatchQueue::create("CommServer." + messagePortName_))
{
    if (!messagePort_) {
        throw std::logic_error("FinderSyncInstance needs the extension's port");
    }
}

CommServer::CommServer(SyncFolderPathProvider syncFolderPath) : syncFolderPath_(std::move(syncFolderPath)) {}

std::shared_ptr<platform::LocalMessagePort> CommServer::createMessagePortWithName(const std::string& name)
{
    return makeLocalPort(name);
}

// Registration succeeds only if the name is valid UTF-8, its port opens and a sync folder is set.
// Each failure returns before the list is touched, so a refused extension receives no pushes.
std::optional<platform::MessagePortData> CommServer::handleMessageWithID(std::int32_t,
                                                                         const platform::MessagePortData& data)
{
    std::string name(data.begin(), data.end());
    // A port name is UTF-8 text; the port layer refuses names that cannot be
    // a socket's.
    if (!isValidUtf8(name)) {
        return std::nullopt;
    }
    auto port = platform::RemoteMessagePort::open(name);
    if (!port) {
        return std::nullopt;
    }
    const auto syncFolder = syncFolderPath_ ? syncFolderPath_() : std::nullopt;
    if (!syncFolder) {
        return std::nullopt;
    }
    {
        // The instance and its queue are made before the lock is taken, which keeps the locked
        // section down to the push_back.
        auto instance = std::make_shared<FinderSyncInstance>(name, std::move(*port));
        std::lock_guard lock(mutex_);
        registeredSyncExtensions_.push_back(std::move(instance));
    }
    common::finderSyncLog().info(fmt::format("Registered Finder Sync Extension with message port: \"{}\".", name));
    const std::string path = syncFolder->string();
    return platform::MessagePortData(path.begin(), path.end());
}

void CommServer::sendDataToExtensions(const std::string& data)
{
    std::vector<std::shared_ptr<FinderSyncInstance>> targets;
    {
        std::lock_guard lock(mutex_);
        // Extensions do not sign off here; those whose port has become invalid are dropped at the
        // next push. The list is copied because send() locks the mutex itself.
        std::erase_if(registeredSyncExtensions_,
                      [](const auto& instance) { return !instance->messagePort()->isValid(); });
        targets = registeredSyncExtensions_;
    }
    if (targets.empty()) {
        return;
    }
    // All targets share one immutable copy of the payload, which lives until the last queued push
    // has released it.
    const auto shared = std::make_shared<const std::string>(data);
    for (const auto& instance : targets) {
        send(instance, shared);
    }
}

void CommServer::send(const std::shared_ptr<FinderSyncInstance>& instance, std::shared_ptr<const std::string> data)
{
    {
        std::lock_guard lock(mutex_);
        // pending_ counts pushes queued or under way. A stalled extension, one whose last finished
        // push failed, is held to its own limit as well, so waiting timeouts do not pile up behind
        // it.
        if (instance->pending_ >= maximumPendingPushes ||
            (instance->stalled_ && instance->pending_ >= maximumPendingPushesWhileStalled)) {
            // The exchange logs the first drop of a series; the next successful push rearms the
            // warning.
            if (!std::exchange(instance->dropLogged_, true)) {
                common::finderSyncLog().warning(fmt::format(
                    "Dropping pushes to message port \"{}\": its earlier pushes are still waiting.",
                    instance->messagePortName()));
            }
            return;
        }
        ++instance->pending_;
    }
    instance->queue_->async([this, weak = weak_from_this(), instance, data = std::move(data)] {
        // The strong reference is taken before the request and held past it, so mutex_ stays valid
        // for the bookkeeping below. If the server is already gone, the push is still sent but the
        // counters are left alone.
        const auto server = weak.lock();
        const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(data->data()), data->size());
        const auto result = instance->messagePort()->sendRequest(common::FinderSyncPorts::messageID, bytes,
                                                                 common::FinderSyncPorts::timeout,
                                                                 common::FinderSyncPorts::timeout, false);
        if (result.status != platform::MessagePortStatus::success) {
            common::finderSyncLog().error(fmt::format("Result error: {}", platform::statusCode(result.status)));
        }
        if (server) {
            std::lock_guard lock(mutex_);
            --instance->pending_;
            instance->stalled_ = result.status != platform::MessagePortStatus::success;
            if (!instance->stalled_) {
                instance->dropLogged_ = false;
            }
        }
    });
}

void CommServer::sendUpdatedRootDirectoryToExtensions(const std::string& path)
{
    if (const auto data = common::RootDirectory{path}.encoded()) {
        sendDataToExtensions(*data);
    }
}

void CommServer::sendUpdatedItemStatusToExtensions(const std::filesystem::path& url,
                                                   sync::KvItemSyncStatus itemSyncStatus)
{
    // lstat does not follow links, so a link to a folder counts as a file, as does an item that no
    // longer exists.
    struct stat status {};
    const bool isDirectory = ::lstat(url.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
    const common::URLSyncStatus record{common::fileURL(url, isDirectory), std::string(badgeIdentifier(itemSyncStatus))};
    if (const auto data = record.encoded()) {
        sendDataToExtensions(*data);
    }
}

std::vector<std::shared_ptr<FinderSyncInstance>> CommServer::registeredSyncExtensions() const
{
    std::lock_guard lock(mutex_);
    return registeredSyncExtensions_;
}

} // namespace korvana::app
