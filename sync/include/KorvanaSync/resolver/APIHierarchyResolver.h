#pragma once

#include <KorvanaSync/core/SyncContext.h>
#include <KorvanaSync/core/SyncDependencies.h>
#include <KorvanaSync/core/SyncResolverError.h>
#include <KorvanaSync/persistence/ItemIdentifier.h>
#include <KorvanaSync/remote/WebSocketSubscription.h>
#include <KorvanaSync/resolver/APIItemResolver.h>
#include <KorvanaSync/resolver/APIItemResolverDependencies.h>
#include <KorvanaSync/resolver/FilesDirectoriesContainer.h>

#include <KorvanaCommon/Cancelable.h>
#include <KorvanaCommon/Result.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korvana::platform {
class DispatchQueue;
}

namespace korvana::sync {

class LocalItem;

class APIHierarchyResolverItemsProcessor;
class ListedLevelRecords;
class NameHashUpdater;
class RemoteItem;
class SyncError;
class SyncStatusDelegate;
class SyncTaskDelegate;

/// Resolves one listed level of the remote tree.
class APIHierarchyResolver : public common::Cancelable {
public:
    using Items = FilesDirectoriesContainer::Items;
    /// The remote identifiers of the directories to list next, in resolution order.
    using Result = common::Result<std::vector<ItemIdentifier>, SyncResolverError>;
    using Completion = std::function<void(Result)>;

    /// Resolves `items`, listed under `forParentRemoteIdentifier`; returns at
    /// once and completes exactly once. With `everyDirectory` the result
    /// names every directory the resolution does not stop at, changed or not.
    virtual void resolve(Items items, std::optional<ItemIdentifier> forParentRemoteIdentifier, SyncContext forContext,
                         BrowseScope scope, WebSocketSubscription subscriber, Completion completion) = 0;

    /// What the caller stores for a level before its items may be resolved;
    /// false when the level is not to be resolved after all.
    using LevelStore = std::function<bool()>;
    /// As `resolve`, with `store` run on the calling thread before this
    /// returns. No item is resolved before `store` has returned; a level whose
    /// `store` answers false completes cancelled without resolving any item.
    /// A resolver may sort the level meanwhile.
    virtual void resolveWhileStoring(Items items, std::optional<ItemIdentifier> forParentRemoteIdentifier,
                                     SyncContext forContext, BrowseScope scope, WebSocketSubscription subscriber,
                                     const LevelStore& store, Completion completion)
    {
        if (!store()) {
            completion(std::unexpected(SyncResolverError::canceled()));
            return;
        }
        resolve(std::move(items), std::move(forParentRemoteIdentifier), forContext, scope, std::move(subscriber),
                std::move(completion));
    }
};

/// Makes the per-item resolvers of a level: one new resolver per item and
/// loop. It carries what every resolver is handed besides its item (the
/// engine's collaborators, the ignore rules, the selective-sync choice and
/// the delegates). Called on the main queue; a failure skips the item.
class APIItemResolverFactory {
public:
    using FileResolver = APIItemResolver<void>;
    using DirectoryResolver = APIItemResolver<DirectoryBrowseAction>;

    virtual ~APIItemResolverFactory() = default;

