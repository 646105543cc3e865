/*
 * Finds items in the sync folder that have no local record yet and records them. perform() queues
 * a pass; the pass walks the folder in slices, checks each path against the database and the
 * ignore rules, and persists new items in batches. Once a batch is committed, the pass reports its
 * finds to the checker, which may start content hashing and pauses the hash updater. Passes run
 * one after another, while the slices within a pass may run in parallel. When a pass finishes,
 * content hashes that are still missing are scheduled and the caller's completion is posted to the
 * main queue.
 */
#include <KorvanaSync/local/KvLocalChangesChecker.h>

#include <KorvanaSync/core/NameSpelling.h>
#include <KorvanaSync/core/SyncLog.h>
#include <KorvanaSync/local/FileContentHashScheduling.h>
#include <KorvanaSync/local/HashUpdaterScheduling.h>
#include <KorvanaSync/local/LocalItem.h>
#include <KorvanaSync/local/LocalItemIgnoreDecider.h>
#include <KorvanaSync/persistence/LocalDirectoryContainer.h>
#include <KorvanaSync/persistence/LocalFileContainer.h>
#include <KorvanaSync/persistence/PersistenceBatch.h>
#include <KorvanaSync/persistence/PersistenceManager.h>

#include "SupportedItemKind.h"
#include "SyncFolderWalk.h"

#include <KorvanaPlatform/DispatchQueue.h>

#include <optional>
#include <span>
#include <system_error>
#include <utility>

namespace korvana::sync {

namespace fs = std::filesystem;

/// One pass over the sync folder: lists every item once, cuts the list into
/// slices and browses the slices side by side on its own queue.
class KvLocalChangesChecker::PassOperation final : public SyncFolderWalkOperation {
public:
    // The base class is initialized before the members, so it must get rootDirectoryURL unmoved;
    // the move into the member comes afterwards.
    PassOperation(std::weak_ptr<KvLocalChangesChecker> delegate, fs::path rootDirectoryURL,
                  std::shared_ptr<PersistenceManager> persistenceManager,
                  std::shared_ptr<LocalItemIgnoreDecider> localItemIgnoreDecider, int maxConcurrentOperationCount,
                  int chunkCount)
        : SyncFolderWalkOperation(rootDirectoryURL, maxConcurrentOperationCount, chunkCount)
        , delegate_(std::move(delegate))
        , rootDirectoryURL_(std::move(rootDirectoryURL))
        , persistenceManager_(std::move(persistenceManager))
        , localItemIgnoreDecider_(std::move(localItemIgnoreDecider))
    {
    }

    void main() override
    {
        // A pass cancelled while it was still waiting in the queue ends here without touching the
        // folder.
        if (isCancelled()) {
            return;
        }
        walkSyncFolder(*SyncLog::localChangesChecker());
    }

private:
    void browseSlice(const std::vector<std::string>& slice) override
    {
        const file_manager::NameSpellingScope scope(nameSpellings_);
        // The items found are recorded many to a transaction; the delegate
        // hears of them once their batch is committed, since what it starts
        // (the content hash calculation) uses the database from other threads.
        std::vector<FoundItem> found;
        // The first callback handles one path, the second runs when a batch could not be saved,
        // and the third announces what was committed.
        performInBatches(
            *persistenceManager_, std::span<const std::string>(slice),
            [&](const fs::path url) {
                // After a cancellation the remaining paths fall through quickly. Items found
                // earlier in the same batch stay in the list and are still announced if the batch
                // commits.
                if (isCancelled()) {
                    return;
                }
                // An error concerns one path only: it is logged and the slice goes on with the
                // next path.
                auto checked = checkLocalFile(url);
                if (!checked) {
                    SyncLog::localChangesChecker()->info("Caught error while looking for new localItems for URL: {}: {}",
                                                         url.string(), checked.error().description());
                } else if (*checked) {
                    found.push_back(std::move(**checked));
                }
            },
            [&](const SyncResolverError& error) {
                SyncLog::localChangesChecker()->warning(
                    "Caught error while saving a batch of items, saving them one by one: {}", error.description());
                // The batch was not saved and its paths are tried again one by one. Keeping the
                // old entries would announce items whose records were undone, or announce them
                // twice.
                found.clear();
            },
            [&] {
                // If the checker is gone, the records stay in the database but no one is told
                // about them.
                const auto delegate = delegate_.lock();
                for (const auto& item : found) {
                    if (delegate) {
                        delegate->newLocalItemWasFound(item.identifier, item.url, item.type);
                    }
                }
                // The list is shared by the batches of this slice, so it has to start empty for
                // the next one.
                found.clear();
            });
    }

