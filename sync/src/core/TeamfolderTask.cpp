/*
 * Checks the team folders of a remote directory against the local subscriptions. A subscribed
 * folder that lost access is taken off the disk, except for work the server does not hold; one
 * whose access came back is announced and, if subscribed, synced again. perform() puts an
 * Operation on a serial queue, which waits for the remote listing and then handles the folders one
 * after another. A NonReadableItem record links the two cases: it is written on loss and looked up
 * on return. Events leave from the check's thread, while a needed restart is noted on the main
 * queue and reaches the delegate after the last pending check.
 */
#include <KorvanaSync/core/TeamfolderTask.h>

#include <KorvanaSync/core/PathBelowRoot.h>
#include <KorvanaSync/core/PathSafety.h>
#include <KorvanaSync/core/SyncEvent.h>
#include <KorvanaSync/core/SyncLog.h>
#include <KorvanaSync/core/SyncStatusDelegate.h>
#include <KorvanaSync/core/UrlHelpers.h>
#include <KorvanaSync/local/LocalItem.h>
#include <KorvanaSync/persistence/LocalDirectoryContainer.h>
#include <KorvanaSync/persistence/NonReadableItem.h>
#include <KorvanaSync/persistence/PersistenceManager.h>
#include <KorvanaSync/remote/SyncAPICommunicatorWithLocalItems.h>
#include <KorvanaSync/status/UnsyncedLocalWork.h>
#include <KorvanaSync/transfers/Downloader.h>
#include <KorvanaSync/transfers/Uploader.h>

#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/DispatchWorkItem.h>
#include <KorvanaPlatform/Operation.h>
#include <KorvanaPlatform/ThreadPool.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <set>
#include <string_view>
#include <system_error>

namespace korvana::sync {

namespace {

using ListingResult =
    common::Result<std::vector<SyncAPICommunicator::ItemWithHashPointer>, SyncAPIError>;

/// A removal step that failed, with what to print.
struct RemovalFailure {
    std::string description;
};

/// The listing a check waits for: the answer or the end of the wait,
/// whichever comes first; the other is dropped.
struct ListingWait {
    // Guards `answer` and `expired`, which are written from two different callbacks and read by
    // the waiting thread.
    std::mutex mutex;
    std::condition_variable settled;
    std::optional<ListingResult> answer;
    bool expired = false;
};

/// Entries of a folder that stay on disk when the folder leaves: the local
/// work below it and every directory on the way to such work.
class KeptEntries {
public:
    // Normalised because keepsWhole() compares paths with ==; the same entry in another spelling,
    // such as "a/./b", would otherwise not match "a/b".
    void add(const std::filesystem::path& entry) { entries_.insert(entry.lexically_normal()); }
    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }
    // Needs a non-empty set, as begin() of an empty one must not be dereferenced. The set is
    // ordered, so this is the smallest path, not the one added first.
    const std::filesystem::path& first() const { return *entries_.begin(); }
    /// Kept as a whole: the entry itself is local work, or lies below it.
    bool keepsWhole(const std::filesystem::path& entry) const
    {
        // With "/r/T/a" kept, "/r/T/a" and "/r/T/a/x" are kept whole, while "/r/T" is not: for
        // that one holdsWorkBelow() answers true, and its other entries may still go.
        for (const auto& kept : entries_) {
            if (kept == entry || url_helpers::hasChild(kept, entry)) {
                return true;
            }
        }
        return false;
    }
    /// Kept for what lies below it.
    bool holdsWorkBelow(const std::filesystem::path& entry) const
    {
        return std::ranges::any_of(entries_, [&](const auto& kept) { return url_helpers::hasChild(entry, kept); });
    }

private:
    // A set, so that a file added both for its stopped upload and for its unsynced content counts
    // once in size().
    std::set<std::filesystem::path> entries_;
};

} // namespace

