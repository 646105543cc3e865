#pragma once

#include <KorvanaAppCore/BadgeStatusRelay.h>
#include <KorvanaAppCore/InterfaceModels.h>
#include <KorvanaAppCore/LocalFSObserver.h>
#include <KorvanaAppCore/Observable.h>
#include <KorvanaAppCore/UserNotificationController.h>

#include <KorvanaBusiness/KvBusinessSyncFacade.h>
#include <KorvanaBusiness/SelectiveSyncItem.h>
#include <KorvanaSync/core/SyncStatus.h>
#include <KorvanaSync/core/SyncStatusDelegate.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvana::business {
class BusinessFacade;
}
namespace korvana::platform {
class BrowserLauncher;
}

namespace korvana::app {

class Alerts;
class CommServer;
class FinderSidebarCompatibility;
class KvFileSystemMetadataController;
class PathResolver;
class QuotaController;
class ReachabilityController;
class StringTable;
class UserController;

/// The status item's images, by the name of the application's image resource.
namespace statusBarImage {
inline constexpr std::string_view defaultImage = "StatusBarDefault";
inline constexpr std::string_view syncing = "StatusBarSyncing";
inline constexpr std::string_view paused = "StatusBarPaused";
inline constexpr std::string_view offline = "StatusBarOffline";
inline constexpr std::string_view errorActive = "StatusBarErrorActive";
inline constexpr std::string_view errorInactive = "StatusBarErrorInactive";
} // namespace statusBarImage

/// What the application delegate shows for the sync controller. Main thread.
class SyncControllerDelegate {
public:
    virtual ~SyncControllerDelegate();
    /// Sync could not be set up (no settings, no environment, no folder).
    virtual void presentPreferencesGoneAlert() = 0;
    /// The engine kept a system folder the user deleted.
    virtual void presentSystemFolderDeletedAlert() = 0;
    /// The sync folder itself was deleted or moved away; sync is stopped.
    virtual void presentRootFolderMovedAlert() = 0;

protected:
    SyncControllerDelegate() = default;
    SyncControllerDelegate(const SyncControllerDelegate&) = default;
    SyncControllerDelegate& operator=(const SyncControllerDelegate&) = default;
};

/// The application's one coordinator of two-way sync: sets the engine up
/// through the business facade, prepares the sync folder and its observer,
/// starts remote syncing at sign-in, and is the engine's status delegate: it
/// turns the overall status into the status item's image and text and into
/// coalesced notifications, pushes item badges to the file-manager
/// extensions, decides which local items sync ignores, answers the engine's
/// questions about the server's system folders, and turns sync events into
/// notifications, alerts and notices.
///
/// Threads: the observable fields and every operation not named below belong
/// to the main thread. `itemStatusChanged` runs on the engine's queue (the
/// badge server is safe for that); `shouldIgnoreItem`,
/// `isRegularRemoteDirectory` and `isRemotePathInUserArea` may run on any
/// queue; `syncEventOccurred` and `rootFolderMoved` may be called on any
/// thread and continue on the main queue.
class SyncController final : public sync::SyncStatusDelegate,
                             public LocalFSObserverDelegate,
                             public UserNotificationControllerDelegate,
                             public std::enable_shared_from_this<SyncController> {
    struct PrivateTag {};

public:
    /// The minimum free space on the sync folder's disk sync keeps, in bytes.
    static constexpr std::int64_t minimumFreeDiskSpace = 500000000;

    struct Dependencies {
        /// The process's business facade.
        std::shared_ptr<business::BusinessFacade> facade;
        /// Pushes to the file-manager extensions; none: nothing is pushed.
        std::shared_ptr<CommServer> commServer;
        std::shared_ptr<QuotaController> quotaController;
        std::shared_ptr<UserController> userController;
        std::shared_ptr<ReachabilityController> reachabilityController;
        /// The coalescing notification controller; the sync controller
        /// becomes its delegate and starts its dispatch timer.
        std::shared_ptr<UserNotificationController> notificationController;
        /// The sync folders' resolver of the process.
        std::shared_ptr<PathResolver> pathResolver;
        /// Where the disk-space alert is shown.
        std::shared_ptr<Alerts> alerts;
        /// Opens the upgrade page of the storage-full notification.
        std::shared_ptr<platform::BrowserLauncher> browser;
        /// The sidebar favourites; none: the desktop's bookmarks file over
        /// `pathResolver`.
        std::shared_ptr<FinderSidebarCompatibility> finderSidebar;
        /// Makes the engine; none: the sync library's engine, trusting the
        /// environment's extra certificate when the deployment names one.
        business::SyncEngineFactory syncFacadeType;
        /// The text table; none: the built-in one.
        std::shared_ptr<const StringTable> texts;
    };

    /// Starts observing sign-ins and becomes the notification controller's
    /// delegate; sets nothing up yet. Main thread.
    static std::shared_ptr<SyncController> make(Dependencies dependencies);

    SyncController(PrivateTag, Dependencies dependencies);
    ~SyncController() override;
    SyncController(const SyncController&) = delete;
    SyncController& operator=(const SyncController&) = delete;

    void setDelegate(std::weak_ptr<SyncControllerDelegate> delegate) { delegate_ = std::move(delegate); }

    // Observable fields the menu, the preferences and the connection doctor bind.

    /// Sync is set up and not paused.
    Observable<bool> isSyncEnabled{false};
    /// The status item's image, by name (`statusBarImage`).
    Observable<std::string> syncStatusImage{std::string(statusBarImage::defaultImage)};
    /// The engine's current download and upload progress.
    ObjCSyncQueueCount queueCount;
    /// The menu shows its transfer rows.
    Observable<bool> showSyncingUIElements{false};
    /// The menu's status text.
    Observable<std::string> syncStatusDescription;
    /// Notices of the connection doctor's sync log (which may empty it).
    Observable<std::vector<std::string>> debugMessages;

    /// Sets sync up: the engine through the business facade, the sync folder,
    /// the sidebar favourite, the extensions' sync folder, the account file,
    /// and a new observer of the folder in place of the old one. Main thread.
    void setUp();
    /// Pauses sync: `isSyncEnabled` false and the engine disabled.
    void stopSync();
    /// Pauses or resumes sync; without an engine sync stays off.
    void toggleSync();
    /// The engine's gathered errors with their texts; none without an engine.
    std::optional<std::vector<std::shared_ptr<ObjCSyncError>>> syncErrors() const;
    /// Hands the user's selective-sync choice to the engine, when there is one.
    void applySelectiveSyncItems(const business::SelectiveSyncItems& items);

    /// A status that arrived while offline or signed out, replayed at the
    /// next sign-in.
    const std::optional<sync::SyncStatus>& cachedSyncStatus() const noexcept { return cachedSyncStatus_; }
    /// The last status notifications were decided for.
    const std::optional<sync::SyncStatus>& lastSyncStatus() const noexcept { return lastSyncStatus_; }
    /// Statuses that look idle still show as syncing, and error and synced
    /// notifications are delivered.
    bool shouldReportSyncingStatus() const noexcept { return shouldReportSyncingStatus_; }
    /// The observer of the sync folder the last set-up made.
    const std::shared_ptr<LocalFSObserver>& localChangesListener() const noexcept { return localChangesListener_; }

    // sync::SyncStatusDelegate
    void itemStatusChanged(const URL& atURL, sync::KvItemSyncStatus itemSyncStatusCase) override;
    void syncStatusChanged(const sync::SyncStatus& syncStatus) override;
    bool shouldIgnoreItem(const URL& atURL) override;
    bool isRegularRemoteDirectory(const std::string& name, const std::string& parentName) override;
    bool isRemotePathInUserArea(const std::string& name, const std::string& path) override;
    void syncEventOccurred(const sync::SyncEvent& event) override;

    // LocalFSObserverDelegate
    void rootFolderMoved() override;

    // UserNotificationControllerDelegate
    /// The storage-full notification opens the upgrade page.
    void userDidClickNotification(const std::string& title) override;

private:
    void observeSignIn();
    void userSignedIn();
    /// The first error of preparing the folder, none when it is ready.
    std::optional<std::string> prepareSyncFolder(const std::filesystem::path& path);
    void refreshFinderSidebarFavorites();
    void updateSyncStatus(const sync::SyncStatus& syncStatus);
    void notifySyncStatus(const sync::SyncStatus& syncStatus, bool shouldReport);
    void handleSyncEvent(const sync::SyncEvent& event);
    std::shared_ptr<business::BusinessSyncFacade> businessSyncFacade() const;

    const Dependencies dependencies_;
    /// The item statuses' way to the badges.
    const BadgeStatusRelay badgeStatusRelay_;
    std::weak_ptr<SyncControllerDelegate> delegate_;
    std::unique_ptr<KvFileSystemMetadataController> fileSystemMetadataController_;
    std::shared_ptr<LocalFSObserver> localChangesListener_;
    ObservationToken observation_;
    std::optional<sync::SyncStatus> lastSyncStatus_;
    std::optional<sync::SyncStatus> cachedSyncStatus_;
    bool shouldReportSyncingStatus_ = true;

    /// The sync folder of the last set-up, read by the ignore rules on the
    /// engine's queues.
    mutable std::mutex syncFolderMutex_;
    std::optional<std::filesystem::path> syncFolder_;
};

} // namespace korvana::app
