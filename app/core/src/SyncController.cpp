/*
 * Ties the sync engine to the rest of the app: menu state, notifications, alerts, Finder sidebar
 * and the observer of the sync folder. setUp reads the settings, sets up the engine through the
 * business facade, prepares the folder and starts the observer. Engine statuses enter through
 * syncStatusChanged, which either passes them to updateSyncStatus and then notifySyncStatus, or
 * keeps the latest in cachedSyncStatus_ until userSignedIn replays it. shouldReportSyncingStatus_
 * links these calls, so their order matters. Engine events and a moved root folder are handed to
 * the main queue, while shouldIgnoreItem reads the folder path under a mutex.
 */
#include <KorvanaAppCore/SyncController.h>

#include <KorvanaAppCore/Alerts.h>
#include <KorvanaAppCore/Api.h>
#include <KorvanaAppCore/AppAlerts.h>
#include <KorvanaAppCore/AppLog.h>
#include <KorvanaAppCore/CommServer.h>
#include <KorvanaAppCore/ErrorTexts.h>
#include <KorvanaAppCore/FinderSidebarController.h>
#include <KorvanaAppCore/KvFileSystemMetadataController.h>
#include <KorvanaAppCore/PathResolver.h>
#include <KorvanaAppCore/SharedTypes.h>
#include <KorvanaAppCore/ReachabilityController.h>
#include <KorvanaAppCore/SyncFolderPaths.h>
#include <KorvanaAppCore/UserController.h>

#include <KorvanaAppTexts/LocalizationController.h>
#include <KorvanaAppTexts/TextFormat.h>

#include <KorvanaBusiness/KorvanaFacade.h>
#include <KorvanaBusiness/UserManager.h>
#include <KorvanaPlatform/BrowserLauncher.h>
#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/Progress.h>
#include <KorvanaSettings/SettingsManagerProtocol.h>
#include <KorvanaSync/core/FileManagerExtensions.h>
#include <KorvanaSync/core/PathBelowRoot.h>

#include <fmt/format.h>

#include <array>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvana::app {

