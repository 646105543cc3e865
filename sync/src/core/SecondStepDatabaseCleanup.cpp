// The database clean-up at the start of every second-step run: rows that no
// longer describe anything go before the walk. None of its failures stops
// the run.

#include <KorvanaSync/core/KvSecondStepSyncTask.h>

#include <KorvanaSync/core/SyncLog.h>
#include <KorvanaSync/persistence/PersistenceManager.h>
#include <KorvanaSync/remote/SyncAPICommunicatorWithLocalItems.h>
#include <KorvanaSync/transfers/Downloader.h>

#include <KorvanaPlatform/DispatchGroup.h>
#include <KorvanaPlatform/DispatchQueue.h>

#include <chrono>

namespace korvana::sync {

namespace {

/// At most this many orphan download rows are asked about per run.
constexpr std::size_t maximumOrphanProbes = 10;
/// How long a run waits for the answers.
constexpr std::chrono::milliseconds orphanProbeWait{250};

/// The identifiers the server reported as not found. Shared with the
/// answers, which may still arrive after the run stopped waiting.
struct NotFoundSet {
    std::mutex mutex;
    std::vector<ItemIdentifier> identifiers;
};

} // namespace

void KvSecondStepSyncTask::cleanupOrphanAndOutdatedItems(std::function<void()> completion)
{
    const auto log = SyncLog::persistence();
    auto cleaned = persistenceManager_->deleteOrphanMarkedForDeletionLocalItems(true);
    if (cleaned) {
        cleaned = deleteOrphanRemoteItems();
    }
    if (!cleaned) {
        log->warning("Caught exception while cleaning up DB: {}", cleaned.error().description());
    }
    auto nonReadableItems = persistenceManager_->fetchAllNonReadableItems();
    if (!nonReadableItems) {
        log->warning("Caught error while fetching all nonReadableItems: {}", nonReadableItems.error().description());
        completion();
        return;
    }
    checkDeletedNonReadableItems(
        std::make_shared<std::deque<NonReadableItem>>(std::make_move_iterator(nonReadableItems->begin()),
                                                      std::make_move_iterator(nonReadableItems->end())),
        std::move(completion));
}

common::Result<void, SyncResolverError> KvSecondStepSyncTask::deleteOrphanRemoteItems()
{
    if (auto deleted = persistenceManager_->deleteOrphanRemoteItems(); !deleted) {
        return deleted;
    }
    // A download may be about to link one of them.
    if (downloader_ && downloader_->hasDownloadingOrQueuedItems()) {
        return {};
    }
    auto orphans = persistenceManager_->fetchOrphanRemoteItems(PendingTransfer::download);
    if (!orphans) {
        return std::unexpected(orphans.error());
    }
    auto notFound = std::make_shared<NotFoundSet>();
    auto group = platform::DispatchGroup::create();
    std::size_t probed = 0;
    for (const auto& orphan : *orphans) {
        if (probed == maximumOrphanProbes) {
            break;
        }
        ++probed;
        const auto& identifier = orphan.identifier();
        // The first step still lists it: it is not gone.
        if (const auto stored = persistenceManager_->fetchAPIItemWithHash(identifier.string()); stored && *stored) {
            continue;
        }
        group->enter();
        syncAPICommunicator_->itemMetadata(SyncAPIItemIdentifier::pid(identifier.string()),
                                           [notFound, group, identifier](auto answer) {
                                               if (!answer && answer.error().kind() == SyncAPIError::Kind::notFound) {
                                                   std::lock_guard lock(notFound->mutex);
                                                   notFound->identifiers.push_back(identifier);
                                               }
                                               group->leave();
                                           });
    }
    if (probed == 0) {
        return {};
    }
    // Answers that come later are left for a later run.
    (void)group->wait(orphanProbeWait);
    std::vector<ItemIdentifier> gone;
    {
        std::lock_guard lock(notFound->mutex);
        gone = notFound->identifiers;
    }
    for (const auto& identifier : gone) {
        if (auto deleted = persistenceManager_->deleteRemoteItem(identifier, false, true); !deleted) {
            return deleted;
        }
    }
    return {};
}

void KvSecondStepSyncTask::checkDeletedNonReadableItems(std::shared_ptr<std::deque<NonReadableItem>> items,
                                                        std::function<void()> completion)
{
    // One item per block: the queue is yielded between items.
    processingQueue_->async([self = shared_from_this(), items = std::move(items),
                             completion = std::move(completion)]() mutable {
        if (self->isCanceling() || items->empty()) {
            completion();
            return;
        }
        const NonReadableItem item = std::move(items->front());
        items->pop_front();
        const auto parent = self->persistenceManager_->fetchLocalItemForRemoteIdentifier(item.parentRemoteIdentifier());
        if (!parent || !*parent) {
            (void)self->persistenceManager_->deleteNonReadableItem(item.remoteIdentifier(), false);
        }
        self->checkDeletedNonReadableItems(std::move(items), std::move(completion));
    });
}

} // namespace korvana::sync
