#include "HashWorkCompletionOperation.h"

#include <KorvanaSync/core/MainQueueRefresh.h>
#include <KorvanaSync/core/SyncLog.h>
#include <KorvanaSync/core/SyncTaskDelegate.h>
#include <KorvanaSync/hashes/FileContentHashProvider.h>
#include <KorvanaSync/hashes/FileContentHashProviderOperation.h>
#include <KorvanaSync/hashes/KvFileContentHashProviderScheduler.h>
#include <KorvanaSync/persistence/PersistenceBatch.h>
#include <KorvanaSync/persistence/PersistenceManager.h>

#include <KorvanaPlatform/DispatchWorkItem.h>

#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <unordered_set>
#include <utility>

namespace korvana::sync {

namespace {

bool isReachable(const std::filesystem::path& url)
{
    struct stat status {};
    return ::stat(url.c_str(), &status) == 0;
}

} // namespace

std::shared_ptr<KvFileContentHashProviderScheduler> KvFileContentHashProviderScheduler::make(
    std::shared_ptr<PersistenceManager> persistenceManager, URL rootDirectoryURL,
    std::weak_ptr<FileContentHashProviderSchedulerDelegate> delegate, std::weak_ptr<SyncTaskDelegate> syncTaskDelegate,
    std::shared_ptr<platform::Clock> clock)
{
    auto scheduler = std::make_shared<KvFileContentHashProviderScheduler>(
        PrivateTag{}, std::move(persistenceManager), std::move(rootDirectoryURL), std::move(delegate),
        std::move(syncTaskDelegate), std::move(clock));
    std::weak_ptr<KvFileContentHashProviderScheduler> weakScheduler = scheduler;
    scheduler->operationQueue_->setOperationCountObserver([weakScheduler](std::size_t count) {
        if (count != 0) {
            return;
        }
        if (auto self = weakScheduler.lock()) {
            self->updateGeneralSyncStatus();
            self->scheduleMissingFileContentHashCalculation();
        }
    });
    return scheduler;
}

KvFileContentHashProviderScheduler::KvFileContentHashProviderScheduler(
    PrivateTag, std::shared_ptr<PersistenceManager> persistenceManager, URL rootDirectoryURL,
    std::weak_ptr<FileContentHashProviderSchedulerDelegate> delegate, std::weak_ptr<SyncTaskDelegate> syncTaskDelegate,
    std::shared_ptr<platform::Clock> clock)
    : persistenceManager_(std::move(persistenceManager))
    , rootDirectoryURL_(std::move(rootDirectoryURL))
    , syncTaskDelegate_(std::move(syncTaskDelegate))
    , progressRefresh_(MainQueueRefresh::create([weakDelegate = syncTaskDelegate_] {
        if (auto taskDelegate = weakDelegate.lock()) {
            taskDelegate->updateSyncingProgress();
        }
    }))
    , clock_(clock ? std::move(clock) : platform::Clock::system())
    , operationQueue_(platform::OperationQueue::create("FileContentHashProviderSchedulerQueue"))
    , processingQueue_(platform::DispatchQueue::create("KvFileContentHashProviderSchedulerProcessing"))
    , batchQueue_(platform::DispatchQueue::create("KvFileContentHashProviderSchedulerBatches"))
    , delegate_(std::move(delegate))
{
    operationQueue_->setQualityOfService(platform::QualityOfService::utility);
    operationQueue_->setMaxConcurrentOperationCount(2);
}

KvFileContentHashProviderScheduler::~KvFileContentHashProviderScheduler()
{
    operationQueue_->setOperationCountObserver(nullptr);
}

void KvFileContentHashProviderScheduler::setDelegate(std::weak_ptr<FileContentHashProviderSchedulerDelegate> delegate)
{
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

std::size_t KvFileContentHashProviderScheduler::operationCount() const
{
    return operationQueue_->operationCount();
}

void KvFileContentHashProviderScheduler::schedule(const ItemIdentifier& localIdentifier, const URL& url)
{
    schedule(localIdentifier, url, nullptr);
}

void KvFileContentHashProviderScheduler::schedule(const ItemIdentifier& localIdentifier, const URL& url,
                                                  CompletionHandler completionHandler)
{
    if (!isActive_.load()) {
        SyncLog::hash()->info("Won't schedule operation for item at {}: the scheduler was torn down", url.string());
        if (completionHandler) {
            completionHandler();
        }
        return;
    }
    {
        std::lock_guard lock(mutex_);
        lastRequestAt_ = clock_->now();
    }
    if (isOverLimit()) {
        dropAtLimit(localIdentifier, url, std::move(completionHandler));
        return;
    }
    // A handler called at once on the processing queue may schedule again.
    if (processingQueue_->isCurrent()) {
        scheduleBody(localIdentifier, url, std::move(completionHandler));
        return;
    }
    processingQueue_->sync([&] { scheduleBody(localIdentifier, url, std::move(completionHandler)); });
}

void KvFileContentHashProviderScheduler::schedule(std::span<const File> files)
{
    if (files.empty()) {
        return;
    }
    if (!isActive_.load()) {
        for (const auto& file : files) {
            SyncLog::hash()->info("Won't schedule operation for item at {}: the scheduler was torn down",
                                  file.url.string());
        }
        return;
    }
    {
        std::lock_guard lock(mutex_);
        lastRequestAt_ = clock_->now();
    }
    if (processingQueue_->isCurrent()) {
        scheduleFilesBody(files);
        return;
    }
    processingQueue_->sync([&] { scheduleFilesBody(files); });
}

bool KvFileContentHashProviderScheduler::isOverLimit(std::size_t operationsAboutToBeAdded) const
{
    return operationQueue_->operationCount() + operationsAboutToBeAdded > maxScheduledOperations;
}

void KvFileContentHashProviderScheduler::dropAtLimit(const ItemIdentifier& localIdentifier, const URL& url,
                                                     CompletionHandler completionHandler)
{
    SyncLog::hash()->info("Too many operations already scheduled. Cannot schedule for {}. Try again later.",
                          url.string());
    // The file changed: its stored tree no longer describes it. Without a
    // top-level hash it is found again by a later batch of files without one.
    (void)persistenceManager_->deleteLocalFileContentHashes({localIdentifier});
    droppedSinceLookUp_.store(true);
    if (completionHandler) {
        platform::DispatchQueue::main()->async(std::move(completionHandler));
    }
}

std::shared_ptr<platform::Operation> KvFileContentHashProviderScheduler::scheduledOperation(
    const ItemIdentifier& identifier, bool& isWaiting) const
{
    isWaiting = false;
    std::shared_ptr<platform::Operation> running;
    // The providers' shared queue holds the on-demand calculations (few, and
    // usually none); each stores its own tree.
    for (const auto& queued : FileContentHashProvider::operationQueue()->operations()) {
        auto candidate = std::dynamic_pointer_cast<FileContentHashProviderOperation>(queued);
        if (!candidate || candidate->identifier() != identifier || candidate->isCancelled() ||
            candidate->isFinished()) {
            continue;
        }
        if (!candidate->isExecuting()) {
            isWaiting = true;
            return candidate;
        }
        running = candidate;
    }
    std::lock_guard lock(mutex_);
    if (auto found = queuedByItem_.find(identifier); found != queuedByItem_.end()) {
        for (const auto& calculation : found->second) {
            const auto& candidate = calculation.operation;
            if (candidate->isCancelled()) {
                continue;
            }
            if (!candidate->isExecuting() && !candidate->isFinished()) {
                isWaiting = true;
                return candidate;
            }
            // Computing, or its tree waits for the store step: a follow-up
            // starts once the tree is stored, and is stored after it.
            running = calculation.ended;
        }
    }
    return running;
}

bool KvFileContentHashProviderScheduler::admit(const FileContentHashProviderOperation& operation, const URL& url,
                                               std::shared_ptr<platform::Operation>& runningBefore) const
{
    bool isWaiting = false;
    runningBefore = scheduledOperation(operation.identifier(), isWaiting);
    if (runningBefore && isWaiting) {
        // The waiting calculation reads the file as it is when it starts.
        SyncLog::hash()->debug("Operation already scheduled for item at {}", url.string());
        return false;
    }
    if (!isReachable(url)) {
        SyncLog::hash()->info("Won't schedule operation for item at {}: Item does not exists on the file system",
                              url.string());
        return false;
    }
    return true;
}

void KvFileContentHashProviderScheduler::scheduleBody(const ItemIdentifier& localIdentifier, const URL& url,
                                                      CompletionHandler completionHandler)
{
    auto operation = std::make_shared<FileContentHashProviderOperation>(
        persistenceManager_, localIdentifier, url, FileContentHashProviderOperation::TreeStorage::byCaller);
    std::shared_ptr<platform::Operation> runningBefore;
    if (!admit(*operation, url, runningBefore)) {
        if (completionHandler) {
            completionHandler();
        }
        return;
    }
    // Usually nothing is stored yet for a file being hashed, and then nothing
    // is written.
    (void)persistenceManager_->deleteLocalFileContentHashes({localIdentifier});
    std::vector<std::shared_ptr<platform::Operation>> operations;
    prepareCalculation(operation, runningBefore, std::move(completionHandler), operations);
    operationQueue_->addOperations(operations, false);
    updateGeneralSyncStatus();
}

void KvFileContentHashProviderScheduler::scheduleFilesBody(std::span<const File> files)
{
    struct Admitted {
        std::shared_ptr<FileContentHashProviderOperation> operation;
        std::shared_ptr<platform::Operation> runningBefore;
    };
    std::vector<Admitted> admitted;
    std::vector<ItemIdentifier> deletions;
    std::unordered_set<ItemIdentifier> seen;
    for (const auto& file : files) {
        if (!isActive_.load()) {
            SyncLog::hash()->info("Won't schedule operation for item at {}: the scheduler was torn down",
                                  file.url.string());
            continue;
        }
        if (!seen.insert(file.localIdentifier).second) {
            SyncLog::hash()->debug("Operation already scheduled for item at {}", file.url.string());
            continue;
        }
        // Each admitted file adds its calculation and its completion.
        if (isOverLimit(2 * admitted.size())) {
            SyncLog::hash()->info("Too many operations already scheduled. Cannot schedule for {}. Try again later.",
                                  file.url.string());
            // As for a single request: the stale tree goes, and a later batch
            // of files without content hash finds the file.
            deletions.push_back(file.localIdentifier);
            continue;
        }
        auto operation = std::make_shared<FileContentHashProviderOperation>(
            persistenceManager_, file.localIdentifier, file.url,
            FileContentHashProviderOperation::TreeStorage::byCaller);
        std::shared_ptr<platform::Operation> runningBefore;
        if (!admit(*operation, file.url, runningBefore)) {
            continue;
        }
        deletions.push_back(file.localIdentifier);
        admitted.push_back(Admitted{std::move(operation), std::move(runningBefore)});
    }
    // One read finds what is stored for all of them, one write at most
    // deletes it.
    (void)persistenceManager_->deleteLocalFileContentHashes(deletions);
    if (deletions.size() > admitted.size()) {
        droppedSinceLookUp_.store(true);
    }
    // Added together, in the order of the files: the queue looks for work
    // to start once rather than after each file.
    std::vector<std::shared_ptr<platform::Operation>> operations;
    operations.reserve(2 * admitted.size());
    for (const auto& entry : admitted) {
        prepareCalculation(entry.operation, entry.runningBefore, nullptr, operations);
    }
    if (!operations.empty()) {
        operationQueue_->addOperations(operations, false);
        updateGeneralSyncStatus();
    }
}

void KvFileContentHashProviderScheduler::prepareCalculation(
    const std::shared_ptr<FileContentHashProviderOperation>& operation,
    const std::shared_ptr<platform::Operation>& runningBefore, CompletionHandler completionHandler,
    std::vector<std::shared_ptr<platform::Operation>>& operations)
{
    {
        std::lock_guard lock(mutex_);
        failedAt_.erase(operation->itemIdentifier());
    }
    if (runningBefore) {
        // The file changed while its calculation runs, which may have read
        // the old bytes: one more calculation follows the running one.
        SyncLog::hash()->debug("Operation running for item at {}; a follow-up calculation is queued",
                               operation->url().string());
        operation->addDependency(runningBefore);
    }
    const Calculation calculation{operation, std::make_shared<platform::Operation>()};
    std::weak_ptr<KvFileContentHashProviderScheduler> weakSelf = weak_from_this();
    auto completion = std::make_shared<HashWorkCompletionOperation>(
        [weakSelf, calculation, completionHandler = std::move(completionHandler)]() mutable {
            auto self = weakSelf.lock();
            if (!self) {
                SyncLog::hash()->info("self is nil in the completion from FileContentHashProviderScheduler");
                return;
            }
            self->calculationComputed(std::move(calculation), std::move(completionHandler));
        });
    completion->addDependency(operation);
    {
        // Known before it can end, so that its end always finds it.
        std::lock_guard lock(mutex_);
        queuedByItem_[operation->identifier()].push_back(calculation);
    }
    operations.push_back(operation);
    operations.push_back(std::move(completion));
}

void KvFileContentHashProviderScheduler::calculationComputed(Calculation calculation,
                                                             CompletionHandler completionHandler)
{
    {
        std::lock_guard lock(mutex_);
        computed_.push_back(ComputedCalculation{std::move(calculation), std::move(completionHandler)});
        if (std::exchange(storeStepQueued_, true)) {
            return;
        }
    }
    // Queued before this completion ends, so the queue never runs empty while
    // a tree waits to be stored. It ignores cancel: a torn-down scheduler
    // still tells about every calculation once. It comes after every waiting
    // calculation that can start: the trees those compute join its round, so
    // that a batch of small files is written in one transaction rather than
    // one or two trees to a commit.
    std::weak_ptr<KvFileContentHashProviderScheduler> weakSelf = weak_from_this();
    auto storeStep = std::make_shared<HashWorkCompletionOperation>([weakSelf] {
        if (auto self = weakSelf.lock()) {
            self->storeComputedTrees();
        } else {
            SyncLog::hash()->info("self is nil in the completion from FileContentHashProviderScheduler");
        }
    });
    storeStep->setQueuePriority(platform::Operation::QueuePriority::veryLow);
    operationQueue_->addOperation(storeStep);
}

void KvFileContentHashProviderScheduler::storeComputedTrees()
{
    for (;;) {
        std::vector<ComputedCalculation> calculations;
        {
            std::lock_guard lock(mutex_);
            if (computed_.empty()) {
                storeStepQueued_ = false;
                return;
            }
            calculations.swap(computed_);
        }
        storeTrees(calculations);
        // The delegate hears of the round at once, so that what it works out
        // per directory is worked out once for the round's files; it gets the
        // parents the stores read.
        std::vector<FileContentHashProviderSchedulerDelegate::EndedCalculation> ended;
        ended.reserve(calculations.size());
        std::shared_ptr<FileContentHashProviderSchedulerDelegate> delegate;
        for (auto& computed : calculations) {
            delegate = calculationEnded(computed.calculation.operation);
            ended.push_back({computed.calculation.operation->itemIdentifier(), std::move(computed.storedParent)});
        }
        if (delegate) {
            delegate->calculationsEnded(ended);
        }
        for (auto& computed : calculations) {
            computed.calculation.ended->start();
        }
        // One progress update for the round, before its handlers run.
        updateGeneralSyncStatus();
        for (auto& computed : calculations) {
            if (computed.completionHandler) {
                platform::DispatchQueue::main()->async(std::move(computed.completionHandler));
            }
        }
    }
}

void KvFileContentHashProviderScheduler::storeTrees(std::vector<ComputedCalculation>& calculations)
{
    struct Pending {
        ComputedCalculation& computed;
        FileContentHashTree tree;
        PersistenceManager::Result<void> stored;
    };
    std::vector<Pending> pending;
    for (auto& computed : calculations) {
        if (auto tree = computed.calculation.operation->takeComputedTree()) {
            pending.push_back(Pending{computed, std::move(*tree), std::unexpected(SyncResolverError::canceled())});
        }
    }
    // A calculation cancelled since it computed its tree stores nothing.
    // The file's item is read in the write that stores its tree.
    const auto storeEach = [&] {
        for (auto& entry : pending) {
            if (!entry.computed.calculation.operation->isCancelled()) {
                std::optional<LocalItem> item;
                entry.stored = persistenceManager_->persist(entry.tree, item);
                if (entry.stored) {
                    entry.computed.storedParent = item ? item->parentIdentifier() : std::nullopt;
                }
            }
        }
    };
    // A round of files with nothing stored yet goes into a few statements of
    // many rows, which store and tell what the stores one by one would.
    // Should that not fit or fail, nothing of it was kept, and the stores one
    // by one find which one fails.
    const auto storeRound = [&] {
        std::vector<const FileContentHashTree*> trees;
        std::vector<Pending*> stored;
        for (auto& entry : pending) {
            if (!entry.computed.calculation.operation->isCancelled()) {
                trees.push_back(&entry.tree);
                stored.push_back(&entry);
            }
        }
        std::vector<std::optional<LocalItem>> items;
        if (trees.size() > 1) {
            if (const auto all = persistenceManager_->persistAll(trees, items); all && *all) {
                for (std::size_t index = 0; index < stored.size(); ++index) {
                    stored[index]->stored = {};
                    stored[index]->computed.storedParent =
                        items[index] ? items[index]->parentIdentifier() : std::nullopt;
                }
                return;
            }
        }
        storeEach();
    };
    if (pending.size() > 1) {
        // Each tree's write still succeeds or fails alone inside the batch.
        const auto committed = performBatch(*persistenceManager_, storeRound);
        if (!committed) {
            SyncLog::hash()->warning("Caught error while storing {} content hash trees, storing them one by one: {}",
                                     pending.size(), committed.error().description());
            for (auto& entry : pending) {
                entry.stored = std::unexpected(SyncResolverError::canceled());
                entry.computed.storedParent.reset();
            }
            storeEach();
        }
    } else {
        storeEach();
    }
    for (const auto& entry : pending) {
        entry.computed.calculation.operation->finishStoring(entry.tree.topLevelHash(), entry.stored);
    }
}

std::shared_ptr<FileContentHashProviderSchedulerDelegate> KvFileContentHashProviderScheduler::calculationEnded(
    const std::shared_ptr<FileContentHashProviderOperation>& operation)
{
    std::shared_ptr<FileContentHashProviderSchedulerDelegate> delegate;
    {
        std::lock_guard lock(mutex_);
        if (auto found = queuedByItem_.find(operation->identifier()); found != queuedByItem_.end()) {
            std::erase_if(found->second,
                          [&](const Calculation& calculation) { return calculation.operation == operation; });
            if (found->second.empty()) {
                queuedByItem_.erase(found);
            }
        }
        const auto result = operation->result();
        if (!result && result.error().kind() != SyncResolverError::Kind::canceled) {
            failedAt_[operation->itemIdentifier()] = clock_->now();
        }
        delegate = delegate_.lock();
    }
    return delegate;
}

void KvFileContentHashProviderScheduler::scheduleMissingFileContentHashCalculation()
{
    if (!isActive_.load()) {
        return;
    }
    // One look-up waits at most; requests made meanwhile are folded into it.
    if (batchPending_.exchange(true)) {
        return;
    }
    std::weak_ptr<KvFileContentHashProviderScheduler> weakSelf = weak_from_this();
    batchQueue_->async([weakSelf] {
        if (auto self = weakSelf.lock()) {
            self->lookUpMissing();
        }
    });
}

void KvFileContentHashProviderScheduler::flushBatchLookUps() const
{
    batchQueue_->sync([] {});
}

void KvFileContentHashProviderScheduler::lookUpMissing()
{
    // A request made while this look-up runs may find what it missed: it
    // queues the next one.
    batchPending_.store(false);
    if (!isActive_.load()) {
        return;
    }
    // While files keep arriving they are hashed as they come; the look-up
    // waits until requests have paused, so that it does not run each time the
    // queue drains between two of them. Files dropped at the limit are not
    // hashed as they come: they wait for this look-up, which finds them.
    std::optional<platform::Clock::TimePoint> lastRequestAt;
    {
        std::lock_guard lock(mutex_);
        lastRequestAt = lastRequestAt_;
    }
    const auto now = clock_->now();
    if (!droppedSinceLookUp_.load() && lastRequestAt && now - *lastRequestAt < batchQuietPeriod) {
        if (!batchPending_.exchange(true)) {
            std::weak_ptr<KvFileContentHashProviderScheduler> weakSelf = weak_from_this();
            clock_->schedule(batchQueue_, batchQuietPeriod - (now - *lastRequestAt),
                             platform::DispatchWorkItem::create([weakSelf] {
                                 if (auto self = weakSelf.lock()) {
                                     self->lookUpMissing();
                                 }
                             }));
        }
        return;
    }
    scheduleMissingBody();
}

void KvFileContentHashProviderScheduler::scheduleMissingBody()
{
    if (operationQueue_->operationCount() != 0) {
        SyncLog::hash()->debug("Some contentHash calculation are already running. Will schedule more later");
        return;
    }
    // Files held back after a failure are read too, so that they do not take
    // the places of files that can be hashed.
    std::unordered_set<ItemIdentifier> heldBack;
    {
        std::lock_guard lock(mutex_);
        const auto now = clock_->now();
        for (auto entry = failedAt_.begin(); entry != failedAt_.end();) {
            if (now - entry->second >= failedFileHoldBack) {
                entry = failedAt_.erase(entry);
            } else {
                heldBack.insert(entry->first);
                ++entry;
            }
        }
    }
    // A request dropped from now on may be missing from what is read.
    droppedSinceLookUp_.store(false);
    auto items = persistenceManager_->fetchFileLocalItemsWithoutContentHash(
        missingContentHashBatchSize + static_cast<std::int64_t>(heldBack.size()), false);
    if (!items) {
        return;
    }
    std::vector<File> batch;
    for (const auto& item : *items) {
        if (std::ssize(batch) == missingContentHashBatchSize) {
            break;
        }
        if (!heldBack.contains(item.identifier())) {
            batch.push_back(File{item.identifier(), item.isRoot() ? rootDirectoryURL_ : item.url(rootDirectoryURL_)});
        }
    }
    // The whole batch in one step of the processing queue: the stored hashes
    // of its files, and those of the folders above, go in one write at most
    // (none when nothing is stored, the usual case).
    if (!batch.empty()) {
        processingQueue_->sync([&] { scheduleFilesBody(batch); });
    }
}

void KvFileContentHashProviderScheduler::tearDown()
{
    isActive_.store(false);
    operationQueue_->setOperationCountObserver(nullptr);
    operationQueue_->cancelAllOperations();
}

void KvFileContentHashProviderScheduler::updateGeneralSyncStatus() const
{
    progressRefresh_->request();
}

} // namespace korvana::sync
