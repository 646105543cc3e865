#pragma once

#include <KorvanaSync/core/SecondStepItemFetcher.h>
#include <KorvanaSync/core/SyncError.h>
#include <KorvanaSync/core/SyncDependencies.h>
#include <KorvanaSync/core/SyncSteps.h>
#include <KorvanaSync/hashes/ItemHash.h>
#include <KorvanaSync/persistence/LocalContainerUpdater.h>
#include <KorvanaSync/persistence/NonReadableItem.h>
#include <KorvanaSync/resolver/DirectoryBrowseAction.h>

#include <KorvanaPlatform/sqlite/DatabaseBatch.h>

#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

namespace korvana::platform {
class DispatchQueue;
}

namespace korvana::sync {

class FileContentHashScheduling;
class HashUpdaterScheduling;
class LocalItemIgnoreDecider;
class LocalPersistableContainer;
class SelectiveSyncHandlerInternal;
class SyncStatusDelegate;
class SyncTaskDelegate;

/// The local half of one loop run: walks the sync folder breadth-first, one
/// item at a time, and for each item decides from the database and, where
/// needed, the server: create it remotely (a new local directory) or queue
/// its upload with high priority (a new local file), delete it locally
/// because the server deleted it, report it (read-only parent, unreadable
/// remote item), or leave it alone. A directory's children are visited only
/// when its stored content and meta hashes differ from the server's. Before
/// the walk, orphan and outdated rows are cleaned out of the database.
///
/// A local item is deleted only when nothing would be lost: it and every
/// stored descendant are linked to a server item, none waits for or is in
/// an upload, and nothing on disk below it is missing from the database.
/// An item the server no longer has that fails this test is kept: its remote
/// row goes and the link is dropped, so that the next run creates it on the
/// server again.
///
/// One task serves all subscriptions and runs once at a time. All work runs
/// on its serial queue ("SecondStepSyncTask", targeting the sync loop queue);
/// `status` and the identifier sets are guarded, so `perform` and `cancel`
/// may be called from any thread. The walk checks for cancellation before
/// every item and every stored descendant it inspects; a cancelled run
/// completes with `canceled`. Nothing below the sync root is reached through
/// a symbolic link.
class KvSecondStepSyncTask final : public SecondStepSyncTask,
                                   public std::enable_shared_from_this<KvSecondStepSyncTask> {
    struct PrivateTag {};

public:
    using URL = std::filesystem::path;

    enum class Status { ready, running, canceling };

    static std::shared_ptr<KvSecondStepSyncTask> make(URL rootDirectoryURL, SyncDependencies syncDependencies,
                                                      std::weak_ptr<SyncStatusDelegate> syncStatusDelegate,
                                                      std::weak_ptr<SyncTaskDelegate> syncTaskDelegate,
                                                      std::shared_ptr<SelectiveSyncHandlerInternal> selectiveSyncHandler,
                                                      std::shared_ptr<HashUpdaterScheduling> hashUpdaterScheduler,
                                                      std::shared_ptr<FileContentHashScheduling>
                                                          fileContentHashProviderScheduler,
                                                      std::shared_ptr<LocalItemIgnoreDecider> localItemIgnoreDecider);

    KvSecondStepSyncTask(PrivateTag, URL rootDirectoryURL, SyncDependencies syncDependencies,
                         std::weak_ptr<SyncStatusDelegate> syncStatusDelegate,
                         std::weak_ptr<SyncTaskDelegate> syncTaskDelegate,
                         std::shared_ptr<SelectiveSyncHandlerInternal> selectiveSyncHandler,
                         std::shared_ptr<HashUpdaterScheduling> hashUpdaterScheduler,
                         std::shared_ptr<FileContentHashScheduling> fileContentHashProviderScheduler,
                         std::shared_ptr<LocalItemIgnoreDecider> localItemIgnoreDecider);
    ~KvSecondStepSyncTask() override;
    KvSecondStepSyncTask(const KvSecondStepSyncTask&) = delete;
    KvSecondStepSyncTask& operator=(const KvSecondStepSyncTask&) = delete;

    /// Starts a run and returns at once; its completion comes on the main
    /// queue. While a run goes on, only the identifiers for the next run are
    /// replaced and the completion is called at once with `alreadyRunning`;
    /// when the loop may not run (no task delegate, paused, offline,
    /// preparing) it is called at once with `canceled`.
    void perform(std::set<ItemIdentifier> skipIdentifiers, Completion completion) override;
    /// Asks a running walk to stop; nothing otherwise.
    void cancel() override;

    Status status() const;
    /// The queue all work of the task runs on.
    const std::shared_ptr<platform::DispatchQueue>& processingQueue() const noexcept { return processingQueue_; }

private:
    /// An analysis answer: (browse action, whether the item's hashes are
    /// updated afterwards), or the item's failure.
    using AnalyseResult = common::Result<std::pair<DirectoryBrowseAction, HashCalculationAction>, SyncResolverError>;
    using AnalyseCompletion = std::function<void(AnalyseResult)>;
    using ContainerPointer = std::shared_ptr<LocalPersistableContainer>;
    /// Whether a local item can go from disk without losing anything.
    enum class Deletability { safe, unsafe, canceled };

    bool isCanceling() const;
    std::set<ItemIdentifier> currentSkipIdentifiers() const;

    // The run and the walk.
    void run(Completion completion);
    void performWalk(std::shared_ptr<std::deque<URL>> urls, Completion completion);
    void analyseItem(const URL& url, AnalyseCompletion completion);
    void analyseStoredItem(const URL& url, const ContainerPointer& container, AnalyseCompletion completion);
    void recalculateHashes(const URL& url, const AnalyseResult& result);
    /// Hands the kept hash work of the folder being walked over and forgets
    /// what was read for it.
    void flushFolderWork();
    /// The facts of the folder the walk is in, for its item at `url`; none
    /// when they cannot be worked out (the item is then read alone).
    const LocalItem::Folder* folderFacts(const URL& url);
    void triggerAnalysisCompletion(std::shared_ptr<std::deque<URL>> urls, AnalyseResult result,
                                   Completion completion);
    std::vector<URL> childrenOfDirectory(const URL& url);
    common::Result<ContainerPointer, SyncResolverError> localPersistableContainer(const URL& url);
    /// Whether the stored item was moved on disk onto `url`, where another
    /// stored item of its kind stands (a rename that replaced it, not
    /// reported yet).
    bool takesThePlaceOfAStoredItem(const LocalPersistableContainer& container, const URL& url);
    std::optional<ItemIdentifier> fetchRemoteIdentifier(const LocalPersistableContainer& container);
    common::Result<bool, SyncResolverError> parentItemIsWritable(const LocalItem& localItem);
    /// Whether the server item of a stored parent is writable; none when the
    /// parent or its server item is not stored.
    common::Result<std::optional<bool>, SyncResolverError> parentRemoteWritability(
        const ItemIdentifier& parentIdentifier);
    AnalyseResult compareHashes(const LocalPersistableContainer& container, const SyncAPIItemWithHash& apiItem);
    void reportAPIActivity();
    void finishRun(Completion completion, SecondStepSyncTask::Result result);

    // Actions on one item.
    void createItemOnBackend(const ContainerPointer& container, AnalyseCompletion completion);
    AnalyseResult processErrorFromFetchItemFromAPI(const ContainerPointer& container, const SyncResolverError& error);
    common::Result<void, SyncResolverError> deleteItem(LocalPersistableContainer& container, bool andRemote);
    /// Keeps an item the server lost: its remote row goes, the link is
    /// dropped, so the next run creates the item on the server.
    common::Result<void, SyncResolverError> keepItemForRecreation(LocalPersistableContainer& container,
                                                                  const std::optional<ItemIdentifier>& remoteIdentifier);
    void handleItemRemotelyMovedToLocallyNotSyncedParent(const SyncAPIItemWithHash& apiItem,
                                                         const ContainerPointer& container);
    /// The stored test (the item and every stored descendant are linked to a
    /// server item, none waits for or is in an upload).
    Deletability canItemBeSafelyDeletedLocally(const LocalPersistableContainer& container);
    /// The stored test, and for a directory nothing on disk below it that
    /// the database does not know or that is not on the server.
    Deletability canItemBeDeletedWithoutLoss(const LocalPersistableContainer& container);
    AnalyseResult reportLocalItemInReadonlyParent(const LocalPersistableContainer& container);
    AnalyseResult reportNonReadableItem(const LocalPersistableContainer& container,
                                        const std::optional<NonReadableItem>& nonReadableItem);
    void addLoopError(const SyncError& error, const LocalItem& item);

    // The database clean-up before the walk.
    void cleanupOrphanAndOutdatedItems(std::function<void()> completion);
    common::Result<void, SyncResolverError> deleteOrphanRemoteItems();
    void checkDeletedNonReadableItems(std::shared_ptr<std::deque<NonReadableItem>> items,
                                      std::function<void()> completion);

    const URL rootDirectoryURL_;
    const std::shared_ptr<Uploader> uploader_;
    const std::shared_ptr<PersistenceManager> persistenceManager_;
    const std::shared_ptr<HashUpdaterScheduling> hashUpdaterScheduler_;
    const std::shared_ptr<Downloader> downloader_;
    const std::weak_ptr<SyncTaskDelegate> syncTaskDelegate_;
    const std::weak_ptr<SyncStatusDelegate> syncStatusDelegate_;
    const std::shared_ptr<LocalItemIgnoreDecider> localItemIgnoreDecider_;
    const std::shared_ptr<platform::DispatchQueue> processingQueue_;
    const std::shared_ptr<SyncAPICommunicatorWithLocalItems> syncAPICommunicator_;
    const std::shared_ptr<SelectiveSyncHandlerInternal> selectiveSyncHandler_;
    const std::shared_ptr<FileContentHashScheduling> fileContentHashProviderScheduler_;
    LocalContainerUpdater localContainerUpdater_;
    const SecondStepItemFetcher itemFetcher_;

    /// The reads of the item being analysed, on the processing queue only.
    std::optional<platform::DatabaseReadSession> itemReads_;

    /// At most this many items' hash work waits for the walk to leave their
    /// folder.
    static constexpr std::size_t hashURLsPerHandOver = 256;
    /// What the walk keeps while it is in one folder, on the processing
    /// queue only.
    struct FolderWork {
        /// The folder whose items the walk is analysing.
        URL url;
        /// The items whose hashes are to be updated, in the walk's order.
        std::vector<URL> hashURLs;
        /// The last parent asked about and its answer.
        std::optional<std::pair<ItemIdentifier, std::optional<bool>>> parentWritability;
        /// A server folder an earlier item of the folder was found in that
        /// has its local item: the folder's other items in it need not ask.
        std::optional<ItemIdentifier> syncedServerParent;
        /// What the folder's items share as local records (its identifier,
        /// path and level), worked out at the first of them that needs it;
        /// `lookedAt` tells the look was taken, even when it failed.
        std::optional<LocalItem::Folder> facts;
        bool lookedAt = false;
    };
    FolderWork folder_;

    mutable std::mutex stateMutex_;
    Status status_ = Status::ready;
    std::set<ItemIdentifier> skipIdentifiersForNextRun_;
    std::set<ItemIdentifier> skipIdentifiers_;
};

/// The case name ("running").
std::string_view toString(KvSecondStepSyncTask::Status status) noexcept;

} // namespace korvana::sync
