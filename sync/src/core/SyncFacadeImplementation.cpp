/*
 * Builds the sync engine and steers it through its life. make wires the parts together, setup runs
 * the start-up jobs, enableSync pauses and resumes, and tearDown ends everything for good. A
 * choice of directories passes through startSync, which ignores it, parks it until set-up is done,
 * or takes it on; after an optional clean-up, startSyncContinuation opens the change channel.
 * Callbacks that return to the facade hold it weakly, so pending work does not keep it alive, and
 * the steps that start or resume syncing check isTornDown_ first.
 */
#include <KorvanaSync/core/SyncFacadeImplementation.h>

#include <KorvanaSync/core/ConflictSuffix.h>
#include <KorvanaSync/core/KorvanaSync.h>
#include <KorvanaSync/core/KvFirstStepSyncTask.h>
#include <KorvanaSync/core/KvSecondStepSyncTask.h>
#include <KorvanaSync/core/MaintenanceTasksContainer.h>
#include <KorvanaSync/core/ProcessActivity.h>
#include <KorvanaSync/core/QuietMemoryRelease.h>
#include <KorvanaSync/core/SyncLog.h>
#include <KorvanaSync/core/SyncResolver.h>
#include <KorvanaSync/core/SyncStatusDelegate.h>
#include <KorvanaSync/core/SyncSubscriptionUpdaterDelegate.h>
#include <KorvanaSync/hashes/KvFileContentHashProviderScheduler.h>
#include <KorvanaSync/hashes/KvHashUpdaterScheduler.h>
#include <KorvanaSync/local/KvLocalChangesChecker.h>
#include <KorvanaSync/local/KvLocalItemIgnoreDecider.h>
#include <KorvanaSync/local/LocalChangesListenerImplementation.h>
#include <KorvanaSync/local/LocalItem.h>
#include <KorvanaSync/persistence/PersistenceManager.h>
#include <KorvanaSync/persistence/PersistenceUpdateForwarder.h>
#include <KorvanaSync/remote/KvRemoteNoiseObserver.h>
#include <KorvanaSync/remote/OngoingRequestManager.h>
#include <KorvanaSync/remote/ReconnectionTask.h>
#include <KorvanaSync/remote/RemoteActivityObserver.h>
#include <KorvanaSync/remote/RemoteChangeListenerManager.h>
#include <KorvanaSync/remote/RemoteChangesListenerError.h>
#include <KorvanaSync/remote/SyncAPICommunicatorImplementation.h>
#include <KorvanaSync/remote/WebSocketManager.h>
#include <KorvanaSync/resolver/APIHierarchyResolver.h>
#include <KorvanaSync/resolver/KvAPIItemResolverFactory.h>
#include <KorvanaSync/resolver/NameHashUpdater.h>
#include <KorvanaSync/selective/SelectiveSyncHandler.h>
#include <KorvanaSync/status/ItemSyncStatusObserver.h>
#include <KorvanaSync/status/KvItemSyncStatusService.h>
#include <KorvanaSync/status/SyncErrorGatherer.h>
#include <KorvanaSync/status/SyncTaskStatus.h>
#include <KorvanaSync/transfers/ChunkSizeManager.h>
#include <KorvanaSync/transfers/DownloadManager.h>
#include <KorvanaSync/transfers/TransferManagers.h>
#include <KorvanaSync/transfers/UploadManager.h>

#include <KorvanaPlatform/Clock.h>
#include <KorvanaPlatform/DispatchGroup.h>
#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/FreeSpace.h>
#include <KorvanaPlatform/MainThread.h>
#include <KorvanaPlatform/WebSocket.h>

#include <algorithm>
#include <chrono>
#include <string_view>
#include <utility>

