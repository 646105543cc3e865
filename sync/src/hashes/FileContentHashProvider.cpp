/*
 * Computes a file's content hash tree on a background queue and hands its top-level hash to a
 * completion handler. A request first asks for the item's local hashes to be deleted, then queues
 * two operations: one computes the tree and persists it, unless storing is left to the caller, and
 * the other waits for it and posts its result to the caller's queue. The result and a tree not yet
 * stored are guarded by `resultMutex_`. The blocking variant waits for the same two operations.
 */
#include "HashWorkCompletionOperation.h"

#include <KorvanaSync/core/SyncLog.h>
#include <KorvanaSync/hashes/FileContentHashProvider.h>
#include <KorvanaSync/hashes/FileContentHashProviderOperation.h>
#include <KorvanaSync/hashes/FileContentHashTree.h>
#include <KorvanaSync/persistence/PersistenceManager.h>

#include <KorvanaPlatform/ThreadPool.h>

#include <condition_variable>
#include <utility>

namespace korvana::sync {

// -------------------------------------------------------------- operation

FileContentHashProviderOperation::FileContentHashProviderOperation(std::shared_ptr<PersistenceManager> persistenceManager,
                                                                   ItemIdentifier itemIdentifier,
                                                                   std::filesystem::path url, TreeStorage storage)
    : persistenceManager_(std::move(persistenceManager))
    , itemIdentifier_(std::move(itemIdentifier))
    , url_(std::move(url))
    , identifier_("fileContentHash-" + itemIdentifier_.string())
    , storage_(storage)
    , result_(std::unexpected(SyncResolverError::canceled()))
{
    setName(identifier_.string());
}

// Reads as canceled until an outcome is set, so an operation that stops early needs to record
// nothing.
FileContentHashProviding::TopLevelResult FileContentHashProviderOperation::result() const
{
    std::lock_guard lock(resultMutex_);
    return result_;
}

void FileContentHashProviderOperation::cancel()
{
    platform::Operation::cancel();
}

// Hands the tree over once: the exchange leaves nothing behind, so a second call returns
// `nullopt`, as does a call after a failed or cancelled computation.
std::optional<FileContentHashTree> FileContentHashProviderOperation::takeComputedTree()
{
    std::lock_guard lock(resultMutex_);
    return std::exchange(computedTree_, std::nullopt);
}

// A storage error wins over a cancellation; with storing done but the operation cancelled, the
// initial canceled outcome stands. The hash is copied, so the result does not depend on the tree's
// lifetime.
void FileContentHashProviderOperation::finishStoring(const FileContentHash& topLevelHash,
                                                     const common::Result<void, SyncResolverError>& stored)
{
    FileContentHashProviding::TopLevelResult outcome = std::unexpected(SyncResolverError::canceled());
    if (!stored) {
        outcome = std::unexpected(stored.error());
    } else if (!isCancelled()) {
        outcome = std::make_shared<const FileContentHash>(topLevelHash);
    }
    finish(std::move(outcome));
}

void FileContentHashProviderOperation::finish(FileContentHashProviding::TopLevelResult outcome)
{
    // A cancellation is an expected end and is not logged.
    if (!outcome && outcome.error().kind() != SyncResolverError::Kind::canceled) {
        SyncLog::hash()->warning("Caught error while calculating contentHash for {} {}: {}", itemIdentifier_.string(),
                                 url_.string(), outcome.error().description());
    }
    std::lock_guard lock(resultMutex_);
    // Checked again because a cancel may arrive after `finishStoring` looked. Only a success is
    // replaced; an error is kept as it is.
    result_ = isCancelled() && outcome ? FileContentHashProviding::TopLevelResult(
                                             std::unexpected(SyncResolverError::canceled()))
                                       : std::move(outcome);
}

void FileContentHashProviderOperation::main()
{
    if (isCancelled()) {
        return;
    }
    auto tree = FileContentHashTree::compute(itemIdentifier_, url_);
    if (!tree) {
        finish(std::unexpected(tree.error().toSyncResolverError()));
        return;
    }
    // The computation is given no cancel signal, so a cancel during it takes effect here, before
    // anything is stored.
    if (isCancelled()) {
        return;
    }
    // No result is set on this path: it stays canceled until `finishStoring` is called with the
    // outcome of storing the tree.
    if (storage_ == TreeStorage::byCaller) {
        std::lock_guard lock(resultMutex_);
        computedTree_ = std::move(*tree);
        return;
    }
    const auto stored = persistenceManager_->persist(*tree);
    finishStoring(tree->topLevelHash(), stored);
}

// --------------------------------------------------------------- provider

FileContentHashProvider::FileContentHashProvider(std::shared_ptr<PersistenceManager> persistenceManager)
    : persistenceManager_(std::move(persistenceManager))
{
}

// The static local gives all providers one queue, so the limit of two running operations holds
// across them, completions included.
const std::shared_ptr<platform::OperationQueue>& FileContentHashProvider::operationQueue()
{
    static const std::shared_ptr<platform::OperationQueue> queue = [] {
        auto created = platform::OperationQueue::create("FileContentHashProviderQueue");
        created->setQualityOfService(platform::QualityOfService::background);
        created->setMaxConcurrentOperationCount(2);
        return created;
    }();
    return queue;
}

// Returns the hashing operation, so a cancel by the caller reaches the work itself and not the
// completion.
std::shared_ptr<common::Cancelable> FileContentHashProvider::topLevelContentHash(
    const ItemIdentifier& itemIdentifier, const std::filesystem::path& url,
    std::shared_ptr<platform::DispatchQueue> completionQueue, CompletionHandler completionHandler)
{
    (void)persistenceManager_->deleteFileContentHashes(itemIdentifier, HashLocation::local, true);
    auto operation = std::make_shared<FileContentHashProviderOperation>(persistenceManager_, itemIdentifier, url);
    auto completion = std::make_shared<HashWorkCompletionOperation>(
        [operation, completionQueue = std::move(completionQueue),
         completionHandler = std::move(completionHandler)]() mutable {
            // The result is read here, once the hashing has ended, and travels with the block; the
            // handler then runs on the caller's queue.
            completionQueue->async(
                [completionHandler = std::move(completionHandler), result = operation->result()]() mutable {
                    completionHandler(std::move(result));
                });
        });
    // The dependency must be in place before both are queued, or the completion could run first
    // and report the initial canceled result.
    completion->addDependency(operation);
    operationQueue()->addOperations({operation, completion}, false);
    return operation;
}

common::Result<std::shared_ptr<const MultiLevelHash>, HashError> FileContentHashProvider::topLevelContentHash(
    const ItemIdentifier& itemIdentifier, const std::filesystem::path& url)
{
    struct Outcome {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        std::shared_ptr<const MultiLevelHash> topLevelHash;
    };
    // Shared with the handler, so the mutex and condition stay alive until both sides have let go
    // of them.
    auto outcome = std::make_shared<Outcome>();
    (void)topLevelContentHash(itemIdentifier, url, platform::DispatchQueue::global(), [outcome](TopLevelResult result) {
        std::lock_guard lock(outcome->mutex);
        // A failed result leaves the hash null, which the check after the wait turns into an
        // error.
        if (result) {
            outcome->topLevelHash = std::move(*result);
        }
        outcome->finished = true;
        outcome->done.notify_all();
    });
    // The hash is worked out by operations on the pool.
    const platform::ThreadPool::BlockingWait blocking;
    std::unique_lock lock(outcome->mutex);
    // The flag covers a handler that ran before this wait began, as well as spurious wake-ups.
    outcome->done.wait(lock, [&] { return outcome->finished; });
    if (!outcome->topLevelHash) {
        return std::unexpected(HashError::unexpectedSituation("topLevelHash should never be nil here"));
    }
    return outcome->topLevelHash;
}

} // namespace korvana::sync