    virtual common::Result<std::shared_ptr<FileResolver>, SyncResolverError> makeFileResolver(
        const APIItemResolverDependencies& fromAPI, SyncContext syncContext) = 0;
    virtual common::Result<std::shared_ptr<DirectoryResolver>, SyncResolverError> makeDirectoryResolver(
        const APIItemResolverDependencies& fromAPI) = 0;

protected:
    APIItemResolverFactory() = default;
    APIItemResolverFactory(const APIItemResolverFactory&) = default;
    APIItemResolverFactory& operator=(const APIItemResolverFactory&) = default;
};

/// The level resolver of the first step. A level is sorted on a private
/// serial queue (targeting "Sync loop"), items of unsupported type are
/// recorded as not synchronised, then every file and after them every
/// directory is resolved by its own resolver, strictly one at a time, each
/// started on the main queue. After every item the item's loop errors are
/// recorded or cleared and its missing name hash is filled in.
///
/// Files whose resolution ends at once are resolved in runs of up to
/// `filesPerWriteBatch` inside one write transaction (`performBatch`): one
/// commit for the run, each write still succeeding or failing alone, and the
/// items' statuses worked out after the commit. A run ends early at a file
/// that goes on elsewhere (a request, a transfer, a task) and at a cancel;
/// what the run recorded before is committed either way. When the run's
/// first file has written nothing, the stored records its other files look
/// up are read together (`ListedLevelRecords`); each file still reads what
/// it finds on disk when its turn comes, and reads its records itself once
/// the run has written anything.
///
/// A server name or path that cannot become a local path below the sync root
/// (an unusable name, a path leaving the root) is never resolved: the item is
/// recorded as unsupported, so that its parent's directory hash still matches
/// the server's, and nothing on disk is touched.
///
/// One resolution runs at a time (the first step waits for each). `cancel()`
/// may come from any thread.
class KvAPIHierarchyResolver final : public APIHierarchyResolver,
                                     public std::enable_shared_from_this<KvAPIHierarchyResolver> {
    struct PrivateTag {};

public:
    using URL = std::filesystem::path;

    static std::shared_ptr<KvAPIHierarchyResolver> make(URL rootDirectoryURL, SyncDependencies syncDependencies,
                                                        std::weak_ptr<SyncStatusDelegate> syncStatusDelegate,
                                                        std::weak_ptr<SyncTaskDelegate> syncTaskDelegate,
                                                        std::shared_ptr<APIItemResolverFactory> itemResolverFactory);

    KvAPIHierarchyResolver(PrivateTag, URL rootDirectoryURL, SyncDependencies syncDependencies,
                           std::weak_ptr<SyncStatusDelegate> syncStatusDelegate,
                           std::weak_ptr<SyncTaskDelegate> syncTaskDelegate,
                           std::shared_ptr<APIItemResolverFactory> itemResolverFactory);
    ~KvAPIHierarchyResolver() override;

    void resolve(Items items, std::optional<ItemIdentifier> forParentRemoteIdentifier, SyncContext forContext,
                 BrowseScope scope, WebSocketSubscription subscriber, Completion completion) override;
    /// The level is sorted on this resolver's queue while `store` runs.
    void resolveWhileStoring(Items items, std::optional<ItemIdentifier> forParentRemoteIdentifier,
                             SyncContext forContext, BrowseScope scope, WebSocketSubscription subscriber,
                             const LevelStore& store, Completion completion) override;
    /// Stops after the item being resolved, which is cancelled too.
    void cancel() override;

    /// How many files share one write transaction at most.
    static constexpr std::size_t filesPerWriteBatch = 100;
    /// Another run length (at least 1), for tests that look at the runs'
    /// edges. Set before resolving.
    void setFilesPerWriteBatch(std::size_t files) { filesPerBatch_ = std::max<std::size_t>(files, 1); }
    /// Whether a run's files share the records read for all of them (see
    /// `ListedLevelRecords`), or each reads its own: for tests that compare
    /// both. Set before resolving.
    void setReadsRecordsTogether(bool together) { readsRecordsTogether_ = together; }

    /// Where a listed item lives, or is to live, below the root: its stored
    /// local item's place; else its stored parent's place with its name; else
    /// the root with its server path. Fails with the store's error, or with
    /// `unexpectedSituation` for a name or path that cannot be a local path
    /// below the root. `linked`, when given, learns whether a local item is
    /// stored linked to the listed item, once that was read.
    common::Result<URL, SyncResolverError> createLocalURL(const SyncAPIItemWithHash& apiItemWithHash,
                                                          std::optional<bool>* linked = nullptr) const;

private:
    struct Level;

    /// `createLocalURL` with the stored records of the level's run, when
    /// read, in place of its own reads.
    common::Result<URL, SyncResolverError> createLocalURL(const SyncAPIItemWithHash& apiItemWithHash,
                                                          std::optional<bool>* linked,
                                                          ListedLevelRecords* records) const;

    /// Whether a listed item closes a cycle: the listed folder itself, its
    /// own parent, or the sync root (at `localURL`) listed in a synced folder.
    bool isCycleInTheServersTree(const Level& level, const SyncAPIItemWithHash& item,
                                 const URL& localURL) const;

    /// Works out the item's local URL, makes its resolver and starts it;
    /// `skip` goes on with the next item when either fails.
    template <class Value, class Make, class Skip>
    void startItem(std::shared_ptr<Level> level, std::shared_ptr<const SyncAPIItemWithHash> item, const char* kind,
                   const char* skipMessage,
                   Make make,
                   void (KvAPIHierarchyResolver::*finish)(std::shared_ptr<Level>, const APIItemResolverDependencies&,
                                                          common::Result<Value, SyncResolverError>),
                   Skip skip);
    /// A new level to resolve; a cancel asked for before is forgotten.
    std::shared_ptr<Level> startLevel(std::optional<ItemIdentifier> parent, SyncContext context, BrowseScope scope,
                                      WebSocketSubscription subscriber, Completion completion);
    /// Sorts the level's items on this resolver's queue, records the
    /// unsupported ones and then runs `sorted` there.
    void sortLevel(std::shared_ptr<Level> level, Items items, std::function<void()> sorted);
    void resolveNextFile(std::shared_ptr<Level> level);
    /// Resolves the next files in one write batch while each ends at once.
    void resolveFileBatch(std::shared_ptr<Level> level);
    void resolveFile(std::shared_ptr<Level> level);
    void resolveNextDirectory(std::shared_ptr<Level> level);
    void resolveDirectory(std::shared_ptr<Level> level);
    void finishFile(std::shared_ptr<Level> level, const APIItemResolverDependencies& item,
                    common::Result<void, SyncResolverError> result);
    void finishDirectory(std::shared_ptr<Level> level, const APIItemResolverDependencies& item,
                         common::Result<DirectoryBrowseAction, SyncResolverError> result);
    /// Records or clears the item's loop errors; returns the user-facing
    /// error recorded for a failure, if any.
    std::optional<SyncError> bookkeeping(const Level& level, const APIItemResolverDependencies& item,
                                         const std::optional<ItemIdentifier>& localIdentifier,
                                         const std::optional<SyncResolverError>& failure);
    /// The stored link is looked up in `records` when the level has them.
    std::optional<ItemIdentifier> localIdentifier(const APIItemResolverDependencies& item,
                                                  ListedLevelRecords* records = nullptr) const;
    /// Fills in the item's missing name hash; `stored`, when known, is the
    /// item's stored remote record as read in the batch this runs in.
    void updateNameHash(const std::string& remoteIdentifier, const std::optional<std::optional<RemoteItem>>& stored,
                        std::function<void()> then);
    /// Removes from disk the stored files of the listed directory that the
    /// server no longer holds there while a listed item now takes their name
    /// (a file deleted and made again, a safe-save on another device), so
    /// that the new item gets the name instead of a conflict name. Only what
    /// is on the server as stored goes; anything else stays in the way.
    void removeFilesThatLeftTheServerInTheWay(const Items& items, const std::optional<ItemIdentifier>& parent);
    /// Drops the unsupported records of the listed directory whose entries
    /// the listing no longer holds.
    void forgetUnsupportedItemsNoLongerListed(const Items& items, const std::optional<ItemIdentifier>& parent);
    /// Records an item that cannot become a local path as unsupported.
    void refuseItem(const SyncAPIItemWithHash& item, const SyncResolverError& why);
    void setCurrentTask(std::shared_ptr<common::Cancelable> task);
    /// Reads and clears the cancel flag.
    bool takeCancel();

    const URL rootDirectoryURL_;
    const SyncDependencies syncDependencies_;
    const std::weak_ptr<SyncStatusDelegate> syncStatusDelegate_;
    const std::weak_ptr<SyncTaskDelegate> syncTaskDelegate_;
    const std::shared_ptr<APIItemResolverFactory> itemResolverFactory_;
    const std::shared_ptr<NameHashUpdater> nameHashUpdater_;
    const std::shared_ptr<APIHierarchyResolverItemsProcessor> itemsProcessor_;
    const std::shared_ptr<platform::DispatchQueue> processingQueue_;

    std::atomic<bool> shouldCancelResolution_{false};
    std::size_t filesPerBatch_ = filesPerWriteBatch;
    bool readsRecordsTogether_ = true;
    mutable std::mutex currentTaskMutex_;
    std::shared_ptr<common::Cancelable> currentTask_;

    /// The local URL of the stored folder whose listed files were placed
    /// last, by the folder's stored place: the files of one listed folder
    /// share it rather than building it each.
    struct PlacedFolder {
        std::string parentDirectoryPath;
        std::string name;
        std::int64_t treeLevel = 0;
        std::string url;
    };
    /// The local URL of the stored folder `folder`, as text.
    std::string folderURL(const LocalItem& folder) const;
    mutable std::mutex placedFolderMutex_;
    mutable std::optional<PlacedFolder> placedFolder_;
};

} // namespace korvana::sync