namespace {

platform::LogChannel& syncControllerLog()
{
    return AppLog::channel(AppLogChannel::syncStatus);
}

// Without a string table the texts come from a default-constructed LocalizationController, so
// callers need no null check of their own.
LocalizationController syncControllerTexts(const std::shared_ptr<const StringTable>& table)
{
    return table ? LocalizationController(table) : LocalizationController();
}

/// The configuration as the set-up's log lines print it.
std::string describeSyncConfiguration(const business::SyncFacadeConfiguration& configuration)
{
    return fmt::format("SyncFacadeConfiguration(websocketBaseURL: {}, rootDirectoryLocalURL: {}, conflictSuffix: {}, "
                       "chunkSizeURL: {}, minimumFreeDiskSpace: {})",
                       configuration.websocketBaseURL(), configuration.rootDirectoryLocalURL().string(),
                       configuration.conflictSuffix(), configuration.chunkSizeURL(),
                       configuration.minimumFreeDiskSpace());
}

// An error status prints the kind of its error, as "error(...)", because the status kind alone
// would not tell one failure from another in the log.
std::string describeSyncStatus(const sync::SyncStatus& status)
{
    if (const auto& error = status.syncError()) {
        return fmt::format("error({})", sync::toString(error->kind()));
    }
    return std::string(sync::toString(status.kind()));
}

/// A transfer of this direction runs: it has units and they are not all done.
bool isTransferRunning(const sync::ProgressPointer& progress)
{
    // A negative total counts as running, since it is not 0 and the completed check applies to
    // positive totals only. So 3 of 10 runs, 10 of 10 does not, 0 of 0 does not, and a total of -1
    // does.
    return progress && progress->totalUnitCount != 0 &&
           !(progress->totalUnitCount > 0 && progress->completedUnitCount >= progress->totalUnitCount);
}

bool hasCompletedNothing(const sync::ProgressPointer& progress)
{
    // A direction without a progress object has completed nothing, so a sync that only uploads is
    // judged by its upload alone.
    return !progress || progress->completedUnitCount == 0;
}

/// The menu's progress object for the engine's counts of one direction.
std::shared_ptr<platform::Progress> menuProgressOf(const sync::ProgressPointer& progress)
{
    // The result is never null: missing counts give an object with a total of 0, so whoever reads
    // queueCount can use the pointer directly.
    auto made = std::make_shared<platform::Progress>(progress ? progress->totalUnitCount : 0);
    if (progress) {
        made->update(progress->completedUnitCount, progress->totalUnitCount);
    }
    return made;
}

/// The sync library's engine; it also trusts the environment's extra
/// certificate (a test or local service's own authority) when there is one.
business::SyncEngineFactory environmentSyncEngineFactory()
{
    return [](sync::SyncFacadeDependencies dependencies, std::weak_ptr<sync::SyncStatusDelegate> statusDelegate,
              std::shared_ptr<sync::SyncAPICommunicator> communicator,
              std::shared_ptr<sync::SyncLocalItemAllowerDelegate> allower, const std::string& accountID) {
        // The environment is read when an engine is made, not when the factory is, and the change
        // goes into the by-value copy of the dependencies, so the caller's own are untouched.
        if (const auto certificate = environment(Api::orvex).trustedCertificatesFile) {
            dependencies.trustedCertificatesFile = *certificate;
        }
        return business::defaultSyncEngineFactory()(std::move(dependencies), std::move(statusDelegate),
                                                    std::move(communicator), std::move(allower), accountID);
    };
}

/// The name sync judges an item by: its last path component (a directory's
/// URL may end in "/").
std::string syncItemNameOf(const std::filesystem::path& url)
{
    // "/Sync/Docs/" has an empty last component, so the parent path "/Sync/Docs" supplies "Docs";
    // "/Sync/a.txt" gives "a.txt" directly. The bare root "/" gives an empty name.
    return url.has_filename() ? url.filename().string() : url.parent_path().filename().string();
}

/// Rules 1 to 6: names sync never takes, whatever the item is.
bool isNameSyncNeverTakes(const std::string& name)
{
    // These are compared with the whole name and with case, so "a.download" does not match
    // ".download" here.
    static constexpr std::array<std::string_view, 5> ignoredNames{".download", ".DS_Store", ".TemporaryItems",
                                                                  "Icon\r", ".kvmd.db"};
    // Back slash, question mark, asterisk, left single quotation mark (U+2018),
    // less-than, greater-than and vertical line.
    static constexpr std::array<std::string_view, 7> ignoreCharacterSet{"\\", "?", "*", "\xE2\x80\x98", "<", ">", "|"};
    // An empty name cannot be judged by the rules below, so such an item is ignored outright.
    if (name.empty()) {
        return true;
    }
    for (const auto ignored : ignoredNames) {
        if (name == ignored) {
            return true;
        }
    }
    // The first two are prefixes, so "~$Report.docx" is ignored; the last two must be the entire
    // name in lower case.
    if (name.starts_with("~$") || name.starts_with(".~") || name == "desktop.ini" || name == "thumbs.db") {
        return true;
    }
    // Only the last extension counts: "a.tmp" is ignored, "a.tmp.txt" is not. A file named just
    // ".tmp" has no extension for std::filesystem, so this rule does not catch it; the leading-dot
    // rule in shouldIgnoreItem does.
    const auto extension = std::filesystem::path(name).extension().string();
    if (extension == ".crdownload" || extension == ".tmp") {
        return true;
    }
    // The entries are strings rather than single chars because U+2018 takes three bytes in UTF-8.
    // Searching for the whole sequence keeps other characters that share some of those bytes from
    // matching.
    for (const auto character : ignoreCharacterSet) {
        if (name.find(character) != std::string::npos) {
            return true;
        }
    }
    return false;
}

} // namespace

SyncControllerDelegate::~SyncControllerDelegate() = default;

// Creation goes through here because the notification delegate and the sign-in observation both
// need a weak pointer to the controller, and none can be had inside the constructor, before a
// shared_ptr owns the object.
std::shared_ptr<SyncController> SyncController::make(Dependencies dependencies)
{
    auto controller = std::make_shared<SyncController>(PrivateTag{}, std::move(dependencies));
    // The notification controller is optional. The delegate is set before the dispatch timer is
    // scheduled, so notifications sent by the timer already have someone to report clicks to.
    if (const auto& notifications = controller->dependencies_.notificationController) {
        notifications->setDelegate(std::weak_ptr<UserNotificationControllerDelegate>(controller));
        notifications->scheduleDispatchTimer();
    }
    controller->observeSignIn();
    return controller;
}

