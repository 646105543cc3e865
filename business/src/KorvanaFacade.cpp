/*
 * Ties the account's services together behind one object: sign-in, user and feature refresh,
 * listings of shares, cache clearing, backup, and the reset at logout. A component provider holds
 * the services, and most calls just reach through it. Longer work moves to the serial business
 * queue, while results of the asynchronous account and share calls are delivered on the main
 * queue. Creation prepares the REST client before the facade exists, then wipes leftovers on a
 * first launch. Signing in goes through a user fetch followed by a feature fetch, and logging out
 * ends in one ordered local reset.
 */
#include <KorvanaBusiness/BusinessLog.h>
#include <KorvanaBusiness/ComponentProvider.h>
#include <KorvanaBusiness/SearchManager.h>
#include <KorvanaBusiness/KorvanaBackupFacade.h>
#include <KorvanaBusiness/KorvanaConnectivityManager.h>
#include <KorvanaBusiness/KorvanaDispatchQueue.h>
#include <KorvanaBusiness/KorvanaFacade.h>
#include <KorvanaBusiness/KorvanaFileManager.h>
#include <KorvanaBusiness/KorvanaTokenPersistor.h>
#include <KorvanaBusiness/KvCachingHelper.h>
#include <KorvanaBusiness/RememberContext.h>
#include <KorvanaBusiness/UserManager.h>
#include <KorvanaBusiness/uploads/KvUploadManager.h>

#include <KorvanaAPI/KorvanaManagerProtocol.h>
#include <KorvanaCaching/CachingManager.h>
#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/UserDefaults.h>
#include <KorvanaSettings/SettingsManagerProtocol.h>
#include <KorvanaSync/core/SyncFacade.h>

