/*
 * Builds the managers of the business layer in dependency order and hands them out through one
 * provider. The make function wires them, taking some from application factories and falling back
 * to built-in ones for others. Objects that need the provider later hold it weakly and ask it
 * again at the time of use, so they see the current API facade, item services and sync facade.
 * Those replaceable members are read and written under mutex_, while setup and stop work runs
 * outside it. Sync is not part of make: setupSync adds it once an account is persisted, and
 * stopSync takes it away.
 */
#include <KorvanaBusiness/BusinessConstants.h>
#include <KorvanaBusiness/CancelableWrapper.h>
#include <KorvanaBusiness/ComponentProvider.h>
#include <KorvanaBusiness/DirectoryCacheUpdater.h>
#include <KorvanaBusiness/DirectoryListing.h>
#include <KorvanaBusiness/DirectoryPreviewManager.h>
#include <KorvanaBusiness/ItemNameComponents.h>
#include <KorvanaBusiness/KorvanaAPIFacade.h>
#include <KorvanaBusiness/KorvanaConnectivityManager.h>
#include <KorvanaBusiness/KorvanaDirectoryCacheManager.h>
#include <KorvanaBusiness/KorvanaDispatchQueue.h>
#include <KorvanaBusiness/KorvanaFileManager.h>
#include <KorvanaBusiness/KorvanaSyncAPICommunicator.h>
#include <KorvanaBusiness/KvCachingHelper.h>
#include <KorvanaBusiness/KvDirectoryCreator.h>
#include <KorvanaBusiness/KvUploadManagerAPICommunicator.h>
#include <KorvanaBusiness/LocalMacFileSystemItem.h>
#include <KorvanaBusiness/OfflineAPIFacade.h>
#include <KorvanaBusiness/OnlineAPIFacade.h>
#include <KorvanaBusiness/QuotaManager.h>
#include <KorvanaBusiness/SearchManager.h>
#include <KorvanaBusiness/UserManager.h>
#include <KorvanaBusiness/crypto/KorvanaCryptoHelper.h>
#include <KorvanaBusiness/crypto/KvCryptoFileHelper.h>
#include <KorvanaBusiness/crypto/KvDecryptedContentSource.h>
#include <KorvanaBusiness/operations/ItemExistManager.h>
#include <KorvanaBusiness/uploads/KvUploadManager.h>

#include <KorvanaAPI/KorvanaManagerProtocol.h>
#include <KorvanaCaching/CachingManager.h>
#include <KorvanaCrypto/CryptoManager.h>
#include <KorvanaSettings/SettingsManagerProtocol.h>

#include <nlohmann/json.hpp>


namespace korvana::business {

namespace {

/// The directory record of the server, fetched through the API facade.
class RemoteDirectoryManager final : public DirectoryManager {
public:
    explicit RemoteDirectoryManager(std::weak_ptr<ComponentProvider> provider) : provider_(std::move(provider)) {}

    // Completes with an error at once if the provider is gone or the request is already canceled,
    // and otherwise sends one request. The answer is turned into a new directory object; the one
    // passed in supplies the query, the token scope and the parent.
    void fetchRemoteDirectory(std::shared_ptr<KorvanaDirectory> directory,
                              std::shared_ptr<CancelableWrapper> cancelObject,
                              BusinessCompletion<std::shared_ptr<KorvanaDirectory>> completion) override
    {
        const auto provider = provider_.lock();
        if (!provider) {
            completion(std::unexpected(BusinessError::unfulfilledRequirement("The component provider is gone")));
            return;
        }
        if (cancelObject->isCanceled()) {
            completion(std::unexpected(BusinessError::cancelled()));
            return;
        }
        auto parameters = directory->queryParameters();
        // Sets the field list after the directory's own parameters are copied, so it replaces any
        // "fields" entry they carry.
        parameters["fields"] = APIQuerys::directoryInfo();
        const auto context = provider->itemContext();
        // The completion may run before directoriesInformation returns, and may then store a
        // follow-up request in the wrapper. Using setFirstCancelable keeps that follow-up, where
        // setCancelable would overwrite it with the finished request.
        cancelObject->setFirstCancelable(provider->apiFacade()->directoriesInformation(
            APIFacadeCommonParameter{std::move(parameters), KorvanaDispatchQueue::businessProcessingQueue(),
                                     directory->accessTokenScope()},
            // The wrapper holds the request, which holds this completion: the
            // completion holds the wrapper only weakly.
            [directory, weakCancel = std::weak_ptr<CancelableWrapper>(cancelObject), context,
             completion](BusinessResult<api::JSONObject> answer) {
                // Cancellation is tested before the answer, so a canceled request reports
                // cancelled even when the server succeeded or failed otherwise. If the wrapper no
                // longer exists, the answer is handled as not canceled.
                if (const auto cancel = weakCancel.lock(); cancel && cancel->isCanceled()) {
                    completion(std::unexpected(BusinessError::cancelled()));
                    return;
                }
                if (!answer) {
                    completion(std::unexpected(answer.error()));
                    return;
                }
                auto fetched = KorvanaDirectory::fromAPI(*answer, directory->parentDirectory(), context);
                if (!fetched) {
                    completion(std::unexpected(BusinessError::invalidData("KorvanaDirectory")));
                    return;
                }
                completion(std::move(fetched));
            }));
    }

private:
    // Weak because the provider owns this object through directoryManager_; a strong pointer would
    // keep both alive forever.
    std::weak_ptr<ComponentProvider> provider_;
};

/// The remote identifiers the current sync set-up has recorded for local
/// items, for the local items made for sharing: none while sync is not set up.
class SyncFacadeRemoteIdentifiers final : public LocalRemoteIdentifierSource {
public:
    explicit SyncFacadeRemoteIdentifiers(std::weak_ptr<ComponentProvider> provider) : provider_(std::move(provider)) {}

