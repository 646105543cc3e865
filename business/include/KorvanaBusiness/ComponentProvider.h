#pragma once

#include <KorvanaBusiness/APIFacade.h>
#include <KorvanaBusiness/BackupFacade.h>
#include <KorvanaBusiness/FacadeConfiguration.h>
#include <KorvanaBusiness/FacadeServices.h>
#include <KorvanaBusiness/ItemServices.h>
#include <KorvanaBusiness/KorvanaItems.h>
#include <KorvanaBusiness/KvBusinessSyncFacade.h>
#include <KorvanaBusiness/SyncFacadeConfiguration.h>

#include <KorvanaCommon/Result.h>

#include <memory>
#include <mutex>

namespace korvana::caching {
class CachingManager;
}
namespace korvana::crypto {
class CryptoManager;
}

namespace korvana::business {

class KorvanaConnectivityManager;
class KorvanaFileManager;
class LocalRemoteIdentifierSource;
class KvCachingHelper;
class KvUserManager;

/// The business layer's dependency container: builds every manager of the
/// layer in a fixed order, wires them to each other and to the connectivity
/// manager, and sets up the sync engine. Items reach every manager through it.
///
/// Services whose factory the application did not install are absent (null);
/// see `FacadeServices.h`.
class ComponentProvider final : public std::enable_shared_from_this<ComponentProvider> {
    struct PrivateTag {};

public:
    /// Builds and wires the managers in this order: file manager, caching
    /// manager, caching helper (its expiry checks started), cacheable-item
    /// converter, connectivity manager, the offline and online
    /// API facades and the switching API facade, crypto helper, quota
    /// manager, download manager, offline manager, user manager, the "App
    /// Uploads" upload manager, directory manager, search manager, sharing
    /// manager; then the back references, then the download and upload
    /// managers join the connectivity subscribers. Fails with the error of
    /// the step that failed.
    static common::Result<std::shared_ptr<ComponentProvider>, BusinessError> make(
        const DependencyProvider& dependencyProvider, const KvFacadeConfiguration& configuration);

    explicit ComponentProvider(PrivateTag) {}

    const KvFacadeConfiguration& configuration() const noexcept { return configuration_; }
    const std::shared_ptr<KorvanaFileManager>& fileManager() const noexcept { return fileManager_; }
    const std::shared_ptr<KvCachingHelper>& cachingHelper() const noexcept { return cachingHelper_; }
    /// The one converter between items and cache records; every component
    /// that touches the item cache gets it with the caching helper.
    const std::shared_ptr<const KorvanaCacheableItemConverter>& cacheableItemConverter() const noexcept
    {
        return cacheableItemConverter_;
    }
    const std::shared_ptr<SearchManager>& searchManager() const noexcept { return searchManager_; }
    const std::shared_ptr<OfflineManager>& offlineManager() const noexcept { return offlineManager_; }
    const backup::BackupManagerFactory& backupManagerType() const noexcept { return backupManagerType_; }
    const std::shared_ptr<settings::SettingsManagerProtocol>& settingsManager() const noexcept
    {
        return settingsManager_;
    }
    const std::shared_ptr<SharingManager>& sharingManager() const noexcept { return sharingManager_; }
    const std::shared_ptr<KvUserManager>& userManager() const noexcept { return userManager_; }
    const std::shared_ptr<CryptoHelper>& cryptoHelper() const noexcept { return cryptoHelper_; }
    const std::shared_ptr<QuotaManager>& quotaManager() const noexcept { return quotaManager_; }
    const std::shared_ptr<KorvanaConnectivityManager>& connectivityManager() const noexcept
    {
        return connectivityManager_;
    }
    const std::shared_ptr<BusinessUploadManager>& uploadManager() const noexcept { return uploadManager_; }
    const std::shared_ptr<DownloadManager>& downloadManager() const noexcept { return downloadManager_; }
    const std::shared_ptr<DirectoryManager>& directoryManager() const noexcept { return directoryManager_; }
    const BusinessServiceFactories& services() const noexcept { return services_; }

