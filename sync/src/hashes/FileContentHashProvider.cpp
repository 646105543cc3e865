#include "HashWorkCompletionOperation.h"

#include <KorvanaSync/core/SyncLog.h>
#include <KorvanaSync/hashes/FileContentHashProvider.h>
#include <KorvanaSync/hashes/FileContentHashProviderOperation.h>
#include <KorvanaSync/hashes/FileContentHashTree.h>
#include <KorvanaSync/persistence/PersistenceManager.h>

#include <condition_variable>

namespace korvana::sync {

// -------------------------------------------------------------- operation

FileContentHashProviderOperation::FileContentHashProviderOperation(std::shared_ptr<PersistenceManager> persistenceManager,
                                                                   ItemIdentifier itemIdentifier,
                                                                   std::filesystem::path url)
    : persistenceManager_(std::move(persistenceManager))
    , itemIdentifier_(std::move(itemIdentifier))
    , url_(std::move(url))
    , identifier_("fileContentHash-" + itemIdentifier_.string())
    , result_(std::unexpected(SyncResolverError::canceled()))
{
    setName(identifier_.string());
}

FileContentHashProviding::TopLevelResult FileContentHashProviderOperation::result() const
{
    std::lock_guard lock(resultMutex_);
    return result_;
}

void FileContentHashProviderOperation::cancel()
{
    platform::Operation::cancel();
}

void FileContentHashProviderOperation::main()
{
    if (isCancelled()) {
        return;
    }
    FileContentHashProviding::TopLevelResult outcome = std::unexpected(SyncResolverError::canceled());
    auto tree = FileContentHashTree::compute(itemIdentifier_, url_);
    if (!tree) {
        outcome = std::unexpected(tree.error().toSyncResolverError());
    } else if (!isCancelled()) {
        if (auto stored = persistenceManager_->persist(*tree); !stored) {
            outcome = std::unexpected(stored.error());
        } else {
            outcome = std::make_shared<const FileContentHash>(tree->topLevelHash());
        }
    }
    if (!outcome && outcome.error().kind() != SyncResolverError::Kind::canceled) {
        SyncLog::hash()->warning("Caught error while calculating contentHash for {} {}: {}", itemIdentifier_.string(),
                                 url_.string(), outcome.error().description());
    }
    std::lock_guard lock(resultMutex_);
    result_ = isCancelled() && outcome ? FileContentHashProviding::TopLevelResult(
                                             std::unexpected(SyncResolverError::canceled()))
                                       : std::move(outcome);
}

// --------------------------------------------------------------- provider

FileContentHashProvider::FileContentHashProvider(std::shared_ptr<PersistenceManager> persistenceManager)
    : persistenceManager_(std::move(persistenceManager))
{
}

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

std::shared_ptr<common::Cancelable> FileContentHashProvider::topLevelContentHash(
    const ItemIdentifier& itemIdentifier, const std::filesystem::path& url,
    std::shared_ptr<platform::DispatchQueue> completionQueue, CompletionHandler completionHandler)
{
    (void)persistenceManager_->deleteFileContentHashes(itemIdentifier, HashLocation::local, true);
    auto operation = std::make_shared<FileContentHashProviderOperation>(persistenceManager_, itemIdentifier, url);
    auto completion = std::make_shared<HashWorkCompletionOperation>(
        [operation, completionQueue = std::move(completionQueue),
         completionHandler = std::move(completionHandler)]() mutable {
            completionQueue->async(
                [completionHandler = std::move(completionHandler), result = operation->result()]() mutable {
                    completionHandler(std::move(result));
                });
        });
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
    auto outcome = std::make_shared<Outcome>();
    (void)topLevelContentHash(itemIdentifier, url, platform::DispatchQueue::global(), [outcome](TopLevelResult result) {
        std::lock_guard lock(outcome->mutex);
        if (result) {
            outcome->topLevelHash = std::move(*result);
        }
        outcome->finished = true;
        outcome->done.notify_all();
    });
    std::unique_lock lock(outcome->mutex);
    outcome->done.wait(lock, [&] { return outcome->finished; });
    if (!outcome->topLevelHash) {
        return std::unexpected(HashError::unexpectedSituation("topLevelHash should never be nil here"));
    }
    return outcome->topLevelHash;
}

} // namespace korvana::sync