/// One check of the team folders of a directory.
class TeamfolderTask::Operation final : public platform::Operation {
public:
    Operation(std::weak_ptr<TeamfolderTask> task, std::string directoryRemoteIdentifier, URL rootDirectoryURL,
              std::shared_ptr<SelectiveSyncHandlerInternal> selectiveSyncHandler,
              const SyncDependencies& syncDependencies, std::shared_ptr<platform::Clock> clock,
              platform::Clock::Duration listingTimeout)
        : task_(std::move(task))
        , directoryRemoteIdentifier_(std::move(directoryRemoteIdentifier))
        , rootDirectoryURL_(std::move(rootDirectoryURL))
        , selectiveSyncHandler_(std::move(selectiveSyncHandler))
        , persistenceManager_(syncDependencies.persistenceManager)
        , syncAPICommunicator_(syncDependencies.syncAPICommunicator)
        , downloader_(syncDependencies.downloader)
        , uploader_(syncDependencies.uploader)
        , clock_(std::move(clock))
        , listingTimeout_(listingTimeout)
    {
    }

    void main() override
    {
        // Blocks this operation's thread. As the queue runs one operation at a time, a slow
        // listing also holds back the checks queued behind it, for no longer than the timeout per
        // wait.
        const auto listed = waitForListing();
        if (!listed) {
            SyncLog::teamfolderTask()->error(
                "contentsOfDirectory timed out after " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(listingTimeout_).count()) +
                " seconds for directory " + directoryRemoteIdentifier_ + ": no team folder is checked");
            return;
        }
        // Two layers of failure: the optional above is empty when time ran out, and the Result
        // inside carries an error from the communicator.
        const ListingResult& listing = *listed;
        if (!listing) {
            SyncLog::teamfolderTask()->error("contentsOfDirectory failed with " + listing.error().description());
            return;
        }
        std::vector<SyncAPICommunicator::ItemWithHashPointer> teamfolders;
        for (const auto& item : *listing) {
            // The listing holds pointers, so null entries are skipped before they are used;
            // checkTeamfolders() dereferences without another test.
            if (item && item->teamfolder()) {
                teamfolders.push_back(item);
            }
        }
        checkTeamfolders(teamfolders);
    }

