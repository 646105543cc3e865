#pragma once

#include <KorvanaBusiness/APIFacade.h>
#include <KorvanaBusiness/BackupFacade.h>
#include <KorvanaBusiness/BusinessSyncFacade.h>
#include <KorvanaBusiness/DebugManager.h>
#include <KorvanaBusiness/FacadeConfiguration.h>
#include <KorvanaBusiness/FacadeServices.h>
#include <KorvanaBusiness/ItemServices.h>
#include <KorvanaBusiness/KvBusinessSyncFacade.h>
#include <KorvanaBusiness/SelectiveSyncItem.h>
#include <KorvanaBusiness/SyncFacadeConfiguration.h>
#include <KorvanaBusiness/SmallTypes.h>

#include <KorvanaCommon/Result.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korvana::api {
class KvLoginWebViewController;
}
namespace korvana::caching {
class CachingManager;
}
namespace korvana::settings {
class SettingsManagerProtocol;
}

namespace korvana::business {

class BasicItem;
class ComponentProvider;
class UserManager;

using ItemsCompletion = BusinessCompletion<std::vector<std::shared_ptr<BasicItem>>>;

/// Everything the application asks of the business layer.
class BusinessFacade {
public:
    virtual ~BusinessFacade() = default;

    virtual std::shared_ptr<UserManager> userManager() const = 0;
    virtual std::shared_ptr<BackupFacade> backup() = 0;
    /// Null when no upload pipeline is installed.
    virtual std::shared_ptr<BusinessUploadManager> upload() const = 0;
    virtual std::shared_ptr<DownloadManager> download() const = 0;
    virtual std::shared_ptr<settings::SettingsManagerProtocol> settings() const = 0;
    virtual std::shared_ptr<ConnectivityManager> connectivity() const = 0;
    virtual std::shared_ptr<BusinessSyncFacade> syncFacade() const = 0;
    virtual DebugManager& debug() = 0;
    virtual std::shared_ptr<OfflineManager> offline() const = 0;

    virtual void connectAPI(ConnectAPIOptions options, DoneCompletion completion) = 0;
    virtual bool reconnectNeededForFileProvider(bool shouldResetSystem) = 0;
    virtual void handleEventsForBackgroundSession(const std::string& identifier, std::function<void()> completion) = 0;
    virtual std::shared_ptr<api::KvLoginWebViewController> loginViewController(
        std::function<void(bool)> processing, bool scrollWebViewToTopOnFinish, bool disableNavigationMenuItems,
        DoneCompletion completion) = 0;
    virtual void refetchUser(DoneCompletion completion) = 0;
    virtual void logout(LogoutReason reason, DoneCompletion completion) = 0;
    virtual void refetchFeatures(DoneCompletion completion) = 0;
    virtual void sharedItems(ItemsCompletion completion) = 0;
    virtual void sharedExternalItems(ItemsCompletion completion) = 0;
    virtual void clearCache(std::function<void()> completion) = 0;
    virtual void setAccessToken(const std::string& token) = 0;
    virtual void setRefreshToken(const std::string& token) = 0;
    virtual DirectoryListing::SortOption sortOption() const = 0;
    virtual void setSortOption(DirectoryListing::SortOption option, std::function<void()> completion) = 0;
    virtual common::Result<void, BusinessError> setupSync(const SyncEngineFactory& syncFacadeType,
                                                          const SyncFacadeConfiguration& configuration) = 0;
    virtual std::optional<std::vector<SelectiveSyncItem>> selectiveSyncItemsForUser() = 0;
    virtual common::Result<std::shared_ptr<caching::CachingManager>, BusinessError> setupCachingManager(
        const caching::CachingManagerFactory& type) = 0;
};

/// The entry object of the business layer: the application builds one and
/// keeps it for the process. Completions reach the caller on the main queue
/// (at once when the caller is on the main thread).
class KorvanaFacade final : public BusinessFacade, public std::enable_shared_from_this<KorvanaFacade> {
    struct PrivateTag {};

public:
    /// Builds the component provider, sets the REST client up once per
    /// process, installs the token persistor for the configured keychain
    /// account, builds the debug hooks and runs the first-launch clean-up.
    /// Fails with the component provider's or the REST client's error.
    static common::Result<std::shared_ptr<KorvanaFacade>, BusinessError> make(KvFacadeConfiguration configuration,
                                                                             DependencyProvider dependencyProvider);

