#pragma once

#include <KorvanaSync/core/SelectiveSyncHandlerInternal.h>
#include <KorvanaSync/core/SyncFacade.h>
#include <KorvanaSync/core/SyncFacadeDependencies.h>

#include <KorvanaCommon/Cancelable.h>
#include <KorvanaCommon/Result.h>
#include <KorvanaPlatform/WebSocketRequest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace korvana::platform {
class FreeSpace;
}

namespace korvana::sync {

class ChunkSizeManager;
class DownloadManager;
class ItemSyncStatusObserver;
class KvFileContentHashProviderScheduler;
class KvHashUpdaterScheduler;
class KvItemSyncStatusService;
class LocalChangesListenerImplementation;
class MaintenanceTasksContainer;
class PersistenceManager;
class PersistenceUpdateForwarder;
class ProcessActivity;
class QuietMemoryRelease;
class ReconnectionTask;
class RemoteActivityObserver;
class RemoteChangeListenerManager;
class SelectiveSyncHandler;
class SyncAPICommunicator;
class SyncErrorGatherer;
class SyncLocalItemAllowerDelegate;
class SyncResolver;
class SyncStatusDelegate;
class SyncTaskStatus;
class UploadManager;
class WebSocketManager;

/// The sync engine of one account: builds every engine part and wires them
/// to each other (the only place that does), and turns the host's calls into
/// calls on those parts.
///
/// Nothing runs until `setup()` and later `listenForRemoteChanges`. The host
/// calls every operation on the main thread; the facade's own state (the
/// subscription sets and the owed clean-up flag) is touched only there: the
/// end of set-up and the clean-up's completion arrive on the main queue, and
/// the selective-sync handler's callbacks move there. The facade holds no
/// lock. After `tearDown()` the engine is replaced, not restarted.
class SyncFacadeImplementation final : public SyncFacade,
                                       public SelectiveSyncHandlerListenToRemoteDelegate,
                                       public std::enable_shared_from_this<SyncFacadeImplementation> {
    struct PrivateTag {};

public:
    /// Builds a complete engine. The status delegate is held weakly; the
    /// communicator, the allower and the process activity are kept by the
    /// parts that use them. `processActivity` (may be null) is what the sync
    /// loop holds while it runs, so that the system does not suspend it.
    /// `freeSpace` (may be null: the file system's own answer) is where the
    /// engine reads the free space of the sync root's volume.
    /// Fails with `remoteChanges(invalidBaseURL)` for an unusable WebSocket
    /// base URL (before the database is touched), or with the database's
    /// error when the sync database cannot be opened or migrated.
    static common::Result<std::shared_ptr<SyncFacadeImplementation>, SyncResolverError> make(
        SyncFacadeDependencies syncFacadeDependencies, std::weak_ptr<SyncStatusDelegate> syncStatusDelegate,
        std::shared_ptr<SyncAPICommunicator> apiCommunicator,
        std::shared_ptr<SyncLocalItemAllowerDelegate> localItemAllowerDelegate, const std::string& accountID,
        std::shared_ptr<ProcessActivity> processActivity = nullptr,
        std::shared_ptr<platform::FreeSpace> freeSpace = nullptr);

    /// The change channel's request for a WebSocket base URL: scheme "wss",
    /// path "/2.1/subscribe" (the base URL's own path dropped; host, port,
    /// user and query kept), a 60 s time-out and the channel's header.
    static common::Result<platform::WebSocketRequest, RemoteChangesListenerError> webSocketURLRequest(
        const std::string& forApiBaseURL);

    explicit SyncFacadeImplementation(PrivateTag);
    ~SyncFacadeImplementation() override;
    SyncFacadeImplementation(const SyncFacadeImplementation&) = delete;
    SyncFacadeImplementation& operator=(const SyncFacadeImplementation&) = delete;

    // SyncFacade
    std::shared_ptr<LocalChangesListener> localChangesListener() const override;
    bool isDowloading() const override;
    bool isUploading() const override;
    SyncStatus syncStatus() const override;
    std::vector<SyncErrorContainer> allErrors() const override;
    std::shared_ptr<SyncSubscriptionUpdaterDelegate> syncSubscriptionUpdaterDelegate() const override;
    void setSyncSubscriptionUpdaterDelegate(std::weak_ptr<SyncSubscriptionUpdaterDelegate> delegate) override;
    std::shared_ptr<RemoteActivityObservable> remoteActivityObserver() const override;
    void setup() override;
    void tearDown() override;
    void listenForRemoteChanges(const std::vector<SubscribableItem>& directories) override;
    void enableSync(bool enabled) override;
    common::Result<void, SyncError> restartSync() override;
    void cancelSync() override;
    KvItemSyncStatus itemStatus(const URL& forURL) override;
    common::Result<std::optional<std::string>, SyncResolverError> remoteIdentifier(const URL& forLocalURL) override;
    void internetConnectionAvailabilityDidChange(bool available) override;
    void resetRemoteActivityStatus() override;
    void rescanLocalFolder() override;

    // SelectiveSyncHandlerListenToRemoteDelegate
    void refreshListenToRemote(const SubscribableItemSet& selectiveSyncDirectories) override;
    void persistSelectiveSyncDirectories(const SubscribableItemSet& selectiveSyncDirectories) override;

    // The parts, for the host's tests and tools. Main thread.
    const std::shared_ptr<SyncTaskStatus>& syncStatusTask() const noexcept { return syncStatusTask_; }
    const std::shared_ptr<QuietMemoryRelease>& quietMemoryRelease() const noexcept { return quietMemoryRelease_; }
    const std::shared_ptr<PersistenceManager>& persistenceManager() const noexcept { return persistenceManager_; }
    const std::shared_ptr<WebSocketManager>& webSocketManager() const noexcept { return webSocketManager_; }
    const std::shared_ptr<RemoteChangeListenerManager>& remoteChangeListenerManager() const noexcept
    {
        return remoteChangeListenerManager_;
    }
    const std::shared_ptr<SyncResolver>& syncResolver() const noexcept { return syncResolver_; }
    const std::shared_ptr<SelectiveSyncHandler>& selectiveSyncHandler() const noexcept
    {
        return selectiveSyncHandlerInternal_;
    }
    const std::shared_ptr<UploadManager>& uploadManager() const noexcept { return uploadManager_; }
    const std::shared_ptr<DownloadManager>& downloadManager() const noexcept { return downloadManager_; }
    const std::shared_ptr<LocalChangesListenerImplementation>& localChangesListenerImplementation() const noexcept
    {
        return localChangesListenerInternal_;
    }
    const std::shared_ptr<KvHashUpdaterScheduler>& hashUpdaterScheduler() const noexcept
    {
        return hashUpdaterScheduler_;
    }
    const std::shared_ptr<KvFileContentHashProviderScheduler>& fileContentHashProviderScheduler() const noexcept
    {
        return fileContentHashProviderScheduler_;
    }
    const std::shared_ptr<MaintenanceTasksContainer>& maintenanceTasks() const noexcept { return maintenanceTasks_; }
    const std::shared_ptr<ReconnectionTask>& reconnectionTask() const noexcept { return reconnectionTask_; }
    /// The set for which listening was last started, and the one parked until set-up ends.
    const SubscribableItemSet& lastReceivedDirectoriesToObserve() const noexcept
    {
        return lastReceivedDirectoriesToObserve_;
    }
    const std::optional<SubscribableItemSet>& directoriesToObserveAfterSetup() const noexcept
    {
        return directoriesToObserveAfterSetup_;
    }
    bool shouldRunSelectiveSyncCleanupAfterPause() const noexcept { return shouldRunSelectiveSyncCleanupAfterPause_; }

private:
    /// The start of a subscription set (main thread).
    void startSync(const SubscribableItemSet& forDirectories, bool requiresSelectiveSyncCleanup);
    /// After the clean-up (or at once when none runs), on the main queue.
    /// `channelClosedForCleanup`: the start closed the channel.
    void startSyncContinuation(bool success, std::vector<SubscribableItem> directories, bool channelClosedForCleanup);
    void disconnectChannel();
    void tellSubscriptionUpdater(const SubscribableItemSet& directories);

    // The parts (set once by `make`).
    std::shared_ptr<ReconnectionTask> reconnectionTask_;
    std::shared_ptr<RemoteActivityObserver> remoteActivityObserverInternal_;
    std::shared_ptr<PersistenceUpdateForwarder> persistenceUpdateForwarder_;
    std::shared_ptr<PersistenceManager> persistenceManager_;
    std::filesystem::path databasePath_;
    std::shared_ptr<SyncErrorGatherer> syncErrorGatherer_;
    std::shared_ptr<SyncTaskStatus> syncStatusTask_;
    std::shared_ptr<QuietMemoryRelease> quietMemoryRelease_;
    std::shared_ptr<KvHashUpdaterScheduler> hashUpdaterScheduler_;
    std::shared_ptr<KvFileContentHashProviderScheduler> fileContentHashProviderScheduler_;
    std::shared_ptr<SelectiveSyncHandler> selectiveSyncHandlerInternal_;
    std::shared_ptr<ChunkSizeManager> chunkSizeManager_;
    std::shared_ptr<UploadManager> uploadManager_;
    std::shared_ptr<DownloadManager> downloadManager_;
    std::shared_ptr<SyncResolver> syncResolver_;
    std::shared_ptr<RemoteChangeListenerManager> remoteChangeListenerManager_;
    std::shared_ptr<ItemSyncStatusObserver> itemSyncStatusObserver_;
    std::shared_ptr<KvItemSyncStatusService> itemSyncStatusService_;
    std::shared_ptr<WebSocketManager> webSocketManager_;
    std::shared_ptr<LocalChangesListenerImplementation> localChangesListenerInternal_;
    std::shared_ptr<MaintenanceTasksContainer> maintenanceTasks_;
    std::filesystem::path rootSyncDirectoryURL_;
    /// Keeps whatever the parts above only refer to weakly alive with the engine.
    std::vector<std::shared_ptr<void>> keptAlive_;

    // Main thread only.
    std::weak_ptr<SyncStatusDelegate> syncStatusDelegate_;
    std::weak_ptr<SyncSubscriptionUpdaterDelegate> syncSubscriptionUpdaterDelegate_;
    std::shared_ptr<common::Cancelable> chunkSizeFetchRequest_;
    SubscribableItemSet lastReceivedDirectoriesToObserve_;
    std::optional<SubscribableItemSet> directoriesToObserveAfterSetup_;
    bool shouldRunSelectiveSyncCleanupAfterPause_ = false;
    bool isTornDown_ = false;
    bool isRescanning_ = false;
    bool isRescanWanted_ = false;
};

} // namespace korvana::sync
