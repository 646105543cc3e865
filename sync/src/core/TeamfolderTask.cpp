#include <KorvanaSync/core/TeamfolderTask.h>

#include <KorvanaSync/core/PathSafety.h>
#include <KorvanaSync/core/SyncEvent.h>
#include <KorvanaSync/core/SyncLog.h>
#include <KorvanaSync/core/SyncStatusDelegate.h>
#include <KorvanaSync/core/UrlHelpers.h>
#include <KorvanaSync/persistence/LocalDirectoryContainer.h>
#include <KorvanaSync/persistence/NonReadableItem.h>
#include <KorvanaSync/persistence/PersistenceManager.h>
#include <KorvanaSync/remote/SyncAPICommunicatorWithLocalItems.h>
#include <KorvanaSync/transfers/Downloader.h>
#include <KorvanaSync/transfers/Uploader.h>

#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/Operation.h>

#include <future>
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

} // namespace

/// One check of the team folders of a directory.
class TeamfolderTask::Operation final : public platform::Operation {
public:
    Operation(std::weak_ptr<TeamfolderTask> task, std::string directoryRemoteIdentifier, URL rootDirectoryURL,
              std::shared_ptr<SelectiveSyncHandlerInternal> selectiveSyncHandler,
              const SyncDependencies& syncDependencies)
        : task_(std::move(task))
        , directoryRemoteIdentifier_(std::move(directoryRemoteIdentifier))
        , rootDirectoryURL_(std::move(rootDirectoryURL))
        , selectiveSyncHandler_(std::move(selectiveSyncHandler))
        , persistenceManager_(syncDependencies.persistenceManager)
        , syncAPICommunicator_(syncDependencies.syncAPICommunicator)
        , downloader_(syncDependencies.downloader)
        , uploader_(syncDependencies.uploader)
    {
    }

    void main() override
    {
        // Waits on this operation's own thread for the listing.
        auto promise = std::make_shared<std::promise<ListingResult>>();
        auto listed = promise->get_future();
        syncAPICommunicator_->contentOfDirectory(directoryRemoteIdentifier_,
                                                 [promise](ListingResult result) { promise->set_value(std::move(result)); });
        const ListingResult listing = listed.get();
        if (!listing) {
            SyncLog::teamfolderTask()->error("contentsOfDirectory failed with " + listing.error().description());
            return;
        }
        std::vector<SyncAPICommunicator::ItemWithHashPointer> teamfolders;
        for (const auto& item : *listing) {
            if (item && item->teamfolder()) {
                teamfolders.push_back(item);
            }
        }
        checkTeamfolders(teamfolders);
    }

private:
    void checkTeamfolders(const std::vector<SyncAPICommunicator::ItemWithHashPointer>& teamfolders)
    {
        bool restartRequired = false;
        for (const auto& item : teamfolders) {
            restartRequired = checkTeamfolder(*item) || restartRequired;
        }
        if (restartRequired) {
            if (const auto task = task_.lock()) {
                task->operationRequiresSync();
            }
        }
    }