private:
    /// Waits on this operation's own thread for the listing, at most
    /// `listingTimeout_` on the task's clock; none when the wait ran out (a
    /// later answer is dropped).
    std::optional<ListingResult> waitForListing() const
    {
        // Shared with both callbacks, because either may still run after this function has
        // returned, for example an answer that comes after the timeout.
        auto wait = std::make_shared<ListingWait>();
        auto expiry = platform::DispatchWorkItem::create([wait] {
            {
                std::lock_guard lock(wait->mutex);
                // Under the lock the first callback wins: once an answer is stored, `expired`
                // stays false, so the two outcomes never hold together.
                wait->expired = !wait->answer.has_value();
            }
            wait->settled.notify_all();
        });
        // Scheduled before the request is made, so the time spent starting the request counts
        // towards the limit.
        clock_->schedule(platform::DispatchQueue::global(), listingTimeout_, expiry);
        syncAPICommunicator_->contentOfDirectory(directoryRemoteIdentifier_, [wait](ListingResult result) {
            {
                std::lock_guard lock(wait->mutex);
                // Drops an answer that comes after the expiry, and also a second answer, so the
                // stored result cannot change while the waiter takes it.
                if (wait->expired || wait->answer) {
                    return;
                }
                wait->answer = std::move(result);
            }
            wait->settled.notify_all();
        });
        // Both the answer and the expiry are delivered on queues of the pool.
        const platform::ThreadPool::BlockingWait blocking;
        std::unique_lock lock(wait->mutex);
        // The predicate covers an answer that came before the wait began, whose notification
        // nobody heard, as well as spurious wake-ups.
        wait->settled.wait(lock, [&] { return wait->answer.has_value() || wait->expired; });
        expiry->cancel();
        // The result is moved out while `lock` is still held. A moved-from optional keeps
        // has_value() true, so callbacks that run later still see the wait as answered and change
        // nothing.
        return std::move(wait->answer);
    }

    void checkTeamfolders(const std::vector<SyncAPICommunicator::ItemWithHashPointer>& teamfolders)
    {
        bool restartRequired = false;
        for (const auto& item : teamfolders) {
            // The call stands left of `||` on purpose: the other way round, the first folder that
            // needs a restart would short-circuit the check of those after it.
            restartRequired = checkTeamfolder(*item) || restartRequired;
        }
        if (restartRequired) {
            // If the task is gone there is nobody to restart, and the request is dropped.
            if (const auto task = task_.lock()) {
                task->operationRequiresSync();
            }
        }
    }

    /// True when the loop must restart for this folder.
    bool checkTeamfolder(const SyncAPIItemWithHash& item)
    {
        // The cases are tried in order: access lost while subscribed, not writable, no record of
        // an earlier loss, access back but not subscribed, access back and subscribed. Only the
        // last one returns true.
        const auto url = localURL(item);
        if (!url) {
            SyncLog::teamfolderTask()->error("Failed to create local URL for " + item.name());
            return false;
        }
        const ItemIdentifier remoteIdentifier(item.remoteIdentifier());
        const bool subscribed = selectiveSyncHandler_->isURLInSubscriptions(*url, item.type());

        // Access means both rights: with readable true and writable false the condition holds, so
        // a subscribed folder that became read-only is removed as well.
        if (subscribed && !(item.writable() && item.readable())) {
            removeTeamfolder(*url, item);
            deliver(SyncEvent::teamfolderAccessRemoved(item.name()));
            return false;
        }
        // Reached with a non-writable folder only when it is not subscribed, so there is nothing
        // local to take away and nothing to announce.
        if (!item.writable()) {
            return false;
        }
        // The outer result tells whether the database could be read, the inner optional whether a
        // loss was recorded. Without a record this is an ordinary folder that never lost access as
        // far as the database knows, and no event is due.
        const auto record = persistenceManager_->fetchNonReadableItem(remoteIdentifier);
        if (!record) {
            SyncLog::teamfolderTask()->error("Failed fetching NonReadableItem " + record.error().description());
            return false;
        }
        if (!*record) {
            return false;
        }
        // While the folder stays unsubscribed, the remaining record is found again by later
        // checks; once it is subscribed, the same record leads to the deletion and restart below.
        if (!subscribed) {
            // Not synced: the user hears of it; the record stays.
            deliver(SyncEvent::teamfolderAccessGranted(item.name()));
            return false;
        }
        // Deleted before the event and the restart: if this fails, neither happens, and the record
        // is still there for a later check to try again.
        if (auto deleted = persistenceManager_->deleteNonReadableItem(remoteIdentifier, true); !deleted) {
            SyncLog::teamfolderTask()->error("Failed deleting NonReadableItem with " + deleted.error().description());
            return false;
        }
        deliver(SyncEvent::teamfolderAccessGranted(item.name()));
        return true;
    }

    /// Where the folder lies locally: its stored local item, or else its
    /// server path below the sync root. A server path is taken only when
    /// every component is a usable name, so that it lies strictly below the
    /// root; none when neither gives such a place or the database fails.
    std::optional<URL> localURL(const SyncAPIItemWithHash& item) const
    {
        const auto stored = persistenceManager_->fetchLocalItemForRemoteIdentifier(ItemIdentifier(item.remoteIdentifier()));
        if (!stored) {
            return std::nullopt;
        }
        if (*stored) {
            // The stored place is tested as well: one that is the root itself or lies outside it
            // gives none, and the server path is not tried instead.
            const URL url = normalizedPath((*stored)->url(rootDirectoryURL_));
            return isStrictlyBelow(url, rootDirectoryURL_) ? std::optional(url) : std::nullopt;
        }
        // "/Team/Docs/" loses its leading slash, then yields "Team" and "Docs", after which
        // nothing is left and the loop ends. "Team//" is what reaches the break below: after
        // "Team" the rest is "/", which splits into two empty parts.
        std::string_view path = item.path();
        while (path.starts_with('/')) {
            path.remove_prefix(1);
        }
        URL url = rootDirectoryURL_;
        bool hasComponent = false;
        while (!path.empty()) {
            const auto end = path.find('/');
            const std::string_view component = path.substr(0, end);
            path = end == std::string_view::npos ? std::string_view() : path.substr(end + 1);
            if (component.empty() && path.empty()) {
                break; // a trailing "/"
            }
            // Tested for each component before it is appended, so a single unusable name rejects
            // the whole path instead of being skipped, which would point to a different folder.
            if (!isAcceptableItemName(component)) {
                return std::nullopt;
            }
            url /= std::string(component);
            hasComponent = true;
        }
        // An empty path or "/" adds no component and would stand for the sync root itself;
        // returning it would make the whole root subject to removal.
        if (!hasComponent || !isStrictlyBelow(url, rootDirectoryURL_)) {
            return std::nullopt;
        }
        return normalizedPath(url);
    }

    void removeTeamfolder(const URL& url, const SyncAPIItemWithHash& item)
    {
        if (auto removed = removeLocally(url, item); !removed) {
            SyncLog::teamfolderTask()->error("Removing teamfolder at " + url.string() + " encountered " +
                                             removed.error().description);
        }
    }

    // Works in the order transfers, disk, record, subscription, and stops at the first failure.
    // The subscription goes last, so after an earlier failure the folder still counts as
    // subscribed and a later check enters the same branch again.
    common::Result<void, RemovalFailure> removeLocally(const URL& url, const SyncAPIItemWithHash& item)
    {
        std::error_code error;
        // symlink_status looks at the entry itself, so a link counts as present even when its
        // target is missing. If nothing is there, the disk steps are skipped, but the record and
        // the subscription are still updated.
        if (std::filesystem::exists(std::filesystem::symlink_status(url, error))) {
            KeptEntries kept;
            // Transfers are stopped before anything is removed, so `kept` already names the files
            // of cancelled uploads when the removal decides what may go.
            if (auto stopped = stopTransfersInside(url, kept); !stopped) {
                return stopped;
            }
            if (auto removed = removeWhatTheServerHolds(url, kept); !removed) {
                return removed;
            }
        }
        // This is the record checkTeamfolder() looks for when access returns; without it the
        // return would pass unannounced.
        auto record = NonReadableItem::make(item, NonReadableItemCategory::nonReadableRemotely, std::nullopt);
        if (!record) {
            return std::unexpected(RemovalFailure{record.error().description()});
        }
        if (auto persisted = persistenceManager_->persist(*record); !persisted) {
            return std::unexpected(RemovalFailure{persisted.error().description()});
        }
        selectiveSyncHandler_->removeSubscription(url, false, true);
        return {};
    }

    /// Removes the folder from disk and database, except the work the server
    /// does not hold: entries never uploaded, files changed since the server
    /// had them, and files whose upload was stopped. Such work stays where it
    /// is, with the directories that lead to it and the folder itself, still
    /// linked to the team folder: the loop reports the folder as not readable
    /// on the server, and once access comes back it brings the work up.
    common::Result<void, RemovalFailure> removeWhatTheServerHolds(const URL& url, KeptEntries& kept)
    {
        // Adds to what stopTransfersInside() collected. A path that cannot be read goes into the
        // same set, so everything below it is kept whole too.
        if (const auto unreadable = visitUnsyncedLocalWork(
                *persistenceManager_, url,
                [&](const URL& entry) {
                    kept.add(entry);
                    return true;
                },
                {}, ChangedFiles::count)) {
            // What lies below cannot all be read: nothing is known to be safe.
            kept.add(*unreadable);
        }
        // With nothing to keep, the folder goes as one; otherwise it must be thinned out entry by
        // entry, since a recursive delete would take the kept work along.
        if (kept.empty()) {
            // The guarded delete: the object at the URL is read afresh, and
            // only a path strictly below the root, reached without following
            // a link, is removed.
            if (auto container = LocalDirectoryContainer::make(url, {}, rootDirectoryURL_); container) {
                if (auto deleted = (*container)->deleteItem(rootDirectoryURL_); !deleted) {
                    return std::unexpected(RemovalFailure{deleted.error().description()});
                }
                if (auto persisted = persistenceManager_->persist(container->get(), nullptr, true); !persisted) {
                    return std::unexpected(RemovalFailure{persisted.error().description()});
                }
            }
            return {};
        }
        SyncLog::teamfolderTask()->warning("Keeping teamfolder at " + url.string() + ": " +
                                           std::to_string(kept.size()) + " local items are not on the server, first " +
                                           kept.first().string());
        // True when the folder itself is in the set, for instance because it could not be read.
        // Nothing is removed then, yet this counts as success, so the caller still writes the
        // record and drops the subscription.
        if (kept.keepsWhole(url)) {
            return {};
        }
        return removeSyncedEntries(url, kept);
    }

    /// Removes, from disk and database, every entry of `directory` that holds
    /// no kept work.
    common::Result<void, RemovalFailure> removeSyncedEntries(const URL& directory, const KeptEntries& kept)
    {
        std::error_code error;
        // The names are collected before anything is deleted, because whether a directory iterator
        // shows entries removed during the iteration is unspecified.
        std::vector<URL> entries;
        for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
            entries.push_back(it->path().lexically_normal());
        }
        // The loop also ends on an error. Acting on a partial list is avoided: nothing in this
        // directory is removed when its listing broke off.
        if (error) {
            return std::unexpected(RemovalFailure{error.message()});
        }
        for (const auto& entry : entries) {
            // Has to come before the test for work below: with both "/r/T/a" and "/r/T/a/b" kept,
            // "/r/T/a" passes both tests, and descending into it would remove its other entries.
            if (kept.keepsWhole(entry)) {
                continue;
            }
            // The directory stays, on disk and in the database, as the way to the kept work, and
            // only its contents are thinned out. With "/r/T/a/new.txt" kept, "/r/T/a" is entered
            // and "/r/T/a/old.txt" is removed.
            if (kept.holdsWorkBelow(entry)) {
                if (auto removed = removeSyncedEntries(entry, kept); !removed) {
                    return removed;
                }
                continue;
            }
            // Determined before the removal, so that a failure here leaves the entry on disk
            // together with its database row.
            const auto identifier = LocalItem::localIdentifier(entry);
            if (!identifier) {
                return std::unexpected(RemovalFailure{identifier.error().description()});
            }
            auto target = PathBelowRoot::open(rootDirectoryURL_, entry);
            if (!target) {
                return std::unexpected(RemovalFailure{target.error().description()});
            }
            if (auto removed = target->removeRecursively(); !removed) {
                return std::unexpected(RemovalFailure{removed.error().description()});
            }
            // Disk first, then database: if the removal fails, the row still describes a file that
            // exists. Entries handled earlier in the loop stay removed, as there is no rollback.
            if (auto dropped = persistenceManager_->deleteLocalItem(*identifier, true); !dropped) {
                return std::unexpected(RemovalFailure{dropped.error().description()});
            }
        }
        return {};
    }

    /// Cancels the uploads and downloads of items inside the folder (by whole
    /// path components); a file whose upload is stopped is kept.
    common::Result<void, RemovalFailure> stopTransfersInside(const URL& folder, KeptEntries& kept)
    {
        // A null uploader or downloader is allowed and means there are no such transfers to stop.
        if (uploader_) {
            for (const auto& localIdentifier : uploader_->uploadingOrQueuedItems()) {
                // A failed lookup ends the whole removal, since it is unknown whether that upload
                // lies inside the folder. An identifier without a stored item is merely passed
                // over.
                const auto localItem = persistenceManager_->fetchLocalItem(localIdentifier);
                if (!localItem) {
                    return std::unexpected(RemovalFailure{localItem.error().description()});
                }
                // Uploads of other item types are left alone. hasChild() compares whole
                // components, so an upload in "/r/Team 2" is not touched when "/r/Team" is
                // removed.
                if (*localItem && (*localItem)->type() == ItemType::file &&
                    url_helpers::hasChild(folder, (*localItem)->url(rootDirectoryURL_))) {
                    uploader_->cancelUpload(localIdentifier);
                    // Added whatever the later visit reports, so the removal spares the file even
                    // if visitUnsyncedLocalWork() does not name it.
                    kept.add((*localItem)->url(rootDirectoryURL_));
                }
            }
        }
        if (downloader_) {
            for (const auto& download : downloader_->downloadingOrQueuedItems()) {
                // A download carries its own URL, so no database lookup is needed. Nothing is
                // added to `kept`, because the content being fetched comes from the server.
                if (url_helpers::hasChild(folder, download.url)) {
                    downloader_->cancelDownload(download.remoteIdentifier);
                }
            }
        }
        return {};
    }

    void deliver(const SyncEvent& event) const
    {
        if (const auto task = task_.lock()) {
            task->deliver(event);
        }
    }

    // Weak, so a queued check does not keep the task alive. If the task goes away during a check,
    // the folder work continues, but events and the restart request are dropped.
    const std::weak_ptr<TeamfolderTask> task_;
    const std::string directoryRemoteIdentifier_;
    const URL rootDirectoryURL_;
    const std::shared_ptr<SelectiveSyncHandlerInternal> selectiveSyncHandler_;
    const std::shared_ptr<PersistenceManager> persistenceManager_;
    const std::shared_ptr<SyncAPICommunicatorWithLocalItems> syncAPICommunicator_;
    const std::shared_ptr<Downloader> downloader_;
    const std::shared_ptr<Uploader> uploader_;
    const std::shared_ptr<platform::Clock> clock_;
    const platform::Clock::Duration listingTimeout_;
};