    // Looks the facade up on each call, so starting or stopping sync takes effect without
    // replacing this object. With no provider or no facade the result is a success holding an
    // empty optional, not an error; errors come only from the facade.
    common::Result<std::optional<std::string>, sync::SyncResolverError> remoteIdentifier(
        const std::filesystem::path& localURL) override
    {
        const auto provider = provider_.lock();
        const auto facade = provider ? provider->syncFacade() : nullptr;
        if (!facade) {
            return std::optional<std::string>{};
        }
        return facade->remoteIdentifier(localURL);
    }

private:
    std::weak_ptr<ComponentProvider> provider_;
};

/// What a directory creation works with, as the provider has it now.
DirectoryCreationParts directoryCreationParts(const std::shared_ptr<ComponentProvider>& provider)
{
    DirectoryCreationParts parts;
    parts.userManager = provider->userManager();
    // Null when the application supplied an upload manager of another type through its services.
    parts.uploadManager = std::dynamic_pointer_cast<KvUploadManager>(provider->uploadManager());
    parts.apiFacade = provider->apiFacade();
    parts.connectivityManager = provider->connectivityManager();
    parts.fileManager = provider->fileManager();
    parts.cache = provider->itemServices()->cache;
    parts.directoryManager = provider->directoryManager();
    // Holds the provider weakly and reads the item services when the search runs, so a lister
    // replaced by setAPIFacade in the meantime is the one used. A missing lister is reported
    // through the completion, as is a provider that is gone.
    parts.findByName = [weak = std::weak_ptr<ComponentProvider>(provider)](
                           const std::string& name, const std::shared_ptr<KorvanaDirectory>& parent,
                           const std::shared_ptr<CancelableWrapper>& cancelObject,
                           std::function<void(BusinessResult<std::shared_ptr<KorvanaDirectory>>)> completion) {
        const auto current = weak.lock();
        if (!current) {
            completion(std::unexpected(BusinessError::unfulfilledRequirement("The component provider is gone")));
            return;
        }
        const auto services = current->itemServices();
        if (!services || !services->remoteDirectories) {
            completion(std::unexpected(missingService("remote directory listing")));
            return;
        }
        services->remoteDirectories->findDirectory(name, parent, cancelObject, std::move(completion));
    };
    parts.context = provider->itemContext();
    return parts;
}

// A repeated subscription gets a fixed text; any other kind of failure carries the message of the
// delegate error along.
BusinessError subscriptionError(const MultiDelegateError& error)
{
    return BusinessError::setup(error.kind == MultiDelegateError::Kind::alreadyAdded
                                    ? "The subscriber is already subscribed to connectivity changes"
                                    : "The subscriber cannot be subscribed to connectivity changes: " + error.message);
}

} // namespace

// The order of the steps matters, since each manager is handed the ones made before it. The
// application's factories receive the provider while it is still being filled: the crypto helper
// factory, for example, can use the file manager, the caching helper and the API facade, but not
// yet the user or upload manager. Any error returned on the way drops the unfinished provider.
common::Result<std::shared_ptr<ComponentProvider>, BusinessError> ComponentProvider::make(
    const DependencyProvider& dependencyProvider, const KvFacadeConfiguration& configuration)
{
    // Both are dereferenced later without another check, here and in the item services, so a null
    // one is refused before anything is built.
    if (!dependencyProvider.settingsManager || !dependencyProvider.apiManagerType) {
        return std::unexpected(BusinessError::dependency("The settings store and the REST client are required"));
    }
    // The object must be owned by a shared_ptr from the start, because weak links to it are handed
    // out below and makeItemServices calls weak_from_this.
    auto provider = std::make_shared<ComponentProvider>(PrivateTag{});
    auto& p = *provider;
    p.configuration_ = configuration;
    p.services_ = dependencyProvider.services;
    p.settingsManager_ = dependencyProvider.settingsManager;
    p.backupManagerType_ = dependencyProvider.backupManagerType;
    p.cryptoManager_ = dependencyProvider.cryptoManager;

    auto fileManager = KorvanaFileManager::make(configuration);
    if (!fileManager) {
        return std::unexpected(fileManager.error());
    }
    p.fileManager_ = *fileManager;

    // Caching is optional. Without a factory cachingManager_ stays null, the helper below is made
    // with that null, and makeItemServices leaves out the item and directory caches.
    if (dependencyProvider.cachingManagerType) {
        auto cache = dependencyProvider.cachingManagerType(p.fileManager_->cachePermanentBaseDirectory(),
                                                           p.fileManager_->cacheLossybaseDirectory());
        if (!cache) {
            return std::unexpected(BusinessError::setup("The caching manager cannot be made: " + cache.error().description()));
        }
        p.cachingManager_ = *cache;
    }
    p.cachingHelper_ = std::make_shared<KvCachingHelper>(KorvanaDispatchQueue::businessProcessingQueue(), p.cachingManager_);
    KvCachingHelper::startClearTimer(p.cachingHelper_, configuration, cacheLifeTimeCheckInterval);
    // Hidden companion files of encryption are cached only for the
    // file-manager integration, which enumerates them itself. The account's
    // key pair is read when a record is made.
    p.cacheableItemConverter_ = std::make_shared<const KorvanaCacheableItemConverter>(
        KorvanaCacheableItemConverter{configuration.cryptoConfig == KvCryptoConfig::fileProvider,
                                      [weak = std::weak_ptr<ComponentProvider>(provider)]()
                                          -> std::shared_ptr<const crypto::KeyPair> {
                                          const auto components = weak.lock();
                                          const auto user =
                                              components ? components->userManager_->currentUser() : nullptr;
                                          return user ? keyPairOf(user->cryptoKey()) : nullptr;
                                      }});

    const auto& apiManager = dependencyProvider.apiManagerType;
    p.connectivityManager_ = KorvanaConnectivityManager::create(apiManager->connectivityManager());
    auto offline = std::make_shared<OfflineAPIFacade>(apiManager);
    auto online = std::make_shared<OnlineAPIFacade>(apiManager);
    // From here on the managers share this facade instead of choosing between online and offline
    // themselves.
    p.apiFacade_ = std::make_shared<KorvanaAPIFacade>(p.connectivityManager_, online, offline);

    const auto& services = p.services_;
    // A factory may be absent or return null; both lead to the built-in choice, so cryptoHelper_
    // is never null after this block. Later code such as setupSync calls it without a check.
    p.cryptoHelper_ = services.cryptoHelper ? services.cryptoHelper(p) : nullptr;
    if (!p.cryptoHelper_) {
        // The crypto helper over the application's crypto manager, else the
        // helper of encryption off.
        if (p.cryptoManager_) {
            p.cryptoHelper_ =
                std::make_shared<KorvanaCryptoHelper>(p.cryptoManager_, p.apiFacade_, configuration.cryptoConfig);
        } else {
            p.cryptoHelper_ = std::make_shared<EmptyCryptoHelper>();
        }
    }
    p.searchManager_ = std::make_shared<SearchManager>(
        p.fileManager_->recentSearchPatternFile(), p.apiFacade_, [weak = std::weak_ptr<ComponentProvider>(provider)] {
            const auto owner = weak.lock();
            return owner ? owner->itemContext() : ItemContext{};
        });
    // The items' services carry the crypto helper and the search: made after them.
    p.itemServices_ = p.makeItemServices(p.apiFacade_);
    p.quotaManager_ = std::make_shared<KvQuotaManager>(configuration.minimumFreeDiskSpace,
                                                       std::make_shared<KvQuotaManagerAPIProvider>(p.apiFacade_),
                                                       p.fileManager_->cachePermanentBaseDirectory());
    // Unlike the crypto helper these two have no fallback: without a factory they stay null, and
    // the user manager is given the null.
    p.downloadManager_ = services.downloadManager ? services.downloadManager(p) : nullptr;
    p.offlineManager_ = services.offlineManager ? services.offlineManager(p) : nullptr;

    KvUserManager::Parts user;
    user.settingsManager = p.settingsManager_;
    user.apiFacade = p.apiFacade_;
    user.fileManager = p.fileManager_;
    user.downloadManager = p.downloadManager_;
    user.quotaManager = p.quotaManager_;
    user.fileProviderManager = FileProviderManager{configuration.appConfiguration.targetType != TargetType::fileProvider};
    user.offlineManager = p.offlineManager_;
    user.appType = configuration.appConfiguration.app;
    // Only the standard configuration migrates keys, so a provider configured for the file-manager
    // integration does not.
    user.shouldPerformCryptoKeyMigration = configuration.cryptoConfig == KvCryptoConfig::standard;
    p.userManager_ = std::make_shared<KvUserManager>(std::move(user));

    const auto appUploads = UploadManagerConfiguration::appUploads(configuration.appConfiguration.targetType ==
                                                                   TargetType::fileProvider);
    if (services.uploadManager) {
        p.uploadManager_ = services.uploadManager(appUploads, p);
    } else {
        // The signed-in account's upload folder, none while nobody is.
        auto uploadFolder = [users = std::weak_ptr<KvUserManager>(p.userManager_),
                             files = p.fileManager_]() -> std::optional<std::filesystem::path> {
            const auto userManager = users.lock();
            const auto signedIn = userManager ? userManager->currentUser() : nullptr;
            if (!signedIn) {
                return std::nullopt;
            }
            auto folder = files->fileUploadDirectoryURL(*signedIn);
            return folder ? std::optional<std::filesystem::path>(*folder) : std::nullopt;
        };
        p.uploadManager_ = KvUploadManager::make(appUploads, p.apiFacade_, p.connectivityManager_, p.quotaManager_,
                                                 std::move(uploadFolder));
    }
    p.directoryManager_ = std::make_shared<RemoteDirectoryManager>(provider);
    p.sharingManager_ = services.sharingManager ? services.sharingManager(p) : nullptr;

    p.remoteIdentifierSource_ = std::make_shared<SyncFacadeRemoteIdentifiers>(provider);
    // Must come after the user manager, upload manager, connectivity manager and remote identifier
    // source are made, since it passes all of them on.
    p.setupStaticDependencies();

    // The provider's own upload manager reaches the connectivity manager
    // through its API facade: it is told of changes through a weak link.
    const auto ownUploads = std::dynamic_pointer_cast<KvUploadManager>(p.uploadManager_);
    // A manager that is null or does not implement the subscriber interface gives a null candidate
    // and is skipped. A refused subscription makes the whole construction fail.
    for (const auto& candidate : {std::dynamic_pointer_cast<ConnectivityChangeSubscriber>(p.downloadManager_),
                                  ownUploads ? KvUploadManager::connectivitySubscriber(ownUploads)
                                             : std::dynamic_pointer_cast<ConnectivityChangeSubscriber>(
                                                   p.uploadManager_)}) {
        if (candidate) {
            if (auto added = p.connectivityManager_->add(candidate); !added) {
                return std::unexpected(subscriptionError(added.error()));
            }
        }
    }
    return provider;
}

// Links what could not be passed to constructors. The upload manager's folder function needs the
// user manager to exist first, so the user manager learns of the upload manager only here. The
// other calls set values on classes, not on this provider.
void ComponentProvider::setupStaticDependencies()
{
    // Item names are split with the settings of the most recent provider.
    ItemNameComponents::setSettingsManager(settingsManager_);
    LocalMacFileSystemItemFactory::setRemoteIdentifierSource(remoteIdentifierSource_);
    userManager_->setUploadManager(uploadManager_);
    // Packages read from a queue file reach the network state through it.
    KorvanaUploadPackage::setConnectivityManager(connectivityManager_);
}

// Takes the facade as a parameter instead of reading apiFacade_, so setAPIFacade can build a
// complete set before publishing it. The file manager, caching helper, converter, crypto helper
// and search manager must exist already, because their pointers or values are copied in now. The
// context is a function instead, evaluated on use, since the finished context contains these very
// services.
std::shared_ptr<const ItemServices> ComponentProvider::makeItemServices(std::shared_ptr<APIFacade> apiFacade) const
{
    const auto context = [weak = weak_from_this()] {
        const auto provider = weak.lock();
        return provider ? provider->itemContext() : ItemContext{};
    };
    auto services = std::make_shared<ItemServices>();
    services->apiFacade = apiFacade;
    services->itemExistManager = std::make_shared<const ItemExistManager>(cachingHelper_, apiFacade);
    const auto& converter = cacheableItemConverter_;
    services->cacheableItemConverter = converter;
    std::shared_ptr<const DirectoryCacheUpdater> cacheUpdater;
    // Without a caching manager the caches and the updater stay null, and the lister below is
    // given those nulls.
    if (cachingManager_) {
        services->cache = std::make_shared<KvItemCache>(cachingHelper_, *converter, context);
        services->directoryCache = std::make_shared<KorvanaDirectoryCacheManager>(cachingHelper_, *converter, context);
        cacheUpdater = std::make_shared<DirectoryCacheUpdater>(cachingHelper_, *converter);
    }
    // Without a facade remoteDirectories stays null, which the lookup by name in
    // directoryCreationParts reports as a missing service.
    if (apiFacade) {
        // The file-manager integration lists the hidden companion files of
        // encryption too; the application leaves them out.
        services->remoteDirectories =
            std::make_shared<APIDirectoryLister>(apiFacade, context, std::move(cacheUpdater),
                                                 configuration_.cryptoConfig == KvCryptoConfig::standard,
                                                 services->directoryCache);
    }
    // Previews keep every child they are given.
    auto previewConverter = *converter;
    // Changed on a copy, so the shared converter keeps the setting chosen from the crypto
    // configuration.
    previewConverter.areHiddenCryptoFilesCacheable = true;
    services->directoryPreviews =
        std::make_shared<DirectoryPreviewManager>(cachingHelper_, previewConverter, std::move(apiFacade), context);
    services->directoryOperations =
        std::make_shared<KvDirectoryCreator>([weak = std::weak_ptr<const ComponentProvider>(weak_from_this())] {
            // The weak pointer is const because this method is const, while directoryCreationParts
            // needs a mutable provider. The cast is valid since make creates the object non-const.
            // Parts are collected anew on each call, and are empty once the provider is gone.
            const auto provider = std::const_pointer_cast<ComponentProvider>(weak.lock());
            return provider ? directoryCreationParts(provider) : DirectoryCreationParts{};
        });
    // Shares ownership of the settings and reads the sort option on each call, so a changed
    // setting applies without new services.
    services->storedSortOption = [settings = settingsManager_] { return DirectoryListing::sortOptionFromSettings(*settings); };
    services->settingsManager = settingsManager_;
    services->temporaryDirectory = fileManager_->temporaryFileDownloadDirectory();
    services->cryptoFiles = std::make_shared<KvCryptoFileHelper>();
    // Thumbnails of encrypted files are made from their decrypted content.
    services->decryptedContent = std::make_shared<KvDecryptedContentSource>();
    services->cryptoHelper = cryptoHelper_;
    services->searchManager = searchManager_;
    // The same search manager fills both roles.
    services->searchResults = searchManager_;
    return services;
}

// Uses the facade current at the time of the call. The communicator keeps that one, so a facade
// set later is seen only by a communicator made later.
std::shared_ptr<sync::SyncAPICommunicator> ComponentProvider::makeSyncCommunicator() const
{
    // Sync uploads are single requests of their own, outside the upload queue.
    auto facade = apiFacade();
    auto uploads = std::make_shared<KvUploadManagerAPICommunicator>(facade);
    return std::make_shared<KorvanaSyncAPICommunicator>(std::move(facade), std::move(uploads), cryptoHelper_,
                                                        quotaManager_);
}

// Returns a copy of the pointer taken under the lock, so the caller's facade stays alive even if
// setAPIFacade replaces it meanwhile.
std::shared_ptr<APIFacade> ComponentProvider::apiFacade() const
{
    std::lock_guard lock(mutex_);
    return apiFacade_;
}

// Builds the new services before locking, then replaces facade and services under one lock, so the
// two members change together. Managers that received the earlier facade in make are not touched
// here.
void ComponentProvider::setAPIFacade(std::shared_ptr<APIFacade> apiFacade)
{
    auto services = makeItemServices(apiFacade);
    std::lock_guard lock(mutex_);
    apiFacade_ = std::move(apiFacade);
    itemServices_ = std::move(services);
}

std::shared_ptr<BackupFacade> ComponentProvider::backupFacade() const
{
    std::lock_guard lock(mutex_);
    return backupFacade_;
}

void ComponentProvider::setBackupFacade(std::shared_ptr<BackupFacade> backupFacade)
{
    std::lock_guard lock(mutex_);
    backupFacade_ = std::move(backupFacade);
}

// Null until setupSync succeeds and again after stopSync, so callers have to test it.
std::shared_ptr<KvBusinessSyncFacade> ComponentProvider::syncFacade() const
{
    std::lock_guard lock(mutex_);
    return syncFacade_;
}

std::shared_ptr<KvSyncLocalItemAllowerDelegate> ComponentProvider::localItemAllowerDelegate() const
{
    std::lock_guard lock(mutex_);
    return localItemAllowerDelegate_;
}

std::shared_ptr<const ItemServices> ComponentProvider::itemServices() const
{
    std::lock_guard lock(mutex_);
    return itemServices_;
}

// Starts from the account's context and adds the services and crypto helper. The info types are
// overwritten only when a crypto manager exists; otherwise they keep what the user manager gave.
// It takes mutex_ through itemServices, which is why the methods here call it without holding that
// lock.
ItemContext ComponentProvider::itemContext() const
{
    auto context = userManager_->itemContext();
    context.services = itemServices();
    context.cryptoHelper = cryptoHelper_;
    if (cryptoManager_) {
        const auto types = cryptoManager_->infoType();
        context.cryptoDirectoryInfoType = types.directory;
        context.cryptoFileInfoType = types.file;
    }
    return context;
}

// Takes the facade out under the lock and stops it afterwards, so syncFacade already returns null
// while the stop runs and the stop may call back into the provider. A second call finds nothing
// and does nothing.
void ComponentProvider::stopSync()
{
    std::shared_ptr<KvBusinessSyncFacade> previous;
    {
        std::lock_guard lock(mutex_);
        previous = std::move(syncFacade_);
        syncFacade_.reset();
        localItemAllowerDelegate_.reset();
    }
    if (previous) {
        previous->stop(*connectivityManager_);
    }
}

void ComponentProvider::saveUploadQueue()
{
    // Only the built-in upload manager type has its queue flushed; for another type the call does
    // nothing.
    if (const auto manager = std::dynamic_pointer_cast<KvUploadManager>(uploadManager())) {
        manager->flushQueueWrites();
    }
}

// Replaces any running sync with a new one. The account and the factory are checked before
// stopSync, so a call refused for either reason leaves the running sync untouched. If the set-up
// itself fails, the earlier sync is already stopped and none is running.
common::Result<void, BusinessError> ComponentProvider::setupSync(const SyncEngineFactory& syncFacadeType,
                                                                 const SyncFacadeConfiguration& configuration)
{
    if (!settingsManager_->persistedAccountId()) {
        return std::unexpected(BusinessError::setup("Tried to setup syncFacade without a user"));
    }
    if (!syncFacadeType) {
        return std::unexpected(missingService("sync engine"));
    }
    // The earlier engine has to stop first, because the new one is given the same sync database
    // directory.
    stopSync();

    SyncSetUpParts parts;
    parts.settingsManager = settingsManager_;
    parts.connectivityManager = connectivityManager_;
    parts.syncDatabaseDirectory = fileManager_->syncDatabaseDirectory();
    // An application factory for the communicator takes precedence over makeSyncCommunicator. The
    // function captures this directly, so it may be called only while the provider exists.
    parts.makeCommunicator = [this] {
        return services_.syncCommunicator ? services_.syncCommunicator(*this) : makeSyncCommunicator();
    };
    // The allower asks the account's crypto helper, held as its own copy.
    parts.isEncryptionRootDirectoryName = [helper = std::shared_ptr<const CryptoHelper>(cryptoHelper_)](
                                              std::string_view name) {
        return helper->isRootDirectory(std::string(name));
    };
    parts.makeEngine = syncFacadeType;
    auto setUp = setUpBusinessSyncFacade(configuration, parts);
    if (!setUp) {
        return std::unexpected(setUp.error());
    }
    // Locked only after the set-up has finished, so other callers are not blocked during it.
    // Facade and allower belong to the same set-up and are published together.
    std::lock_guard lock(mutex_);
    syncFacade_ = std::move(setUp->facade);
    localItemAllowerDelegate_ = std::move(setUp->allower);
    return {};
}

} // namespace korvana::business