// The defaults are filled into the parameter before dependencies_ is initialised from it.
// badgeStatusRelay_ and fileSystemMetadataController_ are built from dependencies_, so it must
// stay declared ahead of both in the class: members are initialised in declaration order, not in
// the order written here.
SyncController::SyncController(PrivateTag, Dependencies dependencies)
    : dependencies_([&] {
        // A caller, such as a test, can supply its own engine factory or sidebar; only empty ones
        // are replaced.
        if (!dependencies.syncFacadeType) {
            dependencies.syncFacadeType = environmentSyncEngineFactory();
        }
        if (!dependencies.finderSidebar) {
            dependencies.finderSidebar = std::make_shared<FinderSidebarController>(dependencies.pathResolver);
        }
        // The explicit move is needed: the parameter is captured by reference and is not a local
        // of the lambda, so a plain return would copy it.
        return std::move(dependencies);
    }())
    , badgeStatusRelay_(dependencies_.commServer)
    , fileSystemMetadataController_(std::make_unique<KvFileSystemMetadataController>(dependencies_.userController))
{
    // The menu reads as disconnected until the first status gets through.
    syncStatusDescription.set(syncControllerTexts(dependencies_.texts).mbMenuItemSyncStatusDisconnected());
}

SyncController::~SyncController()
{
    // The observer is stopped explicitly, so observation ends here even if something else still
    // holds a pointer to it.
    if (localChangesListener_) {
        localChangesListener_->stopObserving();
    }
}

// --- Set-up ------------------------------------------------------------------------------

void SyncController::setUp()
{
    // The controller must already be owned by a shared_ptr, as shared_from_this is used below.
    // Calling this again is allowed for: the sync folder is replaced and the former observer
    // stopped. Missing settings, service addresses or folder path end the set-up with the
    // delegate's alert, before the engine is touched.
    const auto texts = syncControllerTexts(dependencies_.texts);
    const auto settings = dependencies_.facade->settings();
    const auto delegate = delegate_.lock();
    const auto preferencesGone = [&] {
        if (delegate) {
            delegate->presentPreferencesGoneAlert();
        }
    };
    if (!settings || !settings->isAlreadyLaunched()) {
        preferencesGone();
        return;
    }
    const auto apiBaseURL = currentAPIBaseURL();
    const auto chunkSizeURL = currentChunkSizeURL();
    if (!apiBaseURL || !chunkSizeURL) {
        preferencesGone();
        return;
    }
    const auto syncFolderPath = SyncFolderPaths(settings).syncFolderPath();
    if (!syncFolderPath) {
        preferencesGone();
        return;
    }
    const std::filesystem::path syncFolder(*syncFolderPath);
    {
        // The path is stored before the engine is set up, so a shouldIgnoreItem call during set-up
        // already finds it. The inner scope releases the mutex before setupSync, so such a call
        // does not wait for the whole set-up.
        std::lock_guard lock(syncFolderMutex_);
        syncFolder_ = syncFolder;
    }

    const business::SyncFacadeConfiguration configuration(
        *apiBaseURL, syncFolder, std::weak_ptr<sync::SyncStatusDelegate>(shared_from_this()),
        texts.ssFileSuffixConflict(), *chunkSizeURL, minimumFreeDiskSpace);
    // A failure here is logged and switches isSyncEnabled off but does not return; the steps below
    // go on as long as the business facade has a sync facade to offer.
    if (const auto setUp = dependencies_.facade->setupSync(dependencies_.syncFacadeType, configuration); !setUp) {
        isSyncEnabled.set(false);
        syncControllerLog().error("Could not setup sync framework with configuration: {}. Error: {}",
                        describeSyncConfiguration(configuration), setUp.error().description());
    } else {
        isSyncEnabled.set(true);
        syncControllerLog().debug("Setup sync framework completed with configuration: {}", describeSyncConfiguration(configuration));
    }

    syncControllerLog().debug("Setting up local changes listener with root path: \"{}\".", *syncFolderPath);
    const auto syncFacade = businessSyncFacade();
    if (!syncFacade) {
        syncControllerLog().error("Error: The sync facade is nil.");
        isSyncEnabled.set(false);
        return;
    }
    // A value here is the error text; nullopt means success. The folder has to exist before an
    // observer can be put on it.
    if (const auto failure = prepareSyncFolder(syncFolder)) {
        syncControllerLog().error("Failed creating the root folder. Error: {}", *failure);
        preferencesGone();
        return;
    }

    // Left running, the former observer would go on reporting changes beside the new one. The
    // member is emptied first, so it never points to a stopped observer.
    if (localChangesListener_) {
        std::exchange(localChangesListener_, nullptr)->stopObserving();
    }
    // Weak, because the controller owns the listener: a strong pointer back would make a cycle and
    // the destructor would never run.
    const auto self = std::weak_ptr<LocalFSObserverDelegate>(shared_from_this());
    // When the facade is the Kv type and has an engine facade inside, the observer is wired to
    // that one. Otherwise it gets only the general local changes listener, with the two optional
    // arguments left empty.
    if (const auto kvFacade = std::dynamic_pointer_cast<business::KvBusinessSyncFacade>(syncFacade);
        kvFacade && kvFacade->syncFacade()) {
        localChangesListener_ = LocalFSObserver::observeSyncFolder(*syncFolderPath, kvFacade->syncFacade(), self);
    } else {
        localChangesListener_ =
            LocalFSObserver::create(*syncFolderPath, syncFacade->localChangesListener(), {}, {}, self);
    }
}