// Creates the object under a shared_ptr, which weak_from_this() in perform() and
// operationRequiresSync() depends on.
std::shared_ptr<TeamfolderTask> TeamfolderTask::make(URL rootDirectoryURL,
                                                     std::shared_ptr<SelectiveSyncHandlerInternal> selectiveSyncHandler,
                                                     SyncDependencies syncDependencies,
                                                     std::shared_ptr<platform::Clock> clock,
                                                     platform::Clock::Duration listingTimeout)
{
    return std::make_shared<TeamfolderTask>(PrivateTag{}, std::move(rootDirectoryURL), std::move(selectiveSyncHandler),
                                            std::move(syncDependencies), std::move(clock), listingTimeout);
}

// The root is normalised once here, and every Operation gets this form for its comparisons. A null
// clock is replaced by the system clock.
TeamfolderTask::TeamfolderTask(PrivateTag, URL rootDirectoryURL,
                               std::shared_ptr<SelectiveSyncHandlerInternal> selectiveSyncHandler,
                               SyncDependencies syncDependencies, std::shared_ptr<platform::Clock> clock,
                               platform::Clock::Duration listingTimeout)
    : rootDirectoryURL_(normalizedPath(rootDirectoryURL))
    , selectiveSyncHandler_(std::move(selectiveSyncHandler))
    , syncDependencies_(std::move(syncDependencies))
    , clock_(clock ? std::move(clock) : platform::Clock::system())
    , listingTimeout_(listingTimeout)
{
}

