#pragma once

#include <KorvanaBusiness/SelectiveSyncItem.h>

#include <KorvanaSync/core/SyncErrorContainer.h>
#include <KorvanaSync/core/SyncResolverError.h>
#include <KorvanaSync/core/SyncStatus.h>
#include <KorvanaSync/status/ItemSyncStatusCases.h>

#include <KorvanaCommon/Result.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvana::sync {
class LocalChangesListener;
class RemoteActivityObservable;
} // namespace korvana::sync

namespace korvana::business {

/// All the application sees of the sync engine: the engine's state, the
/// user's selective-sync choice, and starting and switching syncing.
class BusinessSyncFacade {
public:
    virtual ~BusinessSyncFacade() = default;

    /// The engine's sink for file-system events, fed by the application.
    virtual std::shared_ptr<sync::LocalChangesListener> localChangesListener() const = 0;
    virtual bool isDowloading() const = 0;
    virtual bool isUploading() const = 0;
    virtual sync::SyncStatus syncStatus() const = 0;
    /// The persisted choice; the whole sync folder when none is stored or it
    /// cannot be read.
    virtual SelectiveSyncItems selectiveSyncItems() const = 0;
    /// Replaces the persisted choice. Takes effect at the next
    /// `listenForRemoteChanges()`.
    virtual void setSelectiveSyncItems(const SelectiveSyncItems& items) = 0;
    /// Whether the choice is exactly the whole sync folder.
    virtual bool shouldSyncAllFolders() const = 0;
    virtual std::vector<sync::SyncErrorContainer> allErrors() const = 0;
    virtual std::shared_ptr<sync::RemoteActivityObservable> remoteActivityObserver() const = 0;
    /// Starts syncing the chosen folders.
    virtual void listenForRemoteChanges() = 0;
    virtual void enableSync(bool enabled) = 0;
    virtual sync::KvItemSyncStatus itemStatus(const std::filesystem::path& forURL) = 0;
    virtual common::Result<std::optional<std::string>, sync::SyncResolverError> remoteIdentifier(
        const std::filesystem::path& forLocalURL) = 0;

protected:
    BusinessSyncFacade() = default;
    BusinessSyncFacade(const BusinessSyncFacade&) = default;
    BusinessSyncFacade& operator=(const BusinessSyncFacade&) = default;
};

/// The business layer's own view of the sync facade (the same operations).
class InternalBusinessSyncFacade : public BusinessSyncFacade {};

} // namespace korvana::business
