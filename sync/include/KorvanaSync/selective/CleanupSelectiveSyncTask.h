#pragma once

#include <KorvanaSync/remote/SubscribableItem.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace korvana::platform {
class DispatchQueue;
}

namespace korvana::sync {

class Downloader;
class ItemSyncStatusObserverable;
class LocalFileContainer;
class PersistenceManager;
class SyncLocalItemAllowerDelegate;
class SyncTaskStatus;
class Uploader;

/// Takes the local copies of directories that left the selective-sync choice
/// out of the sync folder and the database, without losing local work.
///
/// A run walks the sync folder from the root, one directory at a time, and
/// judges each entry:
/// - an entry the host does not allow locally is removed from disk and
///   database at once;
/// - a directory the choice still covers stays; the walk goes below it only
///   when its subscription is not recursive;
/// - a directory outside the choice has its downloads cancelled and is
///   removed at once when everything in it is on the server; otherwise its
///   removal is deferred (a delete observation in the item sync status
///   observer) and the files waiting to go up are uploaded first.
///
/// Local work keeps a directory: a descendant never uploaded, one waiting for
/// an upload, or an entry on disk the database does not know. Such files are
/// queued for upload once the preparing status is back to `stopped` (the
/// upload queue refuses work while sync is being prepared).
///
/// Each run has a generation number: `perform` starts a new one and thereby
/// cancels the run before it, which the new run waits for (the runs share one
/// serial queue). The walk checks its generation before each directory and
/// each entry, and completions belonging to an old generation are ignored.
/// Deletions act only below the root, never through a symbolic link.
class CleanupSelectiveSyncTask final : public std::enable_shared_from_this<CleanupSelectiveSyncTask> {
    struct PrivateTag {};

public:
    using URL = std::filesystem::path;
    using Completion = std::function<void(bool)>;

    static std::shared_ptr<CleanupSelectiveSyncTask> make(URL rootSyncDirectoryURL,
                                                          std::shared_ptr<PersistenceManager> persistenceManager,
                                                          std::weak_ptr<SyncTaskStatus> syncStatusTask,
                                                          std::weak_ptr<SyncLocalItemAllowerDelegate> localItemAllowerDelegate,
                                                          std::shared_ptr<ItemSyncStatusObserverable> itemSyncStatusObserver,
                                                          std::shared_ptr<Downloader> downloader,
                                                          std::shared_ptr<Uploader> uploader);
    CleanupSelectiveSyncTask(PrivateTag, URL rootSyncDirectoryURL, std::shared_ptr<PersistenceManager> persistenceManager,
                             std::weak_ptr<SyncTaskStatus> syncStatusTask,
                             std::weak_ptr<SyncLocalItemAllowerDelegate> localItemAllowerDelegate,
                             std::shared_ptr<ItemSyncStatusObserverable> itemSyncStatusObserver,
                             std::shared_ptr<Downloader> downloader, std::shared_ptr<Uploader> uploader);
    ~CleanupSelectiveSyncTask();

    /// Starts a run for the new choice and returns at once; a run still going
    /// is cancelled and finishes first. `completion` (may be empty) comes on
    /// the main queue: true when the run was not cancelled.
    void perform(std::vector<SubscribableItem> directories, Completion completion);
    /// Cancels the current run (and one queued behind it); nothing when idle.
    void cancel();
    /// Whether a run is going or queued.
    bool isRunning() const noexcept { return runningCount_.load() > 0; }

private:
    enum class Verdict { hardStop, browseChildren };
    struct Run;

    bool isCurrent(const Run& run) const noexcept;
    void scanAndClean(Run& run);
    Verdict evaluateItem(Run& run, const URL& itemURL);
    /// True when the directory was removed at once.
    bool handleItemsWithRemoteIdentifier(Run& run, const URL& itemURL, const std::string& localIdentifier,
                                         const std::string& remoteIdentifier);
    bool handleChildren(Run& run, const std::string& childLocalIdentifier, const std::string& parentLocalIdentifier);
    /// Local work below a leaving directory that is not on the server: a
    /// file never reported is recorded; a file in a folder the server has
    /// goes up like a waiting child, and the directory follows its last one.
    /// Answers whether anything below keeps the directory for now.
    bool handleLocalWorkBelow(Run& run, const URL& itemURL, const std::string& localIdentifier);
    void deleteNonAllowedLocalItem(const URL& atURL);
    void addDeleteObservation(const std::string& itemIdentifier, bool isDirectory,
                              const std::string& parentItemIdentifier);
    void updatePreparingSyncStatus(bool inProgress);
    void finish(std::shared_ptr<Run> run);

    const URL rootSyncDirectoryURL_;
    const std::shared_ptr<PersistenceManager> persistenceManager_;
    const std::weak_ptr<SyncTaskStatus> syncStatusTask_;
    const std::weak_ptr<SyncLocalItemAllowerDelegate> localItemAllowerDelegate_;
    const std::shared_ptr<ItemSyncStatusObserverable> itemSyncStatusObserver_;
    const std::shared_ptr<Downloader> downloader_;
    const std::shared_ptr<Uploader> uploader_;
    const std::shared_ptr<platform::DispatchQueue> queue_;
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<int> runningCount_{0};
};

} // namespace korvana::sync
