#pragma once

#include <KorvanaSync/core/SyncEvent.h>
#include <KorvanaSync/core/SyncStatus.h>
#include <KorvanaSync/status/ItemSyncStatusCases.h>

#include <filesystem>
#include <string>

namespace korvana::sync {

/// The host's status interface, which the application implements. The engine
/// holds it weakly: a host that lets it go is no longer asked anything.
class SyncStatusDelegate {
public:
    using URL = std::filesystem::path;

    virtual ~SyncStatusDelegate() = default;

    /// The badge status of the item at a URL changed. Called on the
    /// persistence update forwarder's queue whenever a stored local item changed.
    virtual void itemStatusChanged(const URL& atURL, KvItemSyncStatus itemSyncStatusCase) = 0;
    /// The overall status changed; called on the main thread.
    virtual void syncStatusChanged(const SyncStatus& syncStatus) = 0;
    /// Whether the host's own rules make sync ignore the local item at a URL.
    virtual bool shouldIgnoreItem(const URL& atURL) = 0;
    /// Whether a server directory, given by name and the path of its parent,
    /// is an ordinary directory: false for the server's own system directories.
    virtual bool isRegularRemoteDirectory(const std::string& name, const std::string& parentName) = 0;
    /// Whether a server item, given by name and path, lies in the user's own
    /// area. A server directory that is not writable is left out of sync when
    /// the answer is false.
    virtual bool isRemotePathInUserArea(const std::string& name, const std::string& path) = 0;
    /// An event to tell the user about; called on the caller's thread.
    virtual void syncEventOccurred(const SyncEvent& event) = 0;

protected:
    SyncStatusDelegate() = default;
    SyncStatusDelegate(const SyncStatusDelegate&) = default;
    SyncStatusDelegate& operator=(const SyncStatusDelegate&) = default;
};

} // namespace korvana::sync