// Returns the error text, or nullopt when the folder is ready. The steps after the creation block
// also run for a folder that was there before, so each set-up renews the sidebar, the extensions'
// root path and the account info file.
std::optional<std::string> SyncController::prepareSyncFolder(const std::filesystem::path& path)
{
    std::error_code error;
    // symlink_status does not follow a link, so a link at this path counts as existing even if its
    // target is gone, and nothing is created over it.
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, error))) {
        std::filesystem::create_directories(path, error);
        if (error) {
            return error.message() + " (" + path.string() + ")";
        }
        // Only a folder created just now is made exclusive to its owner; the permissions of an
        // existing one are not changed here.
        if (const auto exclusive = sync::file_manager::makeItemOwnerExclusive(path, path.parent_path()); !exclusive) {
            return exclusive.error().description();
        }
    }
    refreshFinderSidebarFavorites();
    if (dependencies_.commServer) {
        dependencies_.commServer->sendUpdatedRootDirectoryToExtensions(path.string());
    }
    fileSystemMetadataController_->createAccountInfoFile(path);
    return std::nullopt;
}

void SyncController::refreshFinderSidebarFavorites()
{
    const auto& sidebar = dependencies_.finderSidebar;
    // Removing first keeps favourites of earlier folders from piling up beside the new ones.
    // Without a path resolver the sidebar is left with no account favourites.
    sidebar->removeAccountFavorites();
    if (!dependencies_.pathResolver) {
        return;
    }
    for (const auto& folder : dependencies_.pathResolver->sidebarPaths()) {
        sidebar->addFavorite(FinderSidebarFavorite{folder, folder.filename().string()});
    }
}

// --- Sign-in, pausing, errors ----------------------------------------------------------------

void SyncController::observeSignIn()
{
    // The callback holds the controller weakly because the controller itself keeps the
    // observation; a strong capture would keep it alive for good. The new value is ignored, as
    // userSignedIn checks the user itself.
    observation_ = dependencies_.userController->isLoggedIn.observe(
        [weakSelf = weak_from_this()](bool /*isLoggedIn*/) {
            if (const auto self = weakSelf.lock()) {
                self->userSignedIn();
            }
        });
}

void SyncController::userSignedIn()
{
    const auto settings = dependencies_.facade->settings();
    // isLoggedIn also changes on sign-out, so this check, not the callback, decides whether there
    // is a user to work for. When it fails, the cached status stays where it is.
    if (!dependencies_.userController->user.get() || !settings || !settings->isAlreadyLaunched()) {
        return;
    }
    if (const auto syncFacade = businessSyncFacade()) {
        syncFacade->listenForRemoteChanges();
    }
    // Taken out before the replay: a replay that cannot be shown yet (still
    // offline) caches the status again and keeps it for the next sign-in.
    if (auto cached = std::exchange(cachedSyncStatus_, std::nullopt)) {
        // Goes through the full gate again instead of straight to updateSyncStatus, so being
        // offline or still onboarding holds it back once more. The local copy stays valid while
        // the call writes cachedSyncStatus_.
        syncStatusChanged(*cached);
    }
}