    struct FoundItem {
        ItemIdentifier identifier;
        fs::path url;
        ItemType type;
    };

    /// The item recorded for `url`, none when it needs no record.
    common::Result<std::optional<FoundItem>, SyncResolverError> checkLocalFile(const fs::path& url)
    {
        // An item whose status cannot be read, for instance because it vanished after the folder
        // was listed, is skipped without an error.
        const auto status = DiskStatus::read(url);
        if (!status) {
            return std::nullopt;
        }
        const SupportedItemKind kind = supportedItemKind(*status, rootFileSystem());
        if (kind == SupportedItemKind::unsupported) {
            SyncLog::localChangesChecker()->debug("Found unsupported item at {}", url.string());
            return std::nullopt;
        }
        if (kind == SupportedItemKind::otherFileSystem) {
            SyncLog::localChangesChecker()->info("Skipping {}: another file system than the sync root's", url.string());
            return std::nullopt;
        }
        // The identifier is derived from the status read above, so that the kind check and the
        // identity refer to the same reading of the item.
        auto identifier = LocalItem::localIdentifier(url, *status);
        if (!identifier) {
            return std::unexpected(std::move(identifier).error());
        }
        // A record with the same identity means the item is already known, even if its name or
        // folder has changed since. Such changes are not handled by this pass.
        auto byIdentity = persistenceManager_->fetchLocalItem(*identifier);
        if (!byIdentity) {
            return std::unexpected(std::move(byIdentity).error());
        }
        if (*byIdentity) {
            return std::nullopt;
        }
        auto parentPath = LocalItem::parentRelativePath(url, rootDirectoryURL_);
        if (!parentPath) {
            return std::unexpected(std::move(parentPath).error());
        }
        // The second lookup goes by name and parent folder. If a file recorded under identifier A
        // is replaced on disk by one with identifier B, the lookup for B finds nothing, but the
        // name still matches, so no second record is made for the same path.
        auto byName = persistenceManager_->fetchLocalItem(url.filename().string(), *parentPath);
        if (!byName) {
            return std::unexpected(std::move(byName).error());
        }
        if (*byName) {
            return std::nullopt;
        }
        // Asked after the lookups, so known items never get this far. The two flags make the
        // decider look at parent folders as well and stop at the first one that has a record.
        if (localItemIgnoreDecider_->shouldIgnoreItem(url, true, true)) {
            SyncLog::localChangesChecker()->debug("Found ignored item at {}", url.string());
            return std::nullopt;
        }
        std::shared_ptr<LocalPersistableContainer> container;
        // Unsupported items and items on other file systems have already returned, so whatever is
        // not a directory here is handled as a file.
        if (kind == SupportedItemKind::directory) {
            auto made = LocalDirectoryContainer::make(url, {}, rootDirectoryURL_);
            if (!made) {
                return std::unexpected(std::move(made).error());
            }
            container = std::move(*made);
        } else {
            auto made = LocalFileContainer::make(url, {}, rootDirectoryURL_, *persistenceManager_, false);
            if (!made) {
                return std::unexpected(std::move(made).error());
            }
            container = std::move(*made);
        }
        // A failed save returns an error and no item, so an item without a record is never
        // announced.
        if (auto stored = persistenceManager_->persist(container.get(), nullptr, false); !stored) {
            return std::unexpected(std::move(stored).error());
        }
        return FoundItem{container->item().identifier(), url, container->item().type()};
    }

