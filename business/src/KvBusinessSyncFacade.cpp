/*
 * Connects the sync engine with the stored folder choice and with connectivity changes. Most calls
 * are passed straight to the engine, while the selective-sync choice lives in the settings and is
 * read from there each time it is needed. The engine reports changed subscriptions back to the
 * facade, which writes them to the same settings. Setup at the end of the file builds the
 * communicator, the engine and the facade in that order and stops at the first failure.
 */
#include <KorvanaBusiness/KvBusinessSyncFacade.h>

#include <KorvanaBusiness/BusinessLog.h>

#include <KorvanaSync/core/SyncFacade.h>
#include <KorvanaSync/core/SyncFacadeImplementation.h>
#include <KorvanaSync/remote/SubscribableItem.h>

#include <KorvanaSettings/SettingsManagerProtocol.h>

namespace korvana::business {

KvBusinessSyncFacade::KvBusinessSyncFacade(std::shared_ptr<sync::SyncFacade> syncFacade,
                                           std::shared_ptr<settings::SettingsManagerProtocol> settingsManager)
    : identifier_{UUID::random()}
    , syncFacade_(std::move(syncFacade))
    , settingsManager_(std::move(settingsManager))
{
}

// Creation is split from the constructor because the facade registers itself with two other
// objects, and that needs an existing shared pointer.
common::Result<std::shared_ptr<KvBusinessSyncFacade>, BusinessError> KvBusinessSyncFacade::start(
    std::shared_ptr<sync::SyncFacade> engine, std::shared_ptr<settings::SettingsManagerProtocol> settingsManager,
    const std::shared_ptr<ConnectivityManager>& connectivityManager)
{
    auto facade = std::make_shared<KvBusinessSyncFacade>(std::move(engine), std::move(settingsManager));
    // The delegate is in place before setup(), so subscription updates that arise during setup
    // already have a receiver.
    facade->syncFacade_->setSyncSubscriptionUpdaterDelegate(facade);
    // On failure the engine has not been set up, so there is nothing to tear down before
    // returning.
    if (auto added = connectivityManager->add(facade); !added) {
        BusinessLog::channel(BusinessLogChannel::sync).error("the sync facade cannot follow connectivity changes");
        return std::unexpected(BusinessError::setup("the sync facade cannot follow connectivity changes"));
    }
    // The current connection state is passed on by hand before setup(), so the engine does not
    // have to wait for the next change to learn it.
    facade->connectionChanged(*connectivityManager);
    facade->syncFacade_->setup();
    return facade;
}

// Undoes start() in reverse: connectivity changes are cut off first, so they are not forwarded to
// an engine that is already torn down.
void KvBusinessSyncFacade::stop(ConnectivityManager& connectivityManager)
{
    (void)connectivityManager.remove(*this);
    syncFacade_->tearDown();
}

std::shared_ptr<sync::LocalChangesListener> KvBusinessSyncFacade::localChangesListener() const
{
    return syncFacade_->localChangesListener();
}

bool KvBusinessSyncFacade::isDowloading() const
{
    return syncFacade_->isDowloading();
}

bool KvBusinessSyncFacade::isUploading() const
{
    return syncFacade_->isUploading();
}

sync::SyncStatus KvBusinessSyncFacade::syncStatus() const
{
    return syncFacade_->syncStatus();
}

// Decodes the stored paths on each call, so a change in the settings is seen at once and no copy
// can go stale.
SelectiveSyncItems KvBusinessSyncFacade::selectiveSyncItems() const
{
    return selectiveSyncItemsFrom(settingsManager_->selectiveSyncPaths());
}

void KvBusinessSyncFacade::setSelectiveSyncItems(const SelectiveSyncItems& items)
{
    auto encoded = encodeSelectiveSyncItems(items);
    if (!encoded) {
        // Nothing half-written stays behind: the next read gives the default.
        BusinessLog::channel(BusinessLogChannel::sync).error("the selective-sync choice cannot be encoded");
    }
    // This also runs when encoding failed. The absent value then replaces the earlier choice.
    settingsManager_->setSelectiveSyncPaths(std::move(encoded));
}

bool KvBusinessSyncFacade::shouldSyncAllFolders() const
{
    return isRecursiveRootItemOnly(selectiveSyncItems());
}

std::vector<sync::SyncErrorContainer> KvBusinessSyncFacade::allErrors() const
{
    return syncFacade_->allErrors();
}

std::shared_ptr<sync::RemoteActivityObservable> KvBusinessSyncFacade::remoteActivityObserver() const
{
    return syncFacade_->remoteActivityObserver();
}

// Passes the complete stored choice to the engine, not just what changed since the last call.
void KvBusinessSyncFacade::listenForRemoteChanges()
{
    std::vector<sync::SubscribableItem> directories;
    for (const auto& item : selectiveSyncItems()) {
        directories.emplace_back(std::filesystem::path(item.path), item.isRecursive, item.remoteIdentifier);
    }
    syncFacade_->listenForRemoteChanges(directories);
}

void KvBusinessSyncFacade::enableSync(bool enabled)
{
    syncFacade_->enableSync(enabled);
}

sync::KvItemSyncStatus KvBusinessSyncFacade::itemStatus(const std::filesystem::path& forURL)
{
    return syncFacade_->itemStatus(forURL);
}

common::Result<std::optional<std::string>, sync::SyncResolverError> KvBusinessSyncFacade::remoteIdentifier(
    const std::filesystem::path& forLocalURL)
{
    return syncFacade_->remoteIdentifier(forLocalURL);
}

// The way back from listenForRemoteChanges: the engine's list replaces the stored choice as a
// whole. It only writes to the settings and does not start listening again, so the two methods do
// not call each other in a circle.
void KvBusinessSyncFacade::subscriptionsWereUpdated(const std::vector<sync::SubscribableItem>& items)
{
    SelectiveSyncItems converted;
    converted.reserve(items.size());
    for (const auto& item : items) {
        // The item keeps its path in one standard form: a leading "/", no
        // trailing one, so "/Photos" comes back as "/Photos".
        converted.emplace_back(item.relativeLocalURL().string(), item.recursive(), item.remoteIdentifier());
    }
    setSelectiveSyncItems(converted);
}

// Also called directly by start() to pass on the first state. It asks the manager for the present
// state, as the call itself carries none.
void KvBusinessSyncFacade::connectionChanged(ConnectivityManager& connectivityManager)
{
    syncFacade_->internetConnectionAvailabilityDidChange(connectivityManager.hasInternetConnection());
}

// Gives the factory that builds the real engine. As it is an ordinary function value,
// SyncSetUpParts can carry a different one.
SyncEngineFactory defaultSyncEngineFactory()
{
    return [](sync::SyncFacadeDependencies dependencies, std::weak_ptr<sync::SyncStatusDelegate> statusDelegate,
              std::shared_ptr<sync::SyncAPICommunicator> communicator,
              std::shared_ptr<sync::SyncLocalItemAllowerDelegate> allower,
              const std::string& accountID) -> common::Result<std::shared_ptr<sync::SyncFacade>, BusinessError> {
        auto engine = sync::SyncFacadeImplementation::make(std::move(dependencies), std::move(statusDelegate),
                                                           std::move(communicator), std::move(allower), accountID);
        if (!engine) {
            // Only the text of the engine's error survives; its type is replaced by a setup error.
            return std::unexpected(BusinessError::setup(engine.error().description()));
        }
        // The result must hold a pointer to the interface, so the pointer to the implementation is
        // converted explicitly.
        return std::shared_ptr<sync::SyncFacade>(std::move(*engine));
    };
}

// Checks the cheap preconditions first: without an account no communicator is made, and without a
// communicator no engine. The engine starts working only in the last step, inside start().
common::Result<SyncSetUp, BusinessError> setUpBusinessSyncFacade(const SyncFacadeConfiguration& configuration,
                                                                 const SyncSetUpParts& parts)
{
    const auto accountID = parts.settingsManager->persistedAccountId();
    if (!accountID) {
        return std::unexpected(BusinessError::setup("Tried to setup syncFacade without a user"));
    }
    // An unset factory and a factory that returns null lead to the same error.
    auto communicator = parts.makeCommunicator ? parts.makeCommunicator() : nullptr;
    if (!communicator) {
        return std::unexpected(BusinessError::setup("no sync communicator"));
    }
    auto dependencies = makeKvSyncFacadeDependencies(configuration, parts.syncDatabaseDirectory);
    // The engine and the returned result share this one object, so the caller holds the same
    // allower that the engine asks.
    auto allower = std::make_shared<KvSyncLocalItemAllowerDelegate>(parts.isEncryptionRootDirectoryName);
    auto engine = parts.makeEngine(std::move(dependencies), configuration.weakSyncStatusDelegate(),
                                   std::move(communicator), allower, *accountID);
    if (!engine) {
        return std::unexpected(engine.error());
    }
    auto facade = KvBusinessSyncFacade::start(std::move(*engine), parts.settingsManager, parts.connectivityManager);
    if (!facade) {
        return std::unexpected(facade.error());
    }
    return SyncSetUp{std::move(*facade), std::move(allower)};
}

} // namespace korvana::business