std::shared_ptr<business::BusinessSyncFacade> SyncController::businessSyncFacade() const
{
    // Asked for on each use instead of being kept in a member. It can be null, so callers must
    // check it.
    return dependencies_.facade->syncFacade();
}

void SyncController::stopSync()
{
    // The flag goes off even when there is no sync facade, so the menu does not show sync as
    // enabled with nothing behind it.
    isSyncEnabled.set(false);
    if (const auto syncFacade = businessSyncFacade()) {
        syncFacade->enableSync(false);
    }
}

void SyncController::toggleSync()
{
    const auto syncFacade = businessSyncFacade();
    if (!syncFacade) {
        isSyncEnabled.set(false);
        return;
    }
    // The new state is the opposite of the published flag; the engine is not asked for its own.
    // With the flag false, the call sets true and enables the engine. With no facade the flag is
    // forced to false above instead of being toggled.
    const bool enabled = !isSyncEnabled.get();
    isSyncEnabled.set(enabled);
    syncFacade->enableSync(enabled);
}

std::optional<std::vector<std::shared_ptr<ObjCSyncError>>> SyncController::syncErrors() const
{
    const auto syncFacade = businessSyncFacade();
    if (!syncFacade) {
        // nullopt means there is no sync facade to ask, while an empty vector means it reported no
        // errors.
        return std::nullopt;
    }
    const auto texts = syncControllerTexts(dependencies_.texts);
    std::vector<std::shared_ptr<ObjCSyncError>> errors;
    for (const auto& info : syncFacade->allErrors()) {
        errors.push_back(std::make_shared<ObjCSyncError>(info.date(), info.rootRelativePath(), info.syncError(),
                                                         errorTexts(info.syncError(), texts).errorDescription));
    }
    return errors;
}

void SyncController::applySelectiveSyncItems(const business::SelectiveSyncItems& items)
{
    // Without a sync facade the selection is dropped; it is not stored here for a later one.
    if (const auto syncFacade = businessSyncFacade()) {
        syncFacade->setSelectiveSyncItems(items);
    }
}

void SyncController::userDidClickNotification(const std::string& title)
{
    const auto texts = syncControllerTexts(dependencies_.texts);
    // The click is recognised by the notification's text alone, which must equal the title
    // notifySyncStatus uses for insufficient remote storage. Both come from the same string table,
    // so a change to one use has to be made to the other.
    if (title != texts.unSyncUpsellTitle()) {
        return;
    }
    const auto url = texts.unSyncUpsellURL();
    if (!isOpenableWebAddress(url) || !dependencies_.browser) {
        return;
    }
    if (const auto opened = dependencies_.browser->open(url); !opened) {
        syncControllerLog().error("The upgrade page could not be opened: {}", opened.error());
    }
}

// --- Statuses ------------------------------------------------------------------------------

void SyncController::syncStatusChanged(const sync::SyncStatus& syncStatus)
{
    const auto& reachability = dependencies_.reachabilityController;
    // An offline status passes this gate even without a connection, since it is the one that
    // describes that state. Without a reachability controller the app counts as connected.
    if (reachability && !reachability->isConnected.get() && syncStatus.kind() != sync::SyncStatus::Kind::offline) {
        syncControllerLog().info("Received {} while offline. Caching status", describeSyncStatus(syncStatus));
        // One status is kept, not a queue: a later one replaces it, so the replay shows the latest
        // state only.
        cachedSyncStatus_ = syncStatus;
        return;
    }
    const auto& user = *dependencies_.userController;
    if (user.isAvailable.get() && user.isLoggedIn.get() && !user.isOnboarding.get()) {
        updateSyncStatus(syncStatus);
        // Must follow updateSyncStatus, which may just have raised the flag: a syncing status
        // raises it, and the synced status after it is then reported.
        notifySyncStatus(syncStatus, shouldReportSyncingStatus_);
        // Lowered only after the interrupting status has had its own notification. Later error and
        // synced statuses stay quiet, apart from the storage upsell, until comparing or syncing
        // raises the flag again.
        if (syncStatus.isInterruptingSync()) {
            shouldReportSyncingStatus_ = false;
        }
        return;
    }
    syncControllerLog().info("Received {} while user is logged out. Caching status", describeSyncStatus(syncStatus));
    cachedSyncStatus_ = syncStatus;
}