    // Weak, because the checker owns the queue that holds this operation. A strong pointer would
    // keep the checker alive for as long as a pass is queued or running.
    const std::weak_ptr<KvLocalChangesChecker> delegate_;
    const fs::path rootDirectoryURL_;
    const std::shared_ptr<PersistenceManager> persistenceManager_;
    const std::shared_ptr<LocalItemIgnoreDecider> localItemIgnoreDecider_;
    // One cache for the whole pass, shared by its slices.
    file_manager::NameSpellingCache nameSpellings_;
};

KvLocalChangesChecker::KvLocalChangesChecker(fs::path rootDirectoryURL,
                                             std::shared_ptr<PersistenceManager> persistenceManager,
                                             std::shared_ptr<FileContentHashScheduling> fileContentHashScheduler,
                                             std::shared_ptr<LocalItemIgnoreDecider> localItemIgnoreDecider,
                                             std::shared_ptr<HashUpdaterScheduling> hashUpdaterScheduler,
                                             const ParallelizationOption& parallelizationOption)
    : rootDirectoryURL_(std::move(rootDirectoryURL))
    , persistenceManager_(std::move(persistenceManager))
    , fileContentHashScheduler_(std::move(fileContentHashScheduler))
    , localItemIgnoreDecider_(std::move(localItemIgnoreDecider))
    , hashUpdaterScheduler_(std::move(hashUpdaterScheduler))
    , maxConcurrentOperationCount_(parallelizationOption.maxConcurrentOperationCount())
    , chunkCount_(parallelizationOption.chunkCount())
    , operationQueue_(platform::OperationQueue::create())
{
    operationQueue_->setQualityOfService(platform::QualityOfService::utility);
    // Passes never overlap. The parallelism comes from the slices inside a pass, set by the
    // concurrency and chunk counts handed to PassOperation.
    operationQueue_->setMaxConcurrentOperationCount(1);
}

KvLocalChangesChecker::~KvLocalChangesChecker()
{
    // This asks a running pass to stop without waiting for it. The pass can outlive the checker
    // because it shares ownership of the database and the decider and holds the checker itself
    // weakly.
    operationQueue_->cancelAllOperations();
}

// Queues a pass and reports through the completion on the main queue, also when the request is
// refused. The checker must be owned by a shared_ptr, otherwise weak_from_this() is empty and the
// finds of the pass reach no one.
void KvLocalChangesChecker::perform(Completion completion)
{
    auto deliver = [completion = std::move(completion)](common::Result<void, SyncResolverError> result) {
        if (completion) {
            platform::DispatchQueue::main()->async([completion, result = std::move(result)] { completion(result); });
        }
    };
    auto log = SyncLog::localChangesChecker();
    // The count check and the add are one step, so that callers on several
    // threads cannot queue more than one waiting pass.
    std::lock_guard lock(performMutex_);
    // The count covers the running pass and the waiting one. At 0 or 1 a pass is added; at 2 the
    // call is refused, since the waiting pass has yet to walk the folder and will see the latest
    // changes anyway.
    if (operationQueue_->operationCount() >= 2) {
        log->debug("There is already a LocalChangesChecker running and one planned. Doing nothing...");
        deliver(std::unexpected(SyncResolverError::alreadyRunning()));
        return;
    }
    log->debug("Preparing LocalChangesChecker task...");
    auto pass = std::make_shared<PassOperation>(weak_from_this(), rootDirectoryURL_, persistenceManager_,
                                                localItemIgnoreDecider_, maxConcurrentOperationCount_, chunkCount_);
    pass->setCompletionBlock([weakSelf = weak_from_this(), deliver] {
        SyncLog::localChangesChecker()->debug("LocalChangesChecker task finished...");
        // This picks up files that newLocalItemWasFound() did not schedule because the hash
        // scheduler was busy at that moment.
        if (auto self = weakSelf.lock(); self && self->fileContentHashScheduler_) {
            self->fileContentHashScheduler_->scheduleMissingFileContentHashCalculation();
        }
        // Success means the pass has ended. Errors on single items were only logged and do not
        // show up here.
        deliver({});
    });
    operationQueue_->addOperation(pass);
}

// Takes effect between items: a pass looks at the cancelled state before it starts and again
// before each path.
void KvLocalChangesChecker::cancel()
{
    operationQueue_->cancelAllOperations();
}

void KvLocalChangesChecker::newLocalItemWasFound(const ItemIdentifier& localIdentifier, const fs::path& url,
                                                 ItemType itemType)
{
    // Only an idle scheduler gets the file directly, so that hashing can begin while the pass is
    // still running. Files found while it is busy wait for the scheduling of missing hashes at the
    // end of the pass.
    if (itemType == ItemType::file && fileContentHashScheduler_ && fileContentHashScheduler_->operationCount() == 0) {
        fileContentHashScheduler_->schedule(localIdentifier, url);
    }
    // Done for directories as well as files, so every reported find holds the hash updater back
    // for a while.
    if (hashUpdaterScheduler_) {
        hashUpdaterScheduler_->pauseTemporarily();
    }
}

// Waits for the passes only. Their completions are posted to the main queue and may still be
// pending when this returns.
void KvLocalChangesChecker::waitUntilIdle() const
{
    operationQueue_->waitUntilAllOperationsAreFinished();
}

} // namespace korvana::sync