    /// True when the loop must restart for this folder.
    bool checkTeamfolder(const SyncAPIItemWithHash& item)
    {
        const auto url = localURL(item);
        if (!url) {
            SyncLog::teamfolderTask()->error("Failed to create local URL for " + item.name());
            return false;
        }
        const ItemIdentifier remoteIdentifier(item.remoteIdentifier());
        const bool subscribed = selectiveSyncHandler_->isURLInSubscriptions(*url, item.type());

        if (subscribed && !(item.writable() && item.readable())) {
            removeTeamfolder(*url, item);
            deliver(SyncEvent::teamfolderAccessRemoved(item.name()));
            return false;
        }
        if (!item.writable()) {
            return false;
        }
        const auto record = persistenceManager_->fetchNonReadableItem(remoteIdentifier);
        if (!record) {
            SyncLog::teamfolderTask()->error("Failed fetching NonReadableItem " + record.error().description());
            return false;
        }
        if (!*record) {
            return false;
        }
        if (!subscribed) {
            // Not synced: the user hears of it; the record stays.
            deliver(SyncEvent::teamfolderAccessGranted(item.name()));
            return false;
        }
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
            const URL url = normalizedPath((*stored)->url(rootDirectoryURL_));
            return isStrictlyBelow(url, rootDirectoryURL_) ? std::optional(url) : std::nullopt;
        }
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
            if (!isAcceptableItemName(component)) {
                return std::nullopt;
            }
            url /= std::string(component);
            hasComponent = true;
        }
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

    common::Result<void, RemovalFailure> removeLocally(const URL& url, const SyncAPIItemWithHash& item)
    {
        std::error_code error;
        if (std::filesystem::exists(std::filesystem::symlink_status(url, error))) {
            if (auto stopped = stopTransfersInside(url); !stopped) {
                return stopped;
            }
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
        }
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

    /// Cancels the uploads and downloads of items inside the folder (by whole
    /// path components).
    common::Result<void, RemovalFailure> stopTransfersInside(const URL& folder)
    {
        if (uploader_) {
            for (const auto& localIdentifier : uploader_->uploadingOrQueuedItems()) {
                const auto localItem = persistenceManager_->fetchLocalItem(localIdentifier);
                if (!localItem) {
                    return std::unexpected(RemovalFailure{localItem.error().description()});
                }
                if (*localItem && (*localItem)->type() == ItemType::file &&
                    url_helpers::hasChild(folder, (*localItem)->url(rootDirectoryURL_))) {
                    uploader_->cancelUpload(localIdentifier);
                }
            }
        }
        if (downloader_) {
            for (const auto& download : downloader_->downloadingOrQueuedItems()) {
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

    const std::weak_ptr<TeamfolderTask> task_;
    const std::string directoryRemoteIdentifier_;
    const URL rootDirectoryURL_;
    const std::shared_ptr<SelectiveSyncHandlerInternal> selectiveSyncHandler_;
    const std::shared_ptr<PersistenceManager> persistenceManager_;
    const std::shared_ptr<SyncAPICommunicatorWithLocalItems> syncAPICommunicator_;
    const std::shared_ptr<Downloader> downloader_;
    const std::shared_ptr<Uploader> uploader_;
};

std::shared_ptr<TeamfolderTask> TeamfolderTask::make(URL rootDirectoryURL,
                                                     std::shared_ptr<SelectiveSyncHandlerInternal> selectiveSyncHandler,
                                                     SyncDependencies syncDependencies)
{
    return std::make_shared<TeamfolderTask>(PrivateTag{}, std::move(rootDirectoryURL), std::move(selectiveSyncHandler),
                                            std::move(syncDependencies));
}

TeamfolderTask::TeamfolderTask(PrivateTag, URL rootDirectoryURL,
                               std::shared_ptr<SelectiveSyncHandlerInternal> selectiveSyncHandler,
                               SyncDependencies syncDependencies)
    : rootDirectoryURL_(normalizedPath(rootDirectoryURL))
    , selectiveSyncHandler_(std::move(selectiveSyncHandler))
    , syncDependencies_(std::move(syncDependencies))
{
}

TeamfolderTask::~TeamfolderTask() = default;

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

std::shared_ptr<platform::OperationQueue> TeamfolderTask::operationQueue() const
{
    std::lock_guard lock(mutex_);
    return operationQueue_;
}

int TeamfolderTask::pendingChecks() const
{
    std::lock_guard lock(mutex_);
    return operationsInFlight_;
}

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
                                                 rootDirectoryURL_, selectiveSyncHandler_, syncDependencies_);
    {
        std::lock_guard lock(mutex_);
        ++operationsInFlight_;
    }
    operation->setCompletionBlock([weak = weak_from_this()] {
        platform::DispatchQueue::main()->async([weak] {
            if (const auto self = weak.lock()) {
                self->operationFinished();
            }
        });
    });
    queue()->addOperation(operation);
}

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
        drained = --operationsInFlight_ == 0;
    }
    if (!drained || !operationRequiresSnyc_) {
        return;
    }
    operationRequiresSnyc_ = false;
    if (const auto target = delegate()) {
        target->taskRequiresSync();
    }
}

void TeamfolderTask::deliver(const SyncEvent& event) const
{
    if (const auto statusDelegate = syncDependencies_.syncStatusDelegate.lock()) {
        statusDelegate->syncEventOccurred(event);
    }
}

} // namespace korvana::sync