void SyncController::updateSyncStatus(const sync::SyncStatus& syncStatus)
{
    using Kind = sync::SyncStatus::Kind;
    const auto texts = syncControllerTexts(dependencies_.texts);
    const auto show = [&](std::string description, std::string_view image) {
        syncStatusDescription.set(std::move(description));
        syncStatusImage.set(std::string(image));
    };
    switch (syncStatus.kind()) {
    case Kind::comparing:
        // A comparison without API requests changes nothing in the menu unless syncing is already
        // being reported, so a check that finds no work passes unseen.
        if (syncStatus.hasActiveAPIRequests() || shouldReportSyncingStatus_) {
            show(texts.mbMenuItemSyncStatusSyncingGeneral(), statusBarImage::syncing);
            shouldReportSyncingStatus_ = true;
        }
        break;
    case Kind::syncing:
        showSyncingUIElements.set(true);
        // When neither direction runs and there is no local activity, the previous description
        // stays, while the image and the counts are still updated.
        if (isTransferRunning(syncStatus.downloadProgress()) || isTransferRunning(syncStatus.uploadProgress()) ||
            syncStatus.hasLocalActivity()) {
            syncStatusDescription.set(texts.mbMenuItemSyncStatusSyncingGeneral());
        }
        syncStatusImage.set(std::string(statusBarImage::syncing));
        queueCount.download.set(menuProgressOf(syncStatus.downloadProgress()));
        queueCount.upload.set(menuProgressOf(syncStatus.uploadProgress()));
        shouldReportSyncingStatus_ = true;
        break;
    // The image and showSyncingUIElements keep what the previous status set. The statuses below do
    // not reset queueCount either; they only hide the syncing elements.
    case Kind::finishing:
        syncStatusDescription.set(texts.mbMenuItemSyncStatusFinishing());
        queueCount.download.set(menuProgressOf(syncStatus.downloadProgress()));
        queueCount.upload.set(menuProgressOf(syncStatus.uploadProgress()));
        syncControllerLog().debug("Sync status: finishing");
        break;
    case Kind::error: {
        // Relies on an error status carrying its error; the pointer-like value is read without a
        // check.
        const auto& error = *syncStatus.syncError();
        showSyncingUIElements.set(false);
        show(texts.mbMenuItemSyncStatusError(),
             error.shouldInterruptSync() ? statusBarImage::errorInactive : statusBarImage::errorActive);
        syncControllerLog().error("{}", describeSyncStatus(syncStatus));
        break;
    }
    case Kind::paused:
        showSyncingUIElements.set(false);
        show(texts.mbMenuItemSyncStatusPaused(), statusBarImage::paused);
        break;
    case Kind::synced:
        showSyncingUIElements.set(false);
        show(texts.mbMenuItemSyncStatusUpToDate(), statusBarImage::defaultImage);
        break;
    case Kind::offline:
        showSyncingUIElements.set(false);
        show(texts.mbMenuItemSyncStatusDisconnected(), statusBarImage::offline);
        break;
    case Kind::preparing:
        showSyncingUIElements.set(false);
        show(texts.mbMenuItemSyncStatusPreparing(), statusBarImage::syncing);
        break;
    }
}