TeamfolderTask::~TeamfolderTask() = default;

// Gives null when no delegate was set or it has been destroyed; a returned pointer keeps the
// delegate alive for the duration of the caller's use.
std::shared_ptr<TeamfolderTaskDelegate> TeamfolderTask::delegate() const
{
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}

void TeamfolderTask::setDelegate(std::weak_ptr<TeamfolderTaskDelegate> delegate)
{
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

// Does not create the queue: null until the first perform().
std::shared_ptr<platform::OperationQueue> TeamfolderTask::operationQueue() const
{
    std::lock_guard lock(mutex_);
    return operationQueue_;
}

// Counts checks that are waiting or running, and also those that are done but whose
// operationFinished() has not yet run on the main queue.
int TeamfolderTask::pendingChecks() const
{
    std::lock_guard lock(mutex_);
    return operationsInFlight_;
}

// Creates the queue on first use, under the mutex so that simultaneous calls of perform() share
// one. The limit of 1 makes checks run one at a time, so two of them never remove or restore the
// same folder at once.
std::shared_ptr<platform::OperationQueue> TeamfolderTask::queue()
{
    std::lock_guard lock(mutex_);
    if (!operationQueue_) {
        operationQueue_ = platform::OperationQueue::create("TeamfolderTask");
        operationQueue_->setMaxConcurrentOperationCount(1);
    }
    return operationQueue_;
}

void TeamfolderTask::perform(const ItemIdentifier& directoryRemoteIdentifier)
{
    auto operation = std::make_shared<Operation>(weak_from_this(), directoryRemoteIdentifier.string(),
                                                 rootDirectoryURL_, selectiveSyncHandler_, syncDependencies_, clock_,
                                                 listingTimeout_);
    {
        // Counted before the operation is queued: a check that finished first would take the
        // counter to -1, and the test for zero would miss the end.
        std::lock_guard lock(mutex_);
        ++operationsInFlight_;
    }
    // Runs for checks that failed or timed out as well, since main() simply returns in those
    // cases; otherwise the counter would never come back to zero.
    operation->setCompletionBlock([weak = weak_from_this()] {
        platform::DispatchQueue::main()->async([weak] {
            if (const auto self = weak.lock()) {
                self->operationFinished();
            }
        });
    });
    queue()->addOperation(operation);
}

// Called from the check's thread, while the flag is touched on the main queue alone and therefore
// has no lock. main() posts this before its completion block posts operationFinished(), so a queue
// that runs in order sees the flag set first.
void TeamfolderTask::operationRequiresSync()
{
    platform::DispatchQueue::main()->async([weak = weak_from_this()] {
        if (const auto self = weak.lock()) {
            self->operationRequiresSnyc_ = true;
        }
    });
}

void TeamfolderTask::operationFinished()
{
    // On the main queue. The restart waits for the last queued check.
    bool drained = false;
    {
        std::lock_guard lock(mutex_);
        // With two checks queued the counter goes 2, 1, 0. If the first one asks for a restart,
        // the flag waits at 1 and is acted on at 0, giving one restart for both.
        drained = --operationsInFlight_ == 0;
    }
    if (!drained || !operationRequiresSnyc_) {
        return;
    }
    // Cleared before the delegate is called, so that checks started from within taskRequiresSync()
    // begin with a fresh flag.
    operationRequiresSnyc_ = false;
    // delegate() takes `mutex_` itself, which is why the block above releases it first.
    if (const auto target = delegate()) {
        target->taskRequiresSync();
    }
}

// Runs on the thread of the check, not on the main queue, so the status delegate has to cope with
// calls from there. Without a living delegate the event is lost.
void TeamfolderTask::deliver(const SyncEvent& event) const
{
    if (const auto statusDelegate = syncDependencies_.syncStatusDelegate.lock()) {
        statusDelegate->syncEventOccurred(event);
    }
}

} // namespace korvana::sync