    KorvanaFacade(PrivateTag, KvFacadeConfiguration configuration, std::shared_ptr<ComponentProvider> components);

    const KvFacadeConfiguration& configuration() const noexcept { return configuration_; }
    const std::shared_ptr<ComponentProvider>& components() const noexcept { return components_; }

    std::shared_ptr<UserManager> userManager() const override;
    /// Built on the first read while the user's features enable backup, a
    /// backup manager type is installed and the features carry a usable root
    /// folder; kept from then on, but answered only while backup stays
    /// enabled.
    std::shared_ptr<BackupFacade> backup() override;
    std::shared_ptr<BusinessUploadManager> upload() const override;
    std::shared_ptr<DownloadManager> download() const override;
    std::shared_ptr<settings::SettingsManagerProtocol> settings() const override;
    std::shared_ptr<ConnectivityManager> connectivity() const override;
    std::shared_ptr<BusinessSyncFacade> syncFacade() const override;
    DebugManager& debug() override { return *debug_; }
    std::shared_ptr<OfflineManager> offline() const override;

    /// Not signed in → `notLoggedIn`, then offline → `noConnection` (both
    /// before any request); else the user and, as the options say, the
    /// features are fetched.
    void connectAPI(ConnectAPIOptions options, DoneCompletion completion) override;
    bool reconnectNeededForFileProvider(bool shouldResetSystem) override;
    void handleEventsForBackgroundSession(const std::string& identifier, std::function<void()> completion) override;
    std::shared_ptr<api::KvLoginWebViewController> loginViewController(std::function<void(bool)> processing,
                                                                        bool scrollWebViewToTopOnFinish,
                                                                        bool disableNavigationMenuItems,
                                                                        DoneCompletion completion) override;
    void refetchUser(DoneCompletion completion) override;
    /// The server logout, then the local reset (also when the server call
    /// failed), then the server's result.
    void logout(LogoutReason reason, DoneCompletion completion) override;
    void refetchFeatures(DoneCompletion completion) override;
    void sharedItems(ItemsCompletion completion) override;
    void sharedExternalItems(ItemsCompletion completion) override;
    void clearCache(std::function<void()> completion) override;
    void setAccessToken(const std::string& token) override;
    void setRefreshToken(const std::string& token) override;
    DirectoryListing::SortOption sortOption() const override;
    void setSortOption(DirectoryListing::SortOption option, std::function<void()> completion) override;
    common::Result<void, BusinessError> setupSync(const SyncEngineFactory& syncFacadeType,
                                                  const SyncFacadeConfiguration& configuration) override;
    std::optional<std::vector<SelectiveSyncItem>> selectiveSyncItemsForUser() override;
    common::Result<std::shared_ptr<caching::CachingManager>, BusinessError> setupCachingManager(
        const caching::CachingManagerFactory& type) override;

    /// The suite key of the first-launch marker.
    static constexpr const char* appLaunchedPreviouslyKey = "KvFacade.AppLaunchedPreviously";

private:
    void handleFirstLaunchBehaviour();
    void refetchUser(ConnectAPIOptions options, DoneCompletion completion);
    /// Returns the layer to a clean state; `logout` also drops the tokens and
    /// the sync engine. Never from the download or offline batches' queues.
    void resetSystem(bool logout);

    const KvFacadeConfiguration configuration_;
    const std::shared_ptr<ComponentProvider> components_;
    std::unique_ptr<DebugManager> debug_;
    std::mutex backupMutex_;
};

} // namespace korvana::business