namespace korvana::business {

namespace {

const std::shared_ptr<platform::DispatchQueue>& processingQueue()
{
    return KorvanaDispatchQueue::businessProcessingQueue();
}

void deliverOnMain(const DoneCompletion& completion, BusinessResult<void> result)
{
    deliver(platform::DispatchQueue::main(), completion, std::move(result));
}

BusinessResult<void> failure(BusinessError error)
{
    return std::unexpected(std::move(error));
}

/// The offline batches are emptied on their own queue: never from it.
void emptyOfflineBatches(const std::shared_ptr<OfflineManager>& offlineManager)
{
    if (!offlineManager) {
        return;
    }
    assertNotOnQueue(offlineManager->batchesDispatchQueue());
    offlineManager->emptyBatches();
}

} // namespace

common::Result<std::shared_ptr<KorvanaFacade>, BusinessError> KorvanaFacade::make(KvFacadeConfiguration configuration,
                                                                                 DependencyProvider dependencyProvider)
{
    // Components come first because a failure here must return before the process-wide REST client
    // is touched.
    auto components = ComponentProvider::make(dependencyProvider, configuration);
    if (!components) {
        return std::unexpected(components.error());
    }
    const auto& api = dependencyProvider.apiManagerType;
    // The REST client's set-up belongs to the process: only the first facade
    // performs it; every facade installs its own delegates.
    if (!api->isInitialized()) {
        auto setUp = api->setup(configuration.appConfiguration.korvanaConfig,
                                configuration.appConfiguration.targetType == TargetType::fileProvider,
                                configuration.externalIDMConfig);
        if (!setUp) {
            return std::unexpected(BusinessError::apiError(setUp.error()));
        }
    }
    // Background transfers are the upload pipeline's: none is installed here.
    api->setBackgroundSessionDelegate(nullptr);
    // The keychain account is read from the configuration here, before the configuration is moved
    // into the facade below.
    api->setCurrentTokenPersistenceDelegate(
        std::make_shared<KorvanaTokenPersistor>(configuration.tokenKeychainAccount, dependencyProvider.settingsManager));

    auto facade = std::make_shared<KorvanaFacade>(PrivateTag{}, std::move(configuration), *components);
    // Runs on the finished object, as it needs both the stored configuration and the components,
    // and before any caller can use the facade, so nobody sees state left from an earlier
    // installation.
    facade->handleFirstLaunchBehaviour();
    return facade;
}

KorvanaFacade::KorvanaFacade(PrivateTag, KvFacadeConfiguration configuration,
                             std::shared_ptr<ComponentProvider> components)
    : configuration_(std::move(configuration))
    , components_(std::move(components))
{
    // No automatic upload is attached, so the debug hooks find none.
    debug_ = std::make_unique<DebugManager>([components = components_] { return components->apiFacade(); }, nullptr);
}

std::shared_ptr<UserManager> KorvanaFacade::userManager() const
{
    return components_->userManager();
}

std::shared_ptr<BusinessUploadManager> KorvanaFacade::upload() const
{
    return components_->uploadManager();
}

std::shared_ptr<DownloadManager> KorvanaFacade::download() const
{
    return components_->downloadManager();
}

std::shared_ptr<settings::SettingsManagerProtocol> KorvanaFacade::settings() const
{
    return components_->settingsManager();
}

std::shared_ptr<ConnectivityManager> KorvanaFacade::connectivity() const
{
    return components_->connectivityManager();
}

std::shared_ptr<BusinessSyncFacade> KorvanaFacade::syncFacade() const
{
    return components_->syncFacade();
}

std::shared_ptr<OfflineManager> KorvanaFacade::offline() const
{
    return components_->offlineManager();
}

// --- Backup -------------------------------------------------------------------

std::shared_ptr<BackupFacade> KorvanaFacade::backup()
{
    auto& log = BusinessLog::channel(BusinessLogChannel::backup);
    // Empty if there is no user, if the user's features have not been loaded, or if they carry no
    // backup part. It is called twice below and reads the current user afresh each time.
    auto backupFeature = [this]() -> std::optional<Features::Backup> {
        const auto user = components_->userManager()->currentUser();
        const auto features = user ? user->features() : std::nullopt;
        return features ? features->backup : std::nullopt;
    };
    const auto enabled = backupFeature();
    // Checked before taking the lock, so a disabled feature also returns null when a backup facade
    // was built earlier.
    if (!enabled || !enabled->enabled) {
        log.warning("Backups are disabled or facade initialization is incomplete");
        return nullptr;
    }
    // Two first reads at once build one facade.
    std::lock_guard lock(backupMutex_);
    // The lookup must be under the lock: a caller that waited while another one built the facade
    // finds it here instead of building a second.
    if (auto existing = components_->backupFacade()) {
        log.debug("use existing backup manager");
        return existing;
    }
    if (!components_->backupManagerType()) {
        log.warning("BackupFacade requested but no BackupManager Type specified.");
        return nullptr;
    }
    // The user or the features may have changed while this call waited for the lock, so the values
    // used for building are read again. The root path is needed from here on and is dereferenced
    // in the log line at the end.
    const auto again = backupFeature();
    if (!again || !again->rootDirectoryPath) {
        log.error("Backup feature is enabled but unable to fetch rootDirectoryPath");
        return nullptr;
    }
    KorvanaBackupFacade::Dependencies dependencies;
    dependencies.backupManagerFactory = components_->backupManagerType();
    dependencies.settingsManager = components_->settingsManager();
    dependencies.processingQueue = processingQueue();
    dependencies.backupLastPreviewFile = components_->fileManager()->backupLastPreviewFile();
    dependencies.apiFacade = components_->apiFacade();
    // The backup's own uploads: never saved, never paused by connectivity.
    dependencies.uploadManager =
        KvUploadManager::make(UploadManagerConfiguration::backupUploads(), dependencies.apiFacade,
                              components_->connectivityManager(), components_->quotaManager(), {});
    dependencies.connectivityManager = components_->connectivityManager();
    auto facade = KorvanaBackupFacade::makeIfAvailable(again, std::move(dependencies));
    if (!facade) {
        log.error("Backup feature is enabled but the backup facade cannot be built");
        return nullptr;
    }
    // Stored while the lock is still held, so that the next caller takes the existing facade
    // above. Failed attempts store nothing and can be repeated later.
    components_->setBackupFacade(facade);
    log.debug("Did setup backup manager with root dir: " + *again->rootDirectoryPath);
    return facade;
}

// --- Connecting the account ------------------------------------------------------

void KorvanaFacade::connectAPI(ConnectAPIOptions options, DoneCompletion completion)
{
    components_->settingsManager()->clearCachedValues();
    // Credentials and connection are checked on the caller's thread, so a call that cannot succeed
    // ends without starting a request. Missing credentials win: a signed-out user without a
    // network gets notLoggedIn, not noConnection.
    if (!components_->userManager()->areUserCredentialsSet()) {
        deliverOnMain(completion, failure(BusinessError::notLoggedIn()));
        return;
    }
    if (!components_->connectivityManager()->hasInternetConnection()) {
        deliverOnMain(completion, failure(BusinessError::noConnection()));
        return;
    }
    // The block holds a shared pointer to the facade, so it outlives the caller's reference until
    // the block has run. This requires the facade to be owned by a shared pointer, which make
    // ensures.
    processingQueue()->async([self = shared_from_this(), options, completion = std::move(completion)] {
        self->components_->apiFacade()->deleteTemporarilyGeneratedHttpClientFiles();
        self->refetchUser(options, [completion](BusinessResult<void> result) { deliverOnMain(completion, result); });
    });
}

void KorvanaFacade::refetchUser(DoneCompletion completion)
{
    // The overload taking options completes on whatever thread the fetch ends on; this wrapper
    // moves the result to the main queue, as connectAPI does with its own.
    refetchUser(ConnectAPIOptions::all(),
                [completion = std::move(completion)](BusinessResult<void> result) { deliverOnMain(completion, result); });
}

void KorvanaFacade::refetchUser(ConnectAPIOptions options, DoneCompletion completion)
{
    // Fetches the user, makes it current, then optionally fetches features. Each branch calls
    // completion once and returns; a new branch must keep to that, because the callers pass the
    // result straight on.
    processingQueue()->async([self = shared_from_this(), options, completion = std::move(completion)] {
        self->components_->userManager()->fetchUser(self->components_, [self, options, completion](
                                                      BusinessResult<std::shared_ptr<InternalUser>> fetched) {
            const auto& userManager = self->components_->userManager();
            if (!fetched) {
                // Example: a timeout keeps the current user, while a rejected token, being neither
                // of these two kinds, clears it. The caller gets the error in both cases.
                const auto kind = fetched.error().kind();
                // Without a network the last known user stays signed in.
                if (kind != BusinessError::Kind::noConnection && kind != BusinessError::Kind::timeout) {
                    userManager->setCurrentUser(nullptr);
                }
                completion(failure(fetched.error()));
                return;
            }
            // The user must be current before features are requested, because the feature callback
            // looks up the current user to store them.
            userManager->setCurrentUser(*fetched);
            if (!options.fetchFeatures) {
                completion({});
                return;
            }
            KvFeatureManager::fetchFeatures(
                options, self->components_->apiFacade(), self->configuration_.appConfiguration.app,
                [self, completion](BusinessResult<Features> features) {
                    // A failed feature fetch fails the whole call, yet the newly fetched user
                    // stays current.
                    if (!features) {
                        completion(failure(features.error()));
                        return;
                    }
                    // The user may have been signed out while the request ran. The features are
                    // then dropped and the call still reports success.
                    if (const auto user = self->components_->userManager()->currentUser()) {
                        user->setFeatures(*features);
                    }
                    completion({});
                });
        });
    });
}

void KorvanaFacade::refetchFeatures(DoneCompletion completion)
{
    // Refreshes features without fetching the user again. The callback holds the components rather
    // than the facade, so it can finish after the facade is gone.
    KvFeatureManager::fetchFeatures(ConnectAPIOptions::all(), components_->apiFacade(),
                                    configuration_.appConfiguration.app,
                                    [components = components_, completion = std::move(completion)](
                                        BusinessResult<Features> features) {
                                        if (!features) {
                                            deliverOnMain(completion, failure(features.error()));
                                            return;
                                        }
                                        if (const auto user = components->userManager()->currentUser()) {
                                            user->setFeatures(*features);
                                        }
                                        deliverOnMain(completion, {});
                                    });
}

std::shared_ptr<api::KvLoginWebViewController> KorvanaFacade::loginViewController(std::function<void(bool)> processing,
                                                                                   bool scrollWebViewToTopOnFinish,
                                                                                   bool disableNavigationMenuItems,
                                                                                   DoneCompletion completion)
{
    // The login screen may stay open for long; a weak reference keeps it from holding the facade
    // alive. If the facade has gone when login ends, the completion still gets an error.
    std::weak_ptr<KorvanaFacade> weakSelf = weak_from_this();
    return components_->apiFacade()->loginViewController(
        std::move(processing), processingQueue(), scrollWebViewToTopOnFinish, disableNavigationMenuItems,
        [weakSelf, completion = std::move(completion)](bool, std::optional<AnyError> error, bool cancelled) {
            // The error is tested before the cancelled flag, so a login that reports both is
            // delivered as an error. The unnamed first argument is not consulted.
            if (error) {
                deliverOnMain(completion, failure(BusinessError::from(*error, api::AccessTokenScope::userSpace())));
                return;
            }
            if (cancelled) {
                deliverOnMain(completion, failure(BusinessError::cancelled()));
                return;
            }
            const auto self = weakSelf.lock();
            if (!self) {
                deliverOnMain(completion, failure(BusinessError::unfulfilledRequirement("can not unwrap weak self")));
                return;
            }
            // A new sign-in starts from empty caches.
            const auto& components = self->components_;
            // The user is fetched only once the cache has been cleared, so the clear cannot remove
            // what the new session stores. From here on the facade is held strongly, since the
            // sign-in must run to its end.
            components->cachingHelper()->clearCache(*components->fileManager(), true, [self, completion] {
                self->components_->apiFacade()->deleteTemporarilyGeneratedHttpClientFiles();
                self->refetchUser(ConnectAPIOptions::all(),
                                  [completion](BusinessResult<void> result) { deliverOnMain(completion, result); });
            });
        });
}

void KorvanaFacade::handleEventsForBackgroundSession(const std::string& identifier, std::function<void()> completion)
{
    components_->apiFacade()->handleEventsForBackgroundSession(identifier, std::move(completion));
}

// --- Shares, caches, tokens, sort option --------------------------------------------

void KorvanaFacade::sharedItems(ItemsCompletion completion)
{
    processingQueue()->async([components = components_, completion = std::move(completion)] {
        const auto main = platform::DispatchQueue::main();
        const auto& sharing = components->sharingManager();
        // Sharing may not be set up. The caller then gets a missing-service error through the same
        // completion, on the main queue, instead of no answer.
        if (!sharing) {
            deliver(main, completion,
                    BusinessResult<std::vector<std::shared_ptr<BasicItem>>>(
                        std::unexpected(missingService("sharing manager"))));
            return;
        }
        // Read when the block runs, not when the call was made, so a sort option changed in
        // between is honoured. The option is passed on as its plain number.
        const auto sort = DirectoryListing::sortOptionFromSettings(*components->settingsManager());
        sharing->sharedItems(static_cast<int>(sort), components,
                             [main, completion](BusinessResult<std::vector<std::shared_ptr<BasicItem>>> items) {
                                 deliver(main, completion, std::move(items));
                             });
    });
}

void KorvanaFacade::sharedExternalItems(ItemsCompletion completion)
{
    processingQueue()->async([components = components_, completion = std::move(completion)] {
        const auto main = platform::DispatchQueue::main();
        // As for the shares above, a missing service ends in an error through the completion; no
        // sort option is handed over here.
        const auto& sharing = components->sharingManager();
        if (!sharing) {
            deliver(main, completion,
                    BusinessResult<std::vector<std::shared_ptr<BasicItem>>>(
                        std::unexpected(missingService("sharing manager"))));
            return;
        }
        sharing->sharedExternalItems(components,
                                     [main, completion](BusinessResult<std::vector<std::shared_ptr<BasicItem>>> items) {
                                         deliver(main, completion, std::move(items));
                                     });
    });
}

void KorvanaFacade::clearCache(std::function<void()> completion)
{
    processingQueue()->async([components = components_, completion = std::move(completion)] {
        // Passes false where login, first launch and reset pass true, so this clear is not
        // interchangeable with theirs. The completion is delivered on the main queue after the
        // clear reports its end.
        components->cachingHelper()->clearCache(*components->fileManager(), false, [completion] {
            deliver(platform::DispatchQueue::main(), completion);
        });
    });
}

void KorvanaFacade::setAccessToken(const std::string& token)
{
    components_->apiFacade()->setAccessToken(token);
}

void KorvanaFacade::setRefreshToken(const std::string& token)
{
    components_->apiFacade()->setRefreshToken(token);
}

DirectoryListing::SortOption KorvanaFacade::sortOption() const
{
    return DirectoryListing::sortOptionFromSettings(*components_->settingsManager());
}

void KorvanaFacade::setSortOption(DirectoryListing::SortOption option, std::function<void()> completion)
{
    // An unchanged option keeps the cache and calls completion directly on the caller's thread,
    // before this returns. A changed one goes through clearCache, whose completion comes later on
    // the main queue.
    if (sortOption() == option) {
        if (completion) {
            completion();
        }
        return;
    }
    // Saved before the clear starts, so code running in completion already reads the new option.
    // The enum's number is what is stored, so renumbering its values would change the meaning of
    // saved settings.
    components_->settingsManager()->setSortOption(settings::Number(static_cast<std::int64_t>(option)));
    clearCache(std::move(completion));
}

// --- Sync, selective sync, caching manager ------------------------------------------

common::Result<void, BusinessError> KorvanaFacade::setupSync(const SyncEngineFactory& syncFacadeType,
                                                             const SyncFacadeConfiguration& configuration)
{
    return components_->setupSync(syncFacadeType, configuration);
}

std::optional<std::vector<SelectiveSyncItem>> KorvanaFacade::selectiveSyncItemsForUser()
{
    // A running sync facade is the first source; the saved paths serve only when there is none.
    if (const auto sync = components_->syncFacade()) {
        return sync->selectiveSyncItems();
    }
    const auto user = components_->userManager()->currentUser();
    const std::optional<std::string> account = user ? std::optional<std::string>(user->accountId()) : std::nullopt;
    const auto& settings = components_->settingsManager();
    // Saved paths belong to the account that was signed in before. With current account A and
    // previous account B the result is empty, so B's selection is not shown to A. Two absent
    // accounts compare equal, so the paths are then returned.
    if (account != settings->accountIdFromPreviouslyAuthenticatedUser()) {
        return std::nullopt;
    }
    return selectiveSyncItemsFrom(settings->selectiveSyncPaths());
}

common::Result<std::shared_ptr<caching::CachingManager>, BusinessError> KorvanaFacade::setupCachingManager(
    const caching::CachingManagerFactory& type)
{
    // An empty factory is reported as a missing service; calling an empty std::function would
    // throw instead.
    if (!type) {
        return std::unexpected(missingService("caching manager"));
    }
    const auto& fileManager = components_->fileManager();
    // The factory gets two base directories, a permanent and a lossy one, in this order. The
    // manager is only returned: this method does not install it in the components.
    auto made = type(fileManager->cachePermanentBaseDirectory(), fileManager->cacheLossybaseDirectory());
    if (!made) {
        return std::unexpected(BusinessError::setup("The caching manager cannot be made: " + made.error().description()));
    }
    return *made;
}

// --- First launch, reconnect, logout, reset --------------------------------------------

void KorvanaFacade::handleFirstLaunchBehaviour()
{
    const auto suite = platform::UserDefaults::suite(configuration_.userDefaultsGroup);
    // Without the suite the flag cannot be read or saved, so nothing is wiped; otherwise each
    // launch would look like the first and sign the user out.
    if (!suite || suite->boolValue(appLaunchedPreviouslyKey)) {
        return;
    }
    const auto& settings = components_->settingsManager();
    components_->cachingHelper()->clearCache(*components_->fileManager(), true, nullptr);
    // Tokens, pincode, remembered contexts and the persisted account go together, so an earlier
    // installation's sign-in cannot be picked up in part.
    components_->apiFacade()->resetAccessTokens(std::nullopt, std::nullopt);
    settings->setPincode(std::nullopt);
    settings->setShouldAllowFileProviderAccessWhenPincodeIsSet(settings::Number(0));
    for (const auto context : allRememberContexts) {
        forget(context, *settings);
    }
    settings->setPersistedAccountId(std::nullopt);
    // The flag is set last: if the process ends halfway through the wipe, the next launch finds it
    // unset and starts over.
    suite->setBool(appLaunchedPreviouslyKey, true);
}

bool KorvanaFacade::reconnectNeededForFileProvider(bool shouldResetSystem)
{
    // Reconnecting is needed unless the current user is also the persisted account. Without a user
    // the answer is yes, and no reset is made even if asked for.
    const auto user = components_->userManager()->currentUser();
    if (!user) {
        return true;
    }
    const auto& settings = components_->settingsManager();
    // Cached settings are dropped first, so the account id compared below is the stored one and
    // not an older copy.
    settings->clearCachedValues();
    const auto persisted = settings->persistedAccountId();
    // With user A and persisted id A no reconnect is needed; with id B, or no id at all, it is.
    if (persisted && *persisted == user->accountId()) {
        return false;
    }
    if (shouldResetSystem) {
        // Passing false leaves out the last step of the reset, where tokens are cleared and sync
        // is stopped.
        resetSystem(false);
    }
    return true;
}

void KorvanaFacade::logout(LogoutReason reason, DoneCompletion completion)
{
    // Only a KorvanaUser can log out at the server. With no user, or one of another type, the
    // local reset is made directly and success is reported.
    const auto user = std::dynamic_pointer_cast<KorvanaUser>(components_->userManager()->currentUser());
    if (!user) {
        resetSystem(true);
        deliverOnMain(completion, {});
        return;
    }
    // The sync facade is unsubscribed before the server is asked, so connectivity changes during
    // the logout no longer reach it. The result is ignored, as it may not have been subscribed.
    if (const auto sync = components_->syncFacade()) {
        (void)components_->connectivityManager()->remove(*sync);
    }
    // The local reset happens whatever the server answered; the caller then
    // learns the server's answer.
    user->logout(reason, [self = shared_from_this(), user, completion = std::move(completion)](
                             BusinessResult<void> result) {
        self->resetSystem(true);
        deliverOnMain(completion, std::move(result));
    });
}

void KorvanaFacade::resetSystem(bool logout)
{
    // Clears local state in an order that matters: work is cancelled and queues emptied first,
    // then the user is reset, then files and caches go. It must not be called from the offline
    // batches' queue, which emptyOfflineBatches asserts.
    const auto& components = *components_;
    const auto& settings = components.settingsManager();
    const auto& fileManager = components.fileManager();
    for (const auto context : allRememberContexts) {
        forget(context, *settings);
    }
    const auto apiFacade = components.apiFacade();
    apiFacade->deleteTemporarilyGeneratedHttpClientFiles();

    if (const auto& search = components.searchManager()) {
        search->reset();
    }
    (void)fileManager->removeItem(fileManager->recentSearchPatternFile());

    if (const auto& downloads = components.downloadManager()) {
        // Cancelling comes before removal, so no package leaves the queue while still active
        // without having been told to stop. The removal runs on the downloads' own queue and is
        // waited for, which also keeps the captured reference valid.
        downloads->cancelAll();
        waitOnQueue(downloads->queueDispatchQueue(), [&] { downloads->removeAllFromQueue(); });
    }
    // The account's upload folder holds its queue file and the data copies
    // of its uploads; nothing of it stays once the account is reset.
    std::optional<std::filesystem::path> uploadFolder;
    // The folder is derived from the signed-in user, so it has to be looked up before the user
    // manager is reset below. Without a user, or when the lookup fails, no folder is removed.
    if (const auto user = components.userManager()->currentUser()) {
        if (auto folder = fileManager->fileUploadDirectoryURL(*user)) {
            uploadFolder = std::move(*folder);
        }
    }
    if (const auto& uploads = components.uploadManager()) {
        // Uploads are cancelled while their packages are still in the manager; after the removal
        // it would have none left to cancel.
        uploads->cancelAll();
        // No write of the account's queue runs after this: the folder's
        // removal below is not undone by one.
        uploads->removeAllFromQueue();
    }
    if (const auto backupFacade = components.backupFacade()) {
        backupFacade->resetBackupAndRestoreSettings();
    }
    // Does nothing when no offline manager is set up.
    emptyOfflineBatches(components.offlineManager());
    // From here the account can no longer be asked for, so steps that need the current user belong
    // above this line. The flag tells the user manager whether this is a real logout.
    components.userManager()->reset(logout);
    if (uploadFolder) {
        // Cancels that end later find their data copies gone and write no
        // queue: their packages left the manager above.
        if (auto removed = fileManager->removeItem(*uploadFolder); !removed) {
            BusinessLog::channel(BusinessLogChannel::upload)
                .error("cannot remove the upload folder of the signed-out account: " + removed.error().description());
        }
    }

    settings->setSortOption(std::nullopt);
    // Follows the changes to the settings above, so the next read does not return a value cached
    // before the reset.
    settings->clearCachedValues();
    components.cachingHelper()->clearCache(*fileManager, true, nullptr);
    fileManager->reset();

    const auto sync = components.syncFacade();
    // Both the sync facade and its engine may be absent, so the engine is taken in two steps and
    // is null if either is missing.
    const auto engine = sync ? sync->syncFacade() : nullptr;
    if (engine) {
        engine->resetRemoteActivityStatus();
    }
    // Only a logout gives up the tokens and stops sync. The engine's activity status is reset
    // before this, while the engine has not yet been stopped.
    if (logout) {
        apiFacade->resetAccessTokens(std::nullopt, std::nullopt);
        components_->stopSync();
    }
}

} // namespace korvana::business