    /// Changeable: the API facade (the item services follow it), the backup
    /// facade (set once the facade builds it), the business sync facade and
    /// the local-item allower of the last sync set-up.
    std::shared_ptr<APIFacade> apiFacade() const;
    void setAPIFacade(std::shared_ptr<APIFacade> apiFacade);
    std::shared_ptr<BackupFacade> backupFacade() const;
    void setBackupFacade(std::shared_ptr<BackupFacade> backupFacade);
    std::shared_ptr<KvBusinessSyncFacade> syncFacade() const;
    std::shared_ptr<KvSyncLocalItemAllowerDelegate> localItemAllowerDelegate() const;

    /// Builds the sync engine (`syncFacadeType`) for the persisted account
    /// and the business sync facade around it (`setUpBusinessSyncFacade`),
    /// with the communicator from the installed factory, or else
    /// `makeSyncCommunicator()`. Without a persisted account it fails with
    /// `setup("Tried to setup syncFacade without a user")`, without an engine
    /// factory with `dependency`; these change nothing. Otherwise the previous set-up is
    /// stopped first, even if the new one then fails. Callers serialise their
    /// calls.
    common::Result<void, BusinessError> setupSync(const SyncEngineFactory& syncFacadeType,
                                                  const SyncFacadeConfiguration& configuration);
    /// The sync engine's remote operations as the program has them: a
    /// `KorvanaSyncAPICommunicator` over the API facade, the upload manager's
    /// single requests over it, the account's crypto helper and the quota
    /// manager.
    std::shared_ptr<sync::SyncAPICommunicator> makeSyncCommunicator() const;
    /// Stops the current sync set-up (leaves the connectivity subscribers,
    /// tears the engine down) and forgets it; nothing without one.
    void stopSync();
    /// Puts the app uploads' queue on disk now, so that nothing a change
    /// asked to save is lost when the program ends.
    void saveUploadQueue();

    /// The services items made now reach: the API facade, the remote
    /// listing over it, the stored sort option and the temporary folder.
    std::shared_ptr<const ItemServices> itemServices() const;
    /// What the signed-in account contributes to items made now: its home
    /// directory and the item services.
    ItemContext itemContext() const;

private:
    void setupStaticDependencies();
    /// The item services over `apiFacade`.
    std::shared_ptr<const ItemServices> makeItemServices(std::shared_ptr<APIFacade> apiFacade) const;

    KvFacadeConfiguration configuration_;
    BusinessServiceFactories services_;
    std::shared_ptr<KorvanaFileManager> fileManager_;
    std::shared_ptr<caching::CachingManager> cachingManager_;
    std::shared_ptr<crypto::CryptoManager> cryptoManager_;
    std::shared_ptr<KvCachingHelper> cachingHelper_;
    std::shared_ptr<const KorvanaCacheableItemConverter> cacheableItemConverter_;
    std::shared_ptr<SearchManager> searchManager_;
    std::shared_ptr<OfflineManager> offlineManager_;
    backup::BackupManagerFactory backupManagerType_;
    std::shared_ptr<settings::SettingsManagerProtocol> settingsManager_;
    std::shared_ptr<SharingManager> sharingManager_;
    std::shared_ptr<KvUserManager> userManager_;
    std::shared_ptr<CryptoHelper> cryptoHelper_;
    std::shared_ptr<QuotaManager> quotaManager_;
    std::shared_ptr<KorvanaConnectivityManager> connectivityManager_;
    std::shared_ptr<BusinessUploadManager> uploadManager_;
    std::shared_ptr<DownloadManager> downloadManager_;
    std::shared_ptr<DirectoryManager> directoryManager_;

    /// Answers the local items made for sharing from the current sync set-up;
    /// the item factory holds it weakly.
    std::shared_ptr<LocalRemoteIdentifierSource> remoteIdentifierSource_;

    mutable std::mutex mutex_;
    std::shared_ptr<APIFacade> apiFacade_;
    std::shared_ptr<BackupFacade> backupFacade_;
    std::shared_ptr<const ItemServices> itemServices_;
    std::shared_ptr<KvBusinessSyncFacade> syncFacade_;
    std::shared_ptr<KvSyncLocalItemAllowerDelegate> localItemAllowerDelegate_;
};

} // namespace korvana::business