void SyncController::notifySyncStatus(const sync::SyncStatus& syncStatus, bool shouldReport)
{
    using Kind = sync::SyncStatus::Kind;
    // Equal statuses in a row notify once. This also covers a cached status that is replayed after
    // the same one was already handled.
    if (lastSyncStatus_ && *lastSyncStatus_ == syncStatus) {
        return;
    }
    // Progress updates within one sync stop here, and lastSyncStatus_ keeps the first of them. For
    // syncing at 0 of 10, syncing at 4 of 10, then synced, only the first and the last go on to
    // the switch.
    if (lastSyncStatus_ && lastSyncStatus_->kind() == Kind::syncing && syncStatus.kind() == Kind::syncing) {
        return;
    }
    // Recorded before the check for a notification controller, so the comparison with the previous
    // status does not depend on having one.
    lastSyncStatus_ = syncStatus;
    const auto& notifications = dependencies_.notificationController;
    if (!notifications) {
        return;
    }
    const auto texts = syncControllerTexts(dependencies_.texts);
    switch (syncStatus.kind()) {
    case Kind::syncing:
        // The preparing notice belongs to the start of a sync. A first status of 0 of 5 downloads
        // with no uploads shows it; one that arrives at 3 of 5 does not.
        if (hasCompletedNothing(syncStatus.downloadProgress()) && hasCompletedNothing(syncStatus.uploadProgress())) {
            notifications->deliverCoalescedNotification(texts.unSyncPreparingTitle(),
                                                        texts.unSyncPreparingInformative(),
                                                        NotificationIdentifier::syncing);
        }
        break;
    case Kind::error: {
        const auto& error = *syncStatus.syncError();
        // Running out of remote storage is reported regardless of shouldReport. Its title is what
        // userDidClickNotification looks for to open the upgrade page.
        if (error.kind() == sync::SyncError::Kind::insufficientRemoteStorage) {
            notifications->deliverCoalescedNotification(texts.unSyncUpsellTitle(), texts.unSyncUpsellInformative(),
                                                        NotificationIdentifier::criticalError);
        } else if (shouldReport) {
            notifications->deliverCoalescedNotification(texts.unSyncErrorTitle(),
                                                        errorTexts(error, texts).errorDescription.value_or(""),
                                                        NotificationIdentifier::error);
        }
        break;
    }
    case Kind::synced:
        if (shouldReport) {
            notifications->deliverCoalescedNotification(texts.unSyncSyncedTitle(), texts.unSyncSyncedInformative(),
                                                        NotificationIdentifier::synced);
        }
        break;
    default:
        break;
    }
}

void SyncController::itemStatusChanged(const URL& atURL, sync::KvItemSyncStatus itemSyncStatusCase)
{
    badgeStatusRelay_.itemStatusChanged(atURL, itemSyncStatusCase);
}

// --- The engine's questions ----------------------------------------------------------------

bool SyncController::shouldIgnoreItem(const URL& atURL)
{
    // True keeps the item out of sync. The name rules come first because they need neither the
    // mutex nor the disk.
    if (isNameSyncNeverTakes(syncItemNameOf(atURL))) {
        return true;
    }
    std::optional<std::filesystem::path> root;
    {
        std::lock_guard lock(syncFolderMutex_);
        // The path is copied, so the file system calls below run without holding the mutex that
        // setUp needs.
        root = syncFolder_;
    }
    // The item itself, reached from the sync folder without following a link
    // on the way: a link, a hidden item (a leading dot) or one this user
    // cannot both read and write is not synced. An item that cannot be
    // looked at is left to the engine.
    if (!root) {
        return false;
    }
    // A trailing slash is cut off, so "/Sync/Docs/" is opened as "/Sync/Docs" and the item has a
    // name to check.
    const auto item = sync::PathBelowRoot::open(*root, atURL.has_filename() ? atURL : atURL.parent_path());
    if (!item) {
        return false;
    }
    const auto status = item->status();
    if (!status) {
        return false;
    }
    if (S_ISLNK(status->st_mode) || item->name().starts_with('.')) {
        return true;
    }
    // The check goes through the parent's descriptor instead of resolving the whole path again.
    // AT_EACCESS judges by the effective user and group, not the real ones. Both rights are
    // required, so a file that can only be read gives a nonzero result and is ignored.
    return ::faccessat(item->parentDescriptor(), item->name().c_str(), R_OK | W_OK, AT_EACCESS) != 0;
}

bool SyncController::isRegularRemoteDirectory(const std::string& name, const std::string& parentName)
{
    // At the top level the three fixed names are special and everything else is regular: "public"
    // with no parent gives false, "public" inside "team" gives true.
    if (parentName.empty()) {
        return name != "root" && name != "users" && name != "public";
    }
    const auto manager = dependencies_.facade->userManager();
    const auto user = manager ? manager->current() : nullptr;
    if (!user) {
        return true;
    }
    // The current user's own folder below "users" is the one special case here. For a user named
    // "anna", "anna" in "users" gives false, while "anna" in "team" or "ben" in "users" gives
    // true. With no current user, every folder that has a parent is regular.
    return !(name == user->name() && parentName == "users");
}

