#pragma once

#include <KorvanaSync/core/SyncError.h>
#include <KorvanaSync/core/SyncErrorContainer.h>
#include <KorvanaSync/core/SyncResolverError.h>
#include <KorvanaSync/core/SyncStatus.h>
#include <KorvanaSync/remote/SubscribableItem.h>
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
class SyncSubscriptionUpdaterDelegate;

/// The engine as the host sees it: one per account and sync set-up, created
/// with the host's dependencies, status delegate, remote operations and local
/// item veto, and replaced (not restarted) after `tearDown()`. The host calls
/// it on the main thread, in this order: create, set the subscription-updater
/// delegate, report network availability, `setup()`, later
/// `listenForRemoteChanges(directories:)`.
class SyncFacade {
public:
    using URL = std::filesystem::path;

    virtual ~SyncFacade() = default;

    /// The listener into which the host feeds file-system events.
    virtual std::shared_ptr<LocalChangesListener> localChangesListener() const = 0;
    virtual bool isDowloading() const = 0;
    virtual bool isUploading() const = 0;
    virtual SyncStatus syncStatus() const = 0;
    /// The current user-facing errors, in no particular order.
    virtual std::vector<SyncErrorContainer> allErrors() const = 0;
    /// Held weakly.
    virtual std::shared_ptr<SyncSubscriptionUpdaterDelegate> syncSubscriptionUpdaterDelegate() const = 0;
    virtual void setSyncSubscriptionUpdaterDelegate(std::weak_ptr<SyncSubscriptionUpdaterDelegate> delegate) = 0;
    virtual std::shared_ptr<RemoteActivityObservable> remoteActivityObserver() const = 0;

    virtual void setup() = 0;
    virtual void tearDown() = 0;
    virtual void listenForRemoteChanges(const std::vector<SubscribableItem>& directories) = 0;
    virtual void enableSync(bool enabled) = 0;
    /// `setupFailure` when no subscription has delivered server hashes yet.
    virtual common::Result<void, SyncError> restartSync() = 0;
    virtual void cancelSync() = 0;
    virtual KvItemSyncStatus itemStatus(const URL& forURL) = 0;
    virtual common::Result<std::optional<std::string>, SyncResolverError> remoteIdentifier(const URL& forLocalURL) = 0;
    virtual void internetConnectionAvailabilityDidChange(bool available) = 0;
    /// Events of the sync folder were lost: checks the whole folder against
    /// the database as at set-up (additions, changes, renames, replacements
    /// and deletions), then runs the loop. Any thread. A call while a check
    /// waits to start adds nothing; one while a check runs makes one more
    /// run after it.
    virtual void rescanLocalFolder() = 0;
    virtual void resetRemoteActivityStatus() = 0;

protected:
    SyncFacade() = default;
    SyncFacade(const SyncFacade&) = default;
    SyncFacade& operator=(const SyncFacade&) = default;
};

} // namespace korvana::sync
