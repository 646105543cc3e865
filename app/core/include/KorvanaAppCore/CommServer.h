#pragma once

#include <KorvanaAppCore/PathResolver.h>

#include <KorvanaCommon/Server.h>

#include <KorvanaPlatform/DispatchQueue.h>

#include <KorvanaSync/status/ItemSyncStatusCases.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace korvana::app {

/// One registered extension process: the name of its port as it sent it, and
/// the remote port opened on that name. Two registrations of one name are two
/// instances.
class FinderSyncInstance {
public:
    FinderSyncInstance(std::string messagePortName, std::shared_ptr<platform::RemoteMessagePort> messagePort);

    const std::string& messagePortName() const { return messagePortName_; }
    const std::shared_ptr<platform::RemoteMessagePort>& messagePort() const { return messagePort_; }

private:
    friend class CommServer;

    const std::string messagePortName_;
    const std::shared_ptr<platform::RemoteMessagePort> messagePort_;
    /// Sends to this extension, in order, without holding up the others.
    const std::shared_ptr<platform::DispatchQueue> queue_;
    // Guarded by the server's lock:
    /// Pushes queued for it and not yet sent.
    std::size_t pending_ = 0;
    /// Its last send failed (it does not read, or it hangs).
    bool stalled_ = false;
    /// A dropped push was logged during the current stall.
    bool dropLogged_ = false;
};

/// Registers the badge extensions on the registration port and pushes badge
/// and sync-folder changes to every registered one.
///
/// A registration is the extension's port name; the reply is the sync
/// folder's path. Pushes return at once: each extension gets them in order
/// on a queue of its own, so an extension that does not read (stopped, hung)
/// delays only its own pushes; a failed send is logged and the others are
/// served all the same. An extension whose port is found invalid at the
/// start of a push is dropped.
///
/// The set of registered extensions is shared by the main thread
/// (registrations) and the pushing threads, behind one lock.
class CommServer final : public common::Server {
public:
    /// While the last send to an extension failed, pushes to it beyond this
    /// many waiting are dropped (each would wait up to a second).
    static constexpr std::size_t maximumPendingPushesWhileStalled = 16;
    /// Pushes waiting for one extension beyond which further pushes to it
    /// are dropped in any case.
    static constexpr std::size_t maximumPendingPushes = 65536;

    explicit CommServer(SyncFolderPathProvider syncFolderPath);

    std::shared_ptr<platform::LocalMessagePort> createMessagePortWithName(const std::string& name) override;
    /// A registration.
    std::optional<platform::MessagePortData> handleMessageWithID(std::int32_t messageID,
                                                                 const platform::MessagePortData& data) override;

    /// Sends the data to every registered extension (without a reply).
    void sendDataToExtensions(const std::string& data);
    /// Pushes {"path": path}.
    void sendUpdatedRootDirectoryToExtensions(const std::string& path);
    /// Pushes {"url": the item's file URL, "itemStatusDescription": its badge}.
    void sendUpdatedItemStatusToExtensions(const std::filesystem::path& url, sync::KvItemSyncStatus itemSyncStatus);

    /// The registered extensions, in the order they registered.
    std::vector<std::shared_ptr<FinderSyncInstance>> registeredSyncExtensions() const;

private:
    void send(const std::shared_ptr<FinderSyncInstance>& instance, std::shared_ptr<const std::string> data);

    const SyncFolderPathProvider syncFolderPath_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<FinderSyncInstance>> registeredSyncExtensions_;
};

} // namespace korvana::app