bool SyncController::isRemotePathInUserArea(const std::string& name, const std::string& path)
{
    if (name == "root") {
        return true;
    }
    // The path matters only by being empty; otherwise the name alone decides, so "docs" with a
    // non-empty path gives false.
    if (path.empty()) {
        return true;
    }
    return name == "users";
}

// --- Events --------------------------------------------------------------------------------

void SyncController::syncEventOccurred(const sync::SyncEvent& event)
{
    // The event is copied because the reference may be gone by the time the main queue runs the
    // block. The strong pointer keeps the controller alive until the event has been handled.
    platform::DispatchQueue::main()->async([self = shared_from_this(), event] { self->handleSyncEvent(event); });
}

void SyncController::handleSyncEvent(const sync::SyncEvent& event)
{
    using Kind = sync::SyncEvent::Kind;
    const auto texts = syncControllerTexts(dependencies_.texts);
    const auto& notifications = dependencies_.notificationController;
    switch (event.kind()) {
    case Kind::moveActionReverted:
        // A reverted move without a reason is passed over, as the reason selects which of the two
        // texts to show.
        if (!notifications || !event.reason()) {
            break;
        }
        if (*event.reason() == sync::MoveActionRevertReason::sourceReadOnly) {
            notifications->deliverNotification(texts.unSyncEventSystemFolderMoveActionRevertTitle(),
                                               texts.unSyncEventSystemFolderMoveActionRevertInformative());
        } else {
            notifications->deliverNotification(texts.unSyncEventRegularItemMoveActionRevertTitle(),
                                               texts.unSyncEventRegularItemMoveActionRevertInformative());
        }
        break;
    case Kind::deletedReadOnlyItem:
        if (const auto delegate = delegate_.lock()) {
            delegate->presentSystemFolderDeletedAlert();
        }
        break;
    case Kind::teamfolderAccessGranted:
        if (notifications) {
            notifications->deliverNotification(
                texts.unSyncEventTeamfolderAccessGrantedTitle(),
                formatText(texts.unSyncEventTeamfolderAccessGrantedInformative(), {event.name()}));
        }
        break;
    case Kind::teamfolderAccessRemoved:
        if (notifications) {
            notifications->deliverNotification(
                texts.unSyncEventTeamfolderAccessRemovedTitle(),
                formatText(texts.unSyncEventTeamfolderAccessRemovedInformative(), {event.name()}));
        }
        break;
    case Kind::localItemRenamedDueToNameConflict: {
        // The list is copied, extended and set as a whole, so the change goes through the
        // observable's set like any other.
        auto messages = debugMessages.get();
        messages.push_back(formatText(texts.cdSyncNotificationMessageLocalItemRenamed(),
                                      {event.rootRelativePath(), event.newName()}));
        debugMessages.set(std::move(messages));
        break;
    }
    case Kind::minimumFreeSpaceReached:
        // Sync stops before the alert: it would go on filling the disk while
        // the alert waits for the user.
        stopSync();
        // The alert has a single button and its answer is not read: sync is already off by now,
        // with or without an alert presenter.
        if (const auto& alerts = dependencies_.alerts) {
            alerts->activateApplication();
            alerts->runModal(Alert{texts.syAlertNotEnoughDiskSpaceToSyncMessage(),
                                   texts.syAlertNotEnoughDiskSpaceToSyncInformative(),
                                   {AlertButton{texts.syAlertNotEnoughDiskSpaceToSyncButtonPauseSync(),
                                                std::string(returnKeyEquivalent)}}});
        }
        break;
    }
}

void SyncController::rootFolderMoved()
{
    // The folder's observer calls from its event queue; sync is stopped and
    // the user told on the main thread, where the controller's state lives.
    platform::DispatchQueue::main()->async([weakSelf = weak_from_this()] {
        // Held weakly, unlike in syncEventOccurred: if the controller is released before the block
        // runs, there is no sync left to stop and nothing is shown.
        const auto self = weakSelf.lock();
        if (!self) {
            return;
        }
        // Sync stops first and does so even when the delegate is gone, so it does not keep working
        // on a folder that is no longer in place while the alert is open.
        self->stopSync();
        if (const auto delegate = self->delegate_.lock()) {
            delegate->presentRootFolderMovedAlert();
        }
    });
}

} // namespace korvana::app
