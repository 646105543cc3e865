#pragma once

#include <KorvanaBusiness/BusinessError.h>
#include <KorvanaBusiness/BusinessSyncFacade.h>
#include <KorvanaBusiness/ConnectivityManager.h>
#include <KorvanaBusiness/SyncFacadeConfiguration.h>

#include <KorvanaSync/core/SyncSubscriptionUpdaterDelegate.h>

#include <KorvanaCommon/Result.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace korvana::settings {
class SettingsManagerProtocol;
}
namespace korvana::sync {
class SyncAPICommunicator;
class SyncFacade;
class SyncStatusDelegate;
} // namespace korvana::sync

namespace korvana::business {

/// The business sync facade over one engine: forwards to the engine, keeps
/// the selective-sync choice in the keychain item "macOS.selectiveSyncPaths"
/// of the settings (a JSON array of items, read anew on every access), turns
/// it into the engine's subscriptions, takes back every subscription set the
/// engine reports, and passes connectivity changes on.
///
/// No queue or lock of its own: each operation runs on the caller's thread
/// (the engine expects the main thread); the settings are thread-safe.
class KvBusinessSyncFacade final : public InternalBusinessSyncFacade,
                                   public sync::SyncSubscriptionUpdaterDelegate,
                                   public ConnectivityChangeSubscriber,
                                   public std::enable_shared_from_this<KvBusinessSyncFacade> {
public:
    KvBusinessSyncFacade(std::shared_ptr<sync::SyncFacade> syncFacade,
                         std::shared_ptr<settings::SettingsManagerProtocol> settingsManager);

    /// Wraps `engine` and starts it: makes the facade the engine's
    /// subscription updater, subscribes it to `connectivityManager` (its
    /// refusal fails the set-up before the engine is set up), hands the engine
    /// the current connectivity and calls the engine's `setup()`.
    static common::Result<std::shared_ptr<KvBusinessSyncFacade>, BusinessError> start(
        std::shared_ptr<sync::SyncFacade> engine, std::shared_ptr<settings::SettingsManagerProtocol> settingsManager,
        const std::shared_ptr<ConnectivityManager>& connectivityManager);

    /// Ends this set-up: leaves the connectivity subscribers (a refusal is
    /// ignored) and tears the engine down.
    void stop(ConnectivityManager& connectivityManager);

    const std::shared_ptr<sync::SyncFacade>& syncFacade() const noexcept { return syncFacade_; }

    // BusinessSyncFacade
    std::shared_ptr<sync::LocalChangesListener> localChangesListener() const override;
    bool isDowloading() const override;
    bool isUploading() const override;
    sync::SyncStatus syncStatus() const override;
    SelectiveSyncItems selectiveSyncItems() const override;
    void setSelectiveSyncItems(const SelectiveSyncItems& items) override;
    bool shouldSyncAllFolders() const override;
    std::vector<sync::SyncErrorContainer> allErrors() const override;
    std::shared_ptr<sync::RemoteActivityObservable> remoteActivityObserver() const override;
    void listenForRemoteChanges() override;
    void enableSync(bool enabled) override;
    sync::KvItemSyncStatus itemStatus(const std::filesystem::path& forURL) override;
    common::Result<std::optional<std::string>, sync::SyncResolverError> remoteIdentifier(
        const std::filesystem::path& forLocalURL) override;

    // SyncSubscriptionUpdaterDelegate
    void subscriptionsWereUpdated(const std::vector<sync::SubscribableItem>& items) override;

    // ConnectivityChangeSubscriber
    void connectionChanged(ConnectivityManager& connectivityManager) override;
    Identifier<UUID> identifier() const override { return identifier_; }

private:
    Identifier<UUID> identifier_;
    std::shared_ptr<sync::SyncFacade> syncFacade_;
    std::shared_ptr<settings::SettingsManagerProtocol> settingsManager_;
};

/// Makes the engine from its dependencies, status delegate, remote
/// operations, local-item allower and account identifier. The production
/// factory is `defaultSyncEngineFactory()`.
using SyncEngineFactory = std::function<common::Result<std::shared_ptr<sync::SyncFacade>, BusinessError>(
    sync::SyncFacadeDependencies dependencies, std::weak_ptr<sync::SyncStatusDelegate> statusDelegate,
    std::shared_ptr<sync::SyncAPICommunicator> communicator,
    std::shared_ptr<sync::SyncLocalItemAllowerDelegate> allower, const std::string& accountID)>;

/// The engine of the sync library; its set-up failure becomes `setup` with
/// the engine's description.
SyncEngineFactory defaultSyncEngineFactory();

/// What a sync set-up needs besides the configuration.
struct SyncSetUpParts {
    std::shared_ptr<settings::SettingsManagerProtocol> settingsManager;
    std::shared_ptr<ConnectivityManager> connectivityManager;
    /// The folder of the sync databases.
    std::filesystem::path syncDatabaseDirectory;
    /// The remote operations the engine uses (the sync API communicator).
    std::function<std::shared_ptr<sync::SyncAPICommunicator>()> makeCommunicator;
    KvSyncLocalItemAllowerDelegate::EncryptionRootNameTest isEncryptionRootDirectoryName =
        &KvSyncLocalItemAllowerDelegate::disabledEncryptionRootNameTest;
    SyncEngineFactory makeEngine = defaultSyncEngineFactory();
};

/// One sync set-up's result; the caller keeps the allower as long as the
/// facade.
struct SyncSetUp {
    std::shared_ptr<KvBusinessSyncFacade> facade;
    std::shared_ptr<KvSyncLocalItemAllowerDelegate> allower;
};

/// Sets up sync for the signed-in account: fails with `setup` ("Tried to
/// setup syncFacade without a user") when no account identifier is
/// persisted; otherwise builds the communicator, the engine's dependencies
/// and the allower, creates the engine and starts the business sync facade
/// over it.
common::Result<SyncSetUp, BusinessError> setUpBusinessSyncFacade(const SyncFacadeConfiguration& configuration,
                                                                 const SyncSetUpParts& parts);

} // namespace korvana::business