namespace korvana::sync {
namespace {

using namespace std::chrono_literals;

/// The change channel's endpoint below the service's host.
constexpr std::string_view webSocketPath = "/2.1/subscribe";
// webSocketURLRequest turns this into the request's timeout, 60000 milliseconds.
constexpr auto webSocketTimeout = 60s;
constexpr auto noiseLifetime = 10s;
constexpr auto apiRequestDelay = 100ms;
constexpr auto createDirectoryRequestDelay = 2s;

// The list takes over the iteration order of the set. startSyncContinuation later compares such a
// list with the observed one, where order counts.
std::vector<SubscribableItem> listOf(const SubscribableItemSet& set)
{
    return {set.begin(), set.end()};
}

/// Runs `block` on the main thread: at once when already there, otherwise posted.
void onMain(std::function<void()> block)
{
    // On the main thread the block has already finished when onMain returns, so a caller must not
    // count on it being deferred.
    if (platform::isMainThread()) {
        block();
    } else {
        platform::DispatchQueue::main()->async(std::move(block));
    }
}

bool isSchemeCharacter(char c)
{
    // The ranges are written out in ASCII, so the result does not depend on the locale, as it
    // would with std::isalnum.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}

/// Characters that may stand in an authority ("user@host:port") as written.
bool isAuthorityCharacter(char c)
{
    // Read as unsigned, bytes from 0x80 up fail the test against 0x7F whether or not char is
    // signed, so host names outside ASCII are refused along with spaces and control characters.
    // '@', ':' and the square brackets pass, because user parts, ports and IPv6 hosts need them.
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7F && c != '/' && c != '?' && c != '#' && c != '\\' && c != '"' && c != '<' &&
           c != '>' && c != '`' && c != '{' && c != '}' && c != '|' && c != '^';
}

} // namespace

// Keeps the authority and the query of the API's base URL and replaces its scheme and path; a
// fragment is dropped. With the authority "host:8443", the path "/2.0" and the query "?x=1", the
// part after the new scheme reads "host:8443/2.1/subscribe?x=1". A base that cannot be split this
// way, or that has no host, gives an invalidBaseURL error.
common::Result<platform::WebSocketRequest, RemoteChangesListenerError> SyncFacadeImplementation::webSocketURLRequest(
    const std::string& forApiBaseURL)
{
    const auto invalidComponents = [&] {
        return std::unexpected(RemoteChangesListenerError::withText(
            RemoteChangesListenerError::Kind::invalidBaseURL, "Impossible to get URLComponents from " + forApiBaseURL));
    };
    // scheme "://" authority [path] ["?" query] ["#" fragment]
    const auto schemeEnd = forApiBaseURL.find("://");
    // A missing separator and an empty scheme are both refused. The scheme is only checked here;
    // it is not carried over into the result.
    if (schemeEnd == std::string::npos || schemeEnd == 0 ||
        !std::all_of(forApiBaseURL.begin(), forApiBaseURL.begin() + static_cast<std::ptrdiff_t>(schemeEnd),
                     isSchemeCharacter)) {
        return invalidComponents();
    }
    const auto authorityStart = schemeEnd + 3;
    // The search starts behind "://", or the slashes of the separator itself would end the
    // authority at once.
    auto authorityEnd = forApiBaseURL.find_first_of("/?#", authorityStart);
    if (authorityEnd == std::string::npos) {
        authorityEnd = forApiBaseURL.size();
    }
    const std::string authority = forApiBaseURL.substr(authorityStart, authorityEnd - authorityStart);
    // std::all_of is true for an empty range, so an empty authority passes here and is caught by
    // the later check for an empty host.
    if (!std::all_of(authority.begin(), authority.end(), isAuthorityCharacter)) {
        return invalidComponents();
    }
    std::string query;
    if (const auto queryStart = forApiBaseURL.find('?', authorityEnd); queryStart != std::string::npos) {
        const auto fragment = forApiBaseURL.find('#', queryStart);
        // The query keeps its leading '?', so it can be appended to the path as it is, and it
        // stops before a fragment: "?x=1#top" gives "?x=1".
        query = forApiBaseURL.substr(queryStart, fragment == std::string::npos ? std::string::npos : fragment - queryStart);
    }
    // A URL needs a host: what follows a user part and precedes a port.
    const auto at = authority.rfind('@');
    const std::string hostAndPort = at == std::string::npos ? authority : authority.substr(at + 1);
    const auto colon = hostAndPort.rfind(':');
    const bool bracketed = hostAndPort.starts_with('[');
    // An IPv6 host has colons of its own, so a last colon that stands before the closing bracket
    // is no port separator. In "[::1]" the last colon is at 2 and the bracket at 4, so the text
    // stays whole; in "[::1]:443" the colon is at 5 and the host becomes "[::1]". A plain
    // "host:8443" gives "host".
    const std::string host =
        (colon == std::string::npos || (bracketed && hostAndPort.find(']') > colon)) ? hostAndPort
                                                                                      : hostAndPort.substr(0, colon);
    // An authority such as ":8443" or "user@" has valid characters but leaves nothing for the
    // host.
    if (host.empty()) {
        return std::unexpected(RemoteChangesListenerError::withText(
            RemoteChangesListenerError::Kind::invalidBaseURL,
            "Impossible to get URL from components built with: " + forApiBaseURL + " for path: " +
                std::string(webSocketPath)));
    }

    platform::WebSocketRequest request;
    // The scheme is fixed, so a base URL with a plain "http" scheme leads to a TLS channel too.
    // User part and port are taken over from the base unchanged.
    request.url = "wss://" + authority + std::string(webSocketPath) + query;
    request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(webSocketTimeout);
    for (const auto& [field, value] : KorvanaSync::RemoteChangeListener::WebSocket::customHeaders()) {
        // setValue takes the value first and the field second, the reverse of the order in which
        // the pair is unpacked.
        request.setValue(value, field);
    }
    request.subProtocols = KorvanaSync::RemoteChangeListener::WebSocket::urlProtocol();
    return request;
}

// Leaves the members to make, which fills them before it hands the object out. The other methods
// rely on this and use most parts without a null check.
SyncFacadeImplementation::SyncFacadeImplementation(PrivateTag) {}

SyncFacadeImplementation::~SyncFacadeImplementation()
{
    SyncLog::sync()->debug("SyncFacade deallocated");
}

// Creates the parts in the order in which they need each other: database, status, hashing, server
// access, transfers, the sync loop, and then the listeners built on it. The first failure is
// returned as it is, and the half-built facade is released together with what it holds. A
// successful result still needs setup, since startSync only parks directories until set-up is
// done.
common::Result<std::shared_ptr<SyncFacadeImplementation>, SyncResolverError> SyncFacadeImplementation::make(
    SyncFacadeDependencies dependencies, std::weak_ptr<SyncStatusDelegate> syncStatusDelegate,
    std::shared_ptr<SyncAPICommunicator> apiCommunicator,
    std::shared_ptr<SyncLocalItemAllowerDelegate> localItemAllowerDelegate, const std::string& accountID,
    std::shared_ptr<ProcessActivity> processActivity, std::shared_ptr<platform::FreeSpace> freeSpace)
{
    auto facade = std::make_shared<SyncFacadeImplementation>(PrivateTag{});
    SyncFacadeImplementation& engine = *facade;
    // Both names refer into dependencies, which therefore must not be moved from as a whole while
    // make is running.
    const auto& root = dependencies.rootSyncDirectoryURL;
    const auto& caFile = dependencies.trustedCertificatesFile;

    engine.reconnectionTask_ = std::make_shared<ReconnectionTask>(dependencies.reconnectionDelay);
    engine.remoteActivityObserverInternal_ = std::make_shared<RemoteActivityObserver>();

    // The change channel's socket: not connected until listening starts.
    auto request = webSocketURLRequest(dependencies.websocketBaseURL);
    if (!request) {
        return std::unexpected(SyncResolverError::remoteChanges(request.error()));
    }
    // The same certificate file is also given to the chunk-size client further down, so both
    // connections are checked against it.
    if (caFile) {
        request->caFile = *caFile;
    }
    auto webSocket = platform::WebSocket::create(std::move(*request));

    // The account's database, told about changed items through the forwarder.
    auto databasePath = PersistenceManager::databasePath(dependencies.databaseDirectoryURL, accountID);
    if (!databasePath) {
        return std::unexpected(databasePath.error());
    }
    engine.databasePath_ = *databasePath;
    // The forwarder needs the item-status service and observer, these need the persistence
    // manager, and that needs the forwarder. The circle is broken by creating the forwarder first
    // and giving it the other two through its setters later.
    engine.persistenceUpdateForwarder_ = PersistenceUpdateForwarder::make(root, syncStatusDelegate);
    auto persistence = PersistenceManager::make(*databasePath, PersistenceManager::defaultConfiguration(),
                                                engine.persistenceUpdateForwarder_);
    if (!persistence) {
        return std::unexpected(persistence.error());
    }
    engine.persistenceManager_ = *persistence;
    const auto& persistenceManager = engine.persistenceManager_;

    engine.syncErrorGatherer_ = std::make_shared<SyncErrorGatherer>(persistenceManager, root);
    // A null freeSpace falls back to the system's own; a caller that passes one decides what the
    // status sees as free space.
    engine.syncStatusTask_ = std::make_shared<SyncTaskStatus>(
        dependencies.minimumFreeDiskSpace, root, syncStatusDelegate, engine.syncErrorGatherer_,
        freeSpace ? std::move(freeSpace) : platform::FreeSpace::system());
    const auto& status = engine.syncStatusTask_;
    engine.quietMemoryRelease_ = QuietMemoryRelease::make(status, persistenceManager->databasePool());

    engine.hashUpdaterScheduler_ = KvHashUpdaterScheduler::make(persistenceManager, root, status);
    engine.fileContentHashProviderScheduler_ =
        KvFileContentHashProviderScheduler::make(persistenceManager, root, engine.hashUpdaterScheduler_, status);
    auto ignoreDecider = std::make_shared<KvLocalItemIgnoreDecider>(syncStatusDelegate, root, persistenceManager);
    // The same ignore decider is shared by selective sync, the resolvers, the local checks and the
    // maintenance tasks, so they all apply one set of rules to a path.
    engine.selectiveSyncHandlerInternal_ = std::make_shared<SelectiveSyncHandler>(root, ignoreDecider);

    SyncAPICommunicatorImplementation::Collaborators collaborators;
    collaborators.apiCommunicator = apiCommunicator;
    collaborators.persistenceManager = persistenceManager;
    collaborators.selectiveSyncHandler = engine.selectiveSyncHandlerInternal_;
    collaborators.hashUpdaterScheduler = engine.hashUpdaterScheduler_;
    collaborators.ongoingRequestManager = std::make_shared<OngoingRequestManager>();
    collaborators.nameHashUpdater = std::make_shared<NameHashUpdater>(persistenceManager, apiCommunicator, root);
    collaborators.syncTaskDelegate = status;
    collaborators.syncStatusDelegate = syncStatusDelegate;
    auto syncAPICommunicator = SyncAPICommunicatorImplementation::create(root, std::move(collaborators));

    // Transfers: the chunk-size policy, the safeguard, the upload tracker
    // (emptied now) and both queues.
    TransferManagersDependencies transfers;
    transfers.rootDirectoryURL = root;
    transfers.databaseDirectoryURL = dependencies.databaseDirectoryURL;
    // The folder is named after the database file without its extension, "abc.db" giving "abc",
    // which ties the transfers' folder to the same account as the database.
    transfers.accountFolderName = databasePath->stem().string();
    transfers.chunkSizeURL = dependencies.chunkSizeURL;
    transfers.chunkSizeClient = std::make_shared<ChunkSizeManagerClient>(caFile);
    transfers.syncAPICommunicator = syncAPICommunicator;
    transfers.persistenceManager = persistenceManager;
    transfers.hashUpdaterScheduler = engine.hashUpdaterScheduler_;
    transfers.syncTaskDelegate = status;
    transfers.syncStatusDelegate = syncStatusDelegate;
    transfers.maxConcurrentUploadCount = dependencies.maxConcurrentUploadCount;
    transfers.maxConcurrentDownloadCount = dependencies.maxConcurrentDownloadCount;
    // The bundle is given away here. Code further down has to use the engine's members or the
    // returned managers and no longer the fields of transfers.
    auto managers = makeTransferManagers(std::move(transfers));
    if (!managers) {
        return std::unexpected(managers.error());
    }
    engine.chunkSizeManager_ = managers->chunkSizeManager;
    engine.uploadManager_ = managers->uploadManager;
    engine.downloadManager_ = managers->downloadManager;
    // The safeguard and the tracker have no member of their own; this list keeps them alive as
    // long as the engine.
    engine.keptAlive_.push_back(managers->transferSafeguard);
    engine.keptAlive_.push_back(managers->uploadTracker);

    // The loop's steps, the resolver and the local listener each receive this bundle. They thereby
    // share one database and the same two transfer queues, which are also the queues that
    // enableSync and tearDown cancel.
    SyncDependencies syncDependencies;
    syncDependencies.syncAPICommunicator = syncAPICommunicator;
    syncDependencies.persistenceManager = persistenceManager;
    syncDependencies.downloader = engine.downloadManager_;
    syncDependencies.uploader = engine.uploadManager_;
    syncDependencies.syncStatusDelegate = syncStatusDelegate;

    auto noiseObserver = std::make_shared<KvRemoteNoiseObserver>(noiseLifetime);

    // The loop: the first step browses the server through the hierarchy
    // resolver, the second walks the local tree; the resolver builds the sync
    // task and the team-folder task around them.
    auto itemResolverFactory = std::make_shared<KvAPIItemResolverFactory>(
        syncDependencies, engine.selectiveSyncHandlerInternal_, ignoreDecider, status);
    auto hierarchyResolver =
        KvAPIHierarchyResolver::make(root, syncDependencies, syncStatusDelegate, status, itemResolverFactory);
    auto firstStep = KvFirstStepSyncTask::make(root, syncDependencies, engine.selectiveSyncHandlerInternal_,
                                               engine.hashUpdaterScheduler_, hierarchyResolver);
    auto secondStep = KvSecondStepSyncTask::make(root, syncDependencies, syncStatusDelegate, status,
                                                 engine.selectiveSyncHandlerInternal_, engine.hashUpdaterScheduler_,
                                                 engine.fileContentHashProviderScheduler_, ignoreDecider);
    // The two steps and the process activity are moved into the resolver, so the local variables
    // must not be used after this call.
    engine.syncResolver_ = SyncResolver::make(root, syncDependencies, status, syncStatusDelegate,
                                              engine.selectiveSyncHandlerInternal_, engine.hashUpdaterScheduler_,
                                              engine.fileContentHashProviderScheduler_, noiseObserver,
                                              engine.remoteActivityObserverInternal_, std::move(firstStep),
                                              std::move(secondStep), std::move(processActivity),
                                              platform::Clock::system(), dependencies.syncLoopDelay);

    // The resolver already depends on the communicator through syncDependencies, so the link back
    // can only be made once both exist.
    syncAPICommunicator->setLocalRequestsObserver(engine.syncResolver_);

    engine.remoteChangeListenerManager_ = std::make_shared<RemoteChangeListenerManager>(
        engine.syncResolver_, apiCommunicator, engine.reconnectionTask_, status);

    engine.itemSyncStatusObserver_ =
        ItemSyncStatusObserver::make(persistenceManager, engine.selectiveSyncHandlerInternal_, root);
    engine.itemSyncStatusService_ = std::make_shared<KvItemSyncStatusService>(persistenceManager, ignoreDecider, status);
    // From here on the forwarder has both of its receivers, which closes the circle begun when it
    // was created without them.
    engine.persistenceUpdateForwarder_->setItemSyncStatusService(engine.itemSyncStatusService_);
    engine.persistenceUpdateForwarder_->setItemSyncStatusObserver(engine.itemSyncStatusObserver_);

    // The socket has been waiting since the start of make, because its receiver needs the
    // resolver, which needs almost everything built in between.
    engine.webSocketManager_ = WebSocketManager::create(std::move(webSocket), engine.remoteChangeListenerManager_);

    auto checker = std::make_shared<KvLocalChangesChecker>(
        root, persistenceManager, engine.fileContentHashProviderScheduler_, ignoreDecider,
        engine.hashUpdaterScheduler_, KorvanaSync::ParallelizationOptions::LocalChangesChecker());
    LocalChangesListenerImplementation::Collaborators listener;
    listener.selectiveSyncHandler = engine.selectiveSyncHandlerInternal_;
    listener.syncDependencies = syncDependencies;
    listener.syncTaskDelegate = status;
    listener.hashUpdaterScheduler = engine.hashUpdaterScheduler_;
    listener.localChangesChecker = std::move(checker);
    listener.localItemIgnoreDecider = ignoreDecider;
    listener.fileContentHashProviderScheduler = engine.fileContentHashProviderScheduler_;
    listener.nameHashUpdater = std::make_shared<NameHashUpdater>(persistenceManager, apiCommunicator, root);
    // The first delay is 100 ms and the second 2 s. They are passed by position and both are
    // durations, so swapping them by mistake would still compile.
    engine.localChangesListenerInternal_ =
        LocalChangesListenerImplementation::create(apiRequestDelay, createDirectoryRequestDelay, root, listener);

    engine.maintenanceTasks_ = std::make_shared<MaintenanceTasksContainer>(
        root, persistenceManager, status, ignoreDecider,
        CleanupSelectiveSyncDependencies{localItemAllowerDelegate, engine.itemSyncStatusObserver_,
                                         engine.downloadManager_, engine.uploadManager_});
    // The clean-up holds the host's allower weakly; the engine keeps it.
    engine.keptAlive_.push_back(std::move(localItemAllowerDelegate));

    engine.rootSyncDirectoryURL_ = root;
    // The suffix goes to a free function and is not kept in the engine, so it is not a setting of
    // this one facade.
    conflict_suffix::set(dependencies.conflictSuffix);
    engine.syncStatusDelegate_ = std::move(syncStatusDelegate);
    // This link needs the finished shared_ptr, which a constructor could not supply. It is made
    // last, when the members used by refreshListenToRemote and persistSelectiveSyncDirectories are
    // in place.
    engine.selectiveSyncHandlerInternal_->setListenToRemoteDelegate(facade);
    return facade;
}

// ------------------------------------------------------------------ queries

std::shared_ptr<LocalChangesListener> SyncFacadeImplementation::localChangesListener() const
{
    return localChangesListenerInternal_;
}

bool SyncFacadeImplementation::isDowloading() const
{
    return downloadManager_->isDownloading();
}

bool SyncFacadeImplementation::isUploading() const
{
    return uploadManager_->isUploading();
}

SyncStatus SyncFacadeImplementation::syncStatus() const
{
    return syncStatusTask_->determineSyncStatus();
}

std::vector<SyncErrorContainer> SyncFacadeImplementation::allErrors() const
{
    return syncErrorGatherer_->allErrors();
}

std::shared_ptr<SyncSubscriptionUpdaterDelegate> SyncFacadeImplementation::syncSubscriptionUpdaterDelegate() const
{
    // Null when no delegate was set or when its owner has released it, since the facade holds it
    // weakly.
    return syncSubscriptionUpdaterDelegate_.lock();
}

void SyncFacadeImplementation::setSyncSubscriptionUpdaterDelegate(std::weak_ptr<SyncSubscriptionUpdaterDelegate> delegate)
{
    syncSubscriptionUpdaterDelegate_ = std::move(delegate);
}

std::shared_ptr<RemoteActivityObservable> SyncFacadeImplementation::remoteActivityObserver() const
{
    return remoteActivityObserverInternal_;
}

// ------------------------------------------------------------- set-up, stop

void SyncFacadeImplementation::setup()
{
    // Returning without a delegate leaves the set-up status short of done, so startSync goes on
    // parking directories and no sync begins.
    const auto delegate = syncStatusDelegate_.lock();
    if (!delegate) {
        SyncLog::sync()->error("Cannot proceed with setup without a retained `SyncStatusDelegate`. Aborting...");
        return;
    }
    // The status is set before the delegate is told, because the value passed to it is computed
    // from that status.
    syncStatusTask_->setSetupStatus(SetupStatus::inProgress);
    delegate->syncStatusChanged(syncStatusTask_->determineSyncStatus());

    // The check for changes made while the program was not running and the
    // chunk-size policy run side by side; set-up ends when both have.
    auto group = platform::DispatchGroup::create();
    // Each job enters the group before it is started, since it might finish before the call that
    // starts it returns. An enter that came too late would let the group run empty early.
    group->enter();
    maintenanceTasks_->checkForLocalChanges([group] { group->leave(); });

    group->enter();
    std::weak_ptr<SyncFacadeImplementation> weakSelf = weak_from_this();
    auto fetched = [weakSelf, group](ChunkSizeManager::FetchResult result) {
        // Any thread; the handle is cleared on the main queue, where it is kept.
        onMain([weakSelf, group, result = std::move(result)] {
            if (auto self = weakSelf.lock()) {
                self->chunkSizeFetchRequest_.reset();
            }
            if (!result) {
                SyncLog::sync()->error("Fetching chunk size failed with {}", result.error().message);
            }
            // The group is left whatever the outcome, also when the fetch failed or the facade is
            // gone. A failed chunk-size fetch is thus logged and does not hold up set-up.
            group->leave();
        });
    };
    chunkSizeFetchRequest_ = chunkSizeManager_->fetchChunkSize(std::move(fetched));

    group->notify(platform::DispatchQueue::main(), [weakSelf] {
        auto self = weakSelf.lock();
        // tearDown may have run while the two jobs were pending, and a stopped engine must neither
        // report that it is done nor start syncing.
        if (!self || self->isTornDown_) {
            return;
        }
        // This has to come before the parked directories are started, or startSync would find
        // set-up unfinished and park them again.
        self->syncStatusTask_->setSetupStatus(SetupStatus::done);
        if (auto statusDelegate = self->syncStatusDelegate_.lock()) {
            statusDelegate->syncStatusChanged(self->syncStatusTask_->determineSyncStatus());
        }
        // This is a copy on purpose: startSync takes its argument by reference and may reset the
        // member, which would destroy the set it is working on.
        if (auto parked = self->directoriesToObserveAfterSetup_) {
            self->startSync(*parked, true);
        }
    });
}

void SyncFacadeImplementation::tearDown()
{
    if (isTornDown_) {
        return;
    }
    // The flag goes up before anything is cancelled, so a callback set off by a cancellation, such
    // as the completion of a clean-up, finds it set and starts nothing new. It is never lowered
    // again, which makes tearDown final and a second call harmless.
    isTornDown_ = true;
    syncResolver_->cancel();
    uploadManager_->cancelAll();
    downloadManager_->cancelAll();
    maintenanceTasks_->cancelAll();
    disconnectChannel();
    localChangesListenerInternal_->stopListeningForTearDown();
    syncStatusTask_->disconnectStatusDelegate();
    quietMemoryRelease_->stop();
    // Also cancels the process-wide level-0 content-hash queue.
    fileContentHashProviderScheduler_->tearDown();
    hashUpdaterScheduler_->cancel();
    // The handle exists only while the fetch is under way; its callback clears it on the main
    // thread.
    if (chunkSizeFetchRequest_) {
        chunkSizeFetchRequest_->cancel();
        chunkSizeFetchRequest_.reset();
    }
    // A later call of enableSync finds no delegate here and so reports no status to the host.
    syncStatusDelegate_.reset();
}

void SyncFacadeImplementation::disconnectChannel()
{
    webSocketManager_->disconnect();
}

// ------------------------------------------------------------ user switches

void SyncFacadeImplementation::enableSync(bool enabled)
{
    // Enabling without an internet connection shows as offline. The listeners and the resolver
    // below are still given enabled itself, so they stay switched on and only the reported
    // connection differs.
    const bool connecting = enabled && reconnectionTask_->isInternetAvailable();
    syncStatusTask_->setConnectionSyncStatus(connecting ? ConnectionSyncStatus::connecting
                                                        : ConnectionSyncStatus::offline);
    if (!connecting) {
        // Setting `offline` already sent every subscription back to a first
        // sync and marked activity for the next pass.
        syncStatusTask_->setAPIStatus(true, true);
        syncStatusTask_->updateSyncingProgress();
    }
    // The delegate is told only after the branch above has updated the status, so it gets the
    // result and not a state in between.
    if (auto delegate = syncStatusDelegate_.lock()) {
        delegate->syncStatusChanged(syncStatusTask_->determineSyncStatus());
    }

    localChangesListenerInternal_->enableSync(enabled);
    syncResolver_->enableSyncTask(enabled);
    remoteChangeListenerManager_->enableSync(enabled, webSocketManager_);

    if (enabled) {
        // Resuming asks for no clean-up of its own, but one put off during the pause still runs,
        // because startSync looks at shouldRunSelectiveSyncCleanupAfterPause_. If none is owed and
        // the directories equal the last ones received, startSync does nothing.
        if (selectiveSyncHandlerInternal_->hasActiveSubscriptions()) {
            refreshListenToRemote(selectiveSyncHandlerInternal_->activeSubscriptions());
        }
        return;
    }
    // Only pausing gets this far. Running transfers are cancelled so that none goes on behind a
    // paused status.
    uploadManager_->cancelAll();
    downloadManager_->cancelAll();
    // If the clean-up then reports no success while sync is paused, startSyncContinuation notes
    // that it is still owed, and the next start runs it again.
    if (const auto& cleanup = maintenanceTasks_->cleanupSelectiveSyncTask(); cleanup && cleanup->isRunning()) {
        cleanup->cancel();
    }
}

common::Result<void, SyncError> SyncFacadeImplementation::restartSync()
{
    return syncResolver_->restart();
}

void SyncFacadeImplementation::cancelSync()
{
    syncResolver_->cancel();
}

// A stored status is preferred, and the service works one out only when none is stored. No failure
// reaches the caller as such: an unreadable item and a failed lookup both become the error status
// and a log line.
KvItemSyncStatus SyncFacadeImplementation::itemStatus(const URL& forURL)
{
    const auto fail = [&](const SyncResolverError& error) {
        SyncLog::sync()->info("itemStatus for url {} threw error {}. Returning sync status error", forURL.string(),
                              error.description());
        return KvItemSyncStatus::error;
    };
    const auto identifier = LocalItem::localIdentifier(forURL);
    if (!identifier) {
        return fail(identifier.error());
    }
    const auto stored = persistenceManager_->fetchItemSyncStatus(*identifier);
    if (!stored) {
        return fail(stored.error());
    }
    // The fetch has three outcomes: a failure, handled above, a success holding a status, and a
    // success holding nothing. Hence the second test on the same variable.
    if (*stored) {
        return toKvItemSyncStatus((*stored)->itemSyncStatusCase);
    }
    return toKvItemSyncStatus(itemSyncStatusService_->status(*identifier, forURL));
}

// An empty optional means that the item could be read but has no linked remote identifier, for
// instance because it was not uploaded yet. An error means that the item could not be read or the
// lookup failed.
common::Result<std::optional<std::string>, SyncResolverError> SyncFacadeImplementation::remoteIdentifier(
    const URL& forLocalURL)
{
    auto item = LocalItem::make(forLocalURL, rootSyncDirectoryURL_, std::nullopt);
    if (!item) {
        return std::unexpected(item.error());
    }
    auto remote = persistenceManager_->fetchRemoteIdentifier(item->identifier());
    if (!remote) {
        return std::unexpected(remote.error());
    }
    if (!*remote) {
        return std::optional<std::string>{};
    }
    return std::optional<std::string>((*remote)->string());
}

void SyncFacadeImplementation::internetConnectionAvailabilityDidChange(bool available)
{
    // enableSync reads this value back from the reconnection task when it chooses between
    // connecting and offline, so the facade keeps no copy of its own.
    reconnectionTask_->setInternetAvailable(available);
}

void SyncFacadeImplementation::resetRemoteActivityStatus()
{
    remoteActivityObserverInternal_->setLastActivityTimestamp(std::nullopt);
}

void SyncFacadeImplementation::rescanLocalFolder()
{
    // The rescan flags are used on the main thread only and so need no lock; a call from another
    // thread posts itself there and returns at once.
    if (!platform::isMainThread()) {
        std::weak_ptr<SyncFacadeImplementation> weakSelf = weak_from_this();
        platform::DispatchQueue::main()->async([weakSelf] {
            if (auto self = weakSelf.lock()) {
                self->rescanLocalFolder();
            }
        });
        return;
    }
    if (isTornDown_) {
        return;
    }
    // The wish is a flag and not a counter, so five calls during one check lead to a single
    // further check.
    if (isRescanning_) {
        // The running check may already have passed what changed meanwhile.
        isRescanWanted_ = true;
        return;
    }
    isRescanning_ = true;
    SyncLog::sync()->warning("Local events were lost: checking the whole sync folder {} again",
                             rootSyncDirectoryURL_.string());
    std::weak_ptr<SyncFacadeImplementation> weakSelf = weak_from_this();
    maintenanceTasks_->checkAfterLostEvents([weakSelf](std::vector<LocalItem> gone) {
        // On the main queue.
        const auto self = weakSelf.lock();
        if (!self) {
            return;
        }
        // Cleared before the repetition below, or the repeated call would take the check for still
        // running, set the wish again and return without checking.
        self->isRescanning_ = false;
        if (self->isTornDown_) {
            return;
        }
        // What the lost events would have reported as deleted goes the way
        // of a reported deletion.
        if (!gone.empty()) {
            self->localChangesListenerInternal_->deleteItemsFoundGone(std::move(gone));
        }
        // What the check stored or dropped is brought to the server by a loop.
        if (auto restarted = self->syncResolver_->restart(); !restarted) {
            SyncLog::sync()->info("No sync loop to run after the check of the sync folder yet");
        }
        // The wish is taken back before the new check starts, so a request that comes in during
        // that check is noted afresh and not lost.
        if (std::exchange(self->isRescanWanted_, false)) {
            self->rescanLocalFolder();
        }
    });
}

// ------------------------------------------------------- subscription start

void SyncFacadeImplementation::listenForRemoteChanges(const std::vector<SubscribableItem>& directories)
{
    // Turning the list into a set drops duplicates and makes the comparison with the last received
    // directories independent of the caller's order. The second argument asks for a clean-up, as
    // the choice may have dropped directories.
    startSync(SubscribableItemSet(directories.begin(), directories.end()), true);
}

void SyncFacadeImplementation::refreshListenToRemote(const SubscribableItemSet& selectiveSyncDirectories)
{
    if (!platform::isMainThread()) {
        std::weak_ptr<SyncFacadeImplementation> weakSelf = weak_from_this();
        // The set is captured by copy, because the caller's reference may be gone by the time the
        // block runs.
        platform::DispatchQueue::main()->async([weakSelf, selectiveSyncDirectories] {
            if (auto self = weakSelf.lock()) {
                self->refreshListenToRemote(selectiveSyncDirectories);
            }
        });
        return;
    }
    // The subscription updater is told in any case, even if startSync returns early because the
    // set is unchanged or set-up is not done.
    startSync(selectiveSyncDirectories, false);
    tellSubscriptionUpdater(selectiveSyncDirectories);
}

void SyncFacadeImplementation::persistSelectiveSyncDirectories(const SubscribableItemSet& selectiveSyncDirectories)
{
    if (!platform::isMainThread()) {
        std::weak_ptr<SyncFacadeImplementation> weakSelf = weak_from_this();
        platform::DispatchQueue::main()->async([weakSelf, selectiveSyncDirectories] {
            if (auto self = weakSelf.lock()) {
                self->persistSelectiveSyncDirectories(selectiveSyncDirectories);
            }
        });
        return;
    }
    // Only the delegate hears of the choice; sync is not started, and
    // lastReceivedDirectoriesToObserve_ stays as it was.
    tellSubscriptionUpdater(selectiveSyncDirectories);
}

void SyncFacadeImplementation::tellSubscriptionUpdater(const SubscribableItemSet& directories)
{
    if (auto delegate = syncSubscriptionUpdaterDelegate_.lock()) {
        delegate->subscriptionsWereUpdated(listOf(directories));
    }
}

// Each return along the way is an outcome of its own: torn down, unchanged, parked for set-up,
// taken on but paused, started directly, or started after the clean-up. The second parameter says
// whether this choice needs a clean-up; one owed from a pause is added to it.
void SyncFacadeImplementation::startSync(const SubscribableItemSet& forDirectories, bool requiresSelectiveSyncCleanup)
{
    if (isTornDown_) {
        return;
    }
    // An unchanged set passes only if a clean-up is still owed. Parked directories are not
    // recorded as received, so the call made at the end of set-up is not mistaken for a
    // repetition.
    if (forDirectories == lastReceivedDirectoriesToObserve_ && !shouldRunSelectiveSyncCleanupAfterPause_) {
        SyncLog::sync()->info("listenForRemoteChanges() was called but the SubscribableItems did not change. Doing "
                              "nothing.");
        return;
    }
    if (syncStatusTask_->setupStatus() != SetupStatus::done) {
        SyncLog::sync()->info("Setup not finished. Syncronisation will start once it will be done");
        // A later call before the end of set-up replaces this one: after {A} and then {A, B}, only
        // {A, B} is started.
        directoriesToObserveAfterSetup_ = forDirectories;
        return;
    }
    lastReceivedDirectoriesToObserve_ = forDirectories;
    auto directories = listOf(forDirectories);
    // The item-status service reads the choice from the selective-sync handler.
    selectiveSyncHandlerInternal_->refreshSubscriptions(directories);

    const bool runCleanup = requiresSelectiveSyncCleanup || shouldRunSelectiveSyncCleanupAfterPause_;
    // The channel and the loop are stopped before the clean-up begins, so that neither works on
    // the folder at the same time. startSyncContinuation has to bring both back.
    if (runCleanup) {
        disconnectChannel();
        syncResolver_->cancel();
    }
    // This happens with or without a clean-up to follow, so maintenance work begun for an earlier
    // choice does not run on beside the new one.
    maintenanceTasks_->cancelAll();

    // While paused, the choice is already held by the handler and as the last received set, so
    // only the clean-up has to be remembered. The flag also lets the same set past the check for
    // unchanged directories on resuming.
    if (syncStatusTask_->isSyncStatusPaused()) {
        if (!shouldRunSelectiveSyncCleanupAfterPause_ && requiresSelectiveSyncCleanup) {
            SyncLog::cleanupSelectiveSync()->debug("Task will be run when sync is enabled");
            shouldRunSelectiveSyncCleanupAfterPause_ = true;
        }
        return;
    }
    if (!runCleanup) {
        // The last argument is false because the channel was left open on this path and needs no
        // reopening.
        startSyncContinuation(true, std::move(directories), false);
        return;
    }
    std::weak_ptr<SyncFacadeImplementation> weakSelf = weak_from_this();
    // The lambda keeps its own copy of the list, as the local one is gone when the clean-up
    // completes.
    maintenanceTasks_->cleanupSelectiveSync(directories, [weakSelf, directories](bool success) {
        // The clean-up completes on the main queue.
        if (auto self = weakSelf.lock()) {
            self->startSyncContinuation(success, directories, true);
        }
    });
    directoriesToObserveAfterSetup_.reset();
}

void SyncFacadeImplementation::startSyncContinuation(bool success, std::vector<SubscribableItem> directories,
                                                     bool channelClosedForCleanup)
{
    SyncLog::cleanupSelectiveSync()->debug("Task callback called: {}", success ? "true" : "false");
    if (isTornDown_) {
        return;
    }
    // The new list is not observed, and a channel closed for the clean-up stays closed. If a pause
    // cut the work short, the flag makes the next startSync repeat it.
    if (!success) {
        if (syncStatusTask_->isSyncStatusPaused()) {
            shouldRunSelectiveSyncCleanupAfterPause_ = true;
        }
        SyncLog::cleanupSelectiveSync()->info("Task canceled");
        return;
    }
    shouldRunSelectiveSyncCleanupAfterPause_ = false;
    // startSync may have cancelled the loop for the clean-up, so it is enabled again before the
    // channel can report changes to it.
    syncResolver_->enableSyncTask(true);
    // When the list is the same and the channel was not closed, neither branch runs and the open
    // channel is simply kept.
    if (remoteChangeListenerManager_->observedDirectories() != directories) {
        // Stores the list and connects and subscribes at once, without the
        // reconnection delay.
        remoteChangeListenerManager_->listenForRemoteChanges(webSocketManager_, std::move(directories));
    } else if (channelClosedForCleanup) {
        // The channel was closed for the clean-up and the list it observes
        // is still the right one: it still has to be opened again, or sync
        // would never resume.
        reconnectionTask_->forcePerform(webSocketManager_, remoteChangeListenerManager_);
    }
    directoriesToObserveAfterSetup_.reset();
}

} // namespace korvana::sync
