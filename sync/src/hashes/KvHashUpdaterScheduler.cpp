#include "HashWorkCompletionOperation.h"

#include <KorvanaSync/core/MainQueueRefresh.h>
#include <KorvanaSync/core/OperationQueueDeduplication.h>
#include <KorvanaSync/core/SyncLog.h>
#include <KorvanaSync/core/SyncTaskDelegate.h>
#include <KorvanaSync/hashes/DirectoryContentHashRounds.h>
#include <KorvanaSync/hashes/DirectoryContentHashUpdater.h>
#include <KorvanaSync/hashes/KvHashUpdaterScheduler.h>
#include <KorvanaSync/hashes/MetaHashUpdaterOperation.h>
#include <KorvanaSync/local/LocalItem.h>
#include <KorvanaSync/persistence/PersistenceManager.h>

#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/sqlite/DatabaseBatch.h>
#include <KorvanaPlatform/sqlite/DatabasePool.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <unordered_map>

namespace korvana::sync {

namespace {

using Operations = std::vector<std::shared_ptr<platform::Operation>>;

Operations asOperations(const std::vector<std::shared_ptr<DirectoryContentHashOperation>>& chain)
{
    return {chain.begin(), chain.end()};
}

// The directories of a chain, lowest first: the last one is the top of the
// stored tree.
void addDirectories(const Operations& chain, std::vector<DirectoryContentHashRounds::Directory>& directories)
{
    for (std::size_t index = 0; index < chain.size(); ++index) {
        const auto* operation = dynamic_cast<const DirectoryContentHashOperation*>(chain[index].get());
        if (operation != nullptr) {
            directories.push_back({operation->itemIdentifier(), operation->location(), chain.size() - 1 - index});
        }
    }
}

// The pieces of one piece of work filtered against what waits or runs, each
// as if queued alone in their order, and recorded as added: what is to be
// queued. `waiting`, when given, gets the waiting duplicates that took the
// place of the pieces' left-out operations.
Operations filteredAndRecorded(OperationDeduplicationIndex& queued, std::initializer_list<Operations> pieces,
                               Operations* waiting = nullptr)
{
    Operations added;
    for (const auto& piece : pieces) {
        std::shared_ptr<platform::Operation> endedAt;
        const Operations kept = queued.adaptOperationsToPreventDuplicates(piece, waiting != nullptr ? &endedAt : nullptr);
        added.insert(added.end(), kept.begin(), kept.end());
        if (endedAt) {
            waiting->push_back(std::move(endedAt));
        }
    }
    queued.added(added);
    return added;
}

} // namespace

std::shared_ptr<KvHashUpdaterScheduler> KvHashUpdaterScheduler::make(std::shared_ptr<PersistenceManager> persistenceManager,
                                                                     URL rootDirectoryURL,
                                                                     std::weak_ptr<SyncTaskDelegate> syncTaskDelegate,
                                                                     std::shared_ptr<platform::Clock> clock)
{
    auto scheduler = std::make_shared<KvHashUpdaterScheduler>(PrivateTag{}, std::move(persistenceManager),
                                                              std::move(rootDirectoryURL), std::move(syncTaskDelegate),
                                                              std::move(clock));
    std::weak_ptr<KvHashUpdaterScheduler> weakScheduler = scheduler;
    scheduler->operationQueue_->setOperationCountObserver([weakScheduler](std::size_t count) {
        if (count != 0) {
            return;
        }
        if (auto self = weakScheduler.lock()) {
            self->queueRanEmpty();
        }
    });
    return scheduler;
}

KvHashUpdaterScheduler::KvHashUpdaterScheduler(PrivateTag, std::shared_ptr<PersistenceManager> persistenceManager,
                                               URL rootDirectoryURL, std::weak_ptr<SyncTaskDelegate> syncTaskDelegate,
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
    , operationQueue_(platform::OperationQueue::create("HashUpdaterSchedulerQueue"))
    , rounds_(std::make_shared<DirectoryContentHashRounds>())
{
    operationQueue_->setQualityOfService(platform::QualityOfService::utility);
    operationQueue_->setMaxConcurrentOperationCount(2);
}

KvHashUpdaterScheduler::~KvHashUpdaterScheduler()
{
    operationQueue_->setOperationCountObserver(nullptr);
    // Waiting operations and their queue hold each other until they end: a
    // queue held back by a pause would keep them, and the database they
    // hold, for good. Cancelled, they end without doing their work.
    cancel();
}

std::shared_ptr<HashUpdaterSchedulerDelegate> KvHashUpdaterScheduler::delegate() const
{
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}

void KvHashUpdaterScheduler::setDelegate(std::weak_ptr<HashUpdaterSchedulerDelegate> delegate)
{
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

// ------------------------------------------------------------- scheduling

KvHashUpdaterScheduler::ScheduleResult KvHashUpdaterScheduler::schedule(const HashUpdaterOrder& hashUpdaterOrder,
                                                                        CompletionHandler completionHandler)
{
    std::optional<SyncResolverError> failure;
    scheduleOrders(std::span(&hashUpdaterOrder, 1), std::move(completionHandler),
                   [&failure](const HashUpdaterOrder&, const SyncResolverError& error) { failure = error; });
    if (failure) {
        return std::unexpected(std::move(*failure));
    }
    return {};
}

std::size_t KvHashUpdaterScheduler::scheduleOrders(std::span<const HashUpdaterOrder> orders,
                                                   CompletionHandler completionHandler, const FailedOrder& failed)
{
    struct Work {
        std::shared_ptr<MetaHashUpdaterOperation> metaHash;
        Operations local;
        Operations remote;
    };
    std::vector<Work> works;
    works.reserve(orders.size());
    const DirectoryContentHashUpdater updater(persistenceManager_, rounds_);
    {
        // Both chains of every order read the item and each of its ancestors
        // on both sides: one reader and one snapshot for all of them, not a
        // hand-off for each.
        // Siblings share the stored parents above them: those are read for
        // the first and taken from what was read for the others.
        const platform::DatabaseReadSession reads(*persistenceManager_->databasePool());
        StoredItemChains chains;
        for (const auto& order : orders) {
            auto localFound = localChain(order, updater, chains);
            if (!localFound) {
                // A failed read ends the session's snapshot: what was read
                // in it is read again.
                chains.forget();
                failed(order, localFound.error());
                continue;
            }
            bool remoteItemFound = false;
            auto remoteFound = remoteChain(order, updater, chains, remoteItemFound);
            if (!remoteFound) {
                chains.forget();
                failed(order, remoteFound.error());
                continue;
            }
            auto metaHash = std::make_shared<MetaHashUpdaterOperation>(persistenceManager_, order, "metaHash", sweeps_);
            if (remoteItemFound) {
                metaHash->remoteItemWasFound();
            }
            works.push_back({std::move(metaHash), std::move(*localFound), std::move(*remoteFound)});
        }
    }
    if (works.empty()) {
        return 0;
    }
    // Every directory of every chain is stale from now on, also those whose
    // operation is already waiting: the next round takes them all. Asked for
    // together, the directories above several of the items are summed once
    // in that round, after the changes of all of them.
    std::vector<DirectoryContentHashRounds::Directory> directories;
    for (const auto& work : works) {
        addDirectories(work.local, directories);
        addDirectories(work.remote, directories);
    }
    rounds_->requested(directories);

    // Each order's operations are filtered against what waits, the earlier
    // orders' included, as if each had been scheduled alone before the queue
    // could start any of them.
    Operations operations;
    std::vector<std::shared_ptr<MetaHashUpdaterOperation>> metaHashOperations;
    for (const auto& work : works) {
        Operations waiting;
        const Operations added = filteredAndRecorded(queued_, {{work.metaHash}, work.local, work.remote}, &waiting);
        if (!added.empty() && added.front() == work.metaHash) {
            metaHashOperations.push_back(work.metaHash);
            // The item's meta hashes enter its directories' sums: summed
            // before they are stored, the directories would be summed again
            // once the sweep finds them changed. The directory operations
            // already waiting in place of the work's wait for them too (one
            // that started meanwhile runs without them, and the sweep asks
            // for its directories again).
            for (std::size_t index = 1; index < added.size(); ++index) {
                added[index]->addDependency(work.metaHash);
            }
            for (const auto& duplicate : waiting) {
                duplicate->addDependency(work.metaHash);
            }
        }
        operations.insert(operations.end(), added.begin(), added.end());
    }

    std::weak_ptr<KvHashUpdaterScheduler> weakSelf = weak_from_this();
    auto completion = std::make_shared<HashWorkCompletionOperation>(
        [weakSelf, completionHandler = std::move(completionHandler)]() mutable {
            auto self = weakSelf.lock();
            if (!self) {
                SyncLog::hash()->info("self is nil in the completion from HashUpdaterScheduler");
                return;
            }
            self->updateGeneralSyncStatus();
            if (completionHandler) {
                platform::DispatchQueue::main()->async(std::move(completionHandler));
            }
        });
    for (const auto& operation : operations) {
        completion->addDependency(operation);
    }
    // A sweep stores meta hashes of items whose directories may have been
    // summed already, by this work's chains running beside it or by earlier
    // ones: those directories are asked for again before the work is done.
    const std::weak_ptr<platform::Operation> weakCompletion = completion;
    for (const auto& metaHashOperation : metaHashOperations) {
        metaHashOperation->setAfterSweep([weakSelf, weakCompletion](const MetaHashUpdaterOperation& swept) {
            if (auto self = weakSelf.lock()) {
                self->sumDirectoriesWithChangedChildren(swept, weakCompletion.lock(),
                                                        swept.changedDirectoriesAtSweepEnd());
            }
        });
    }
    operations.push_back(std::move(completion));
    // Known as waiting before the queue can start them.
    for (const auto& metaHashOperation : metaHashOperations) {
        sweeps_->queued(metaHashOperation);
    }
    if (metaHashOperations.size() > 1) {
        // Queued together, their items are stored together by the first to run.
        auto together = std::make_shared<MetaHashUpdaterOperation::Together>();
        for (const auto& metaHashOperation : metaHashOperations) {
            together->add(metaHashOperation);
            metaHashOperation->setTogether(together);
        }
    }
    operationQueue_->addOperations(operations, false);
    updateGeneralSyncStatus();
    return works.size();
}

KvHashUpdaterScheduler::ScheduleResult KvHashUpdaterScheduler::schedule(const URL& forURL,
                                                                        CompletionHandler completionHandler)
{
    auto identifier = LocalItem::localIdentifier(forURL);
    if (!identifier) {
        return std::unexpected(SyncResolverError::notFoundOnFileSystem(forURL));
    }
    return schedule(HashUpdaterOrder::localFirst(std::move(*identifier)), std::move(completionHandler));
}

KvHashUpdaterScheduler::ScheduleResult KvHashUpdaterScheduler::scheduleForLocalIdentifier(
    const ItemIdentifier& localIdentifier, CompletionHandler completionHandler)
{
    return schedule(HashUpdaterOrder::localFirst(localIdentifier), std::move(completionHandler));
}

KvHashUpdaterScheduler::ScheduleResult KvHashUpdaterScheduler::scheduleForRemoteIdentifier(
    const ItemIdentifier& remoteIdentifier, CompletionHandler completionHandler)
{
    return schedule(HashUpdaterOrder::remoteFirst(remoteIdentifier), std::move(completionHandler));
}

void KvHashUpdaterScheduler::schedule(const URL& forURL)
{
    if (auto scheduled = schedule(forURL, nullptr); !scheduled) {
        SyncLog::hash()->info("Cannot schedule the hash update for {}: {}", forURL.string(),
                              scheduled.error().description());
    }
}

void KvHashUpdaterScheduler::scheduleAll(std::span<const URL> forURLs)
{
    std::vector<KnownLocalItem> items;
    items.reserve(forURLs.size());
    for (const auto& url : forURLs) {
        auto identifier = LocalItem::localIdentifier(url);
        if (!identifier) {
            SyncLog::hash()->info("Cannot schedule the hash update for {}: {}", url.string(),
                                  SyncResolverError::notFoundOnFileSystem(url).description());
            continue;
        }
        items.push_back({std::move(*identifier), url});
    }
    scheduleAllKnown(items);
}

void KvHashUpdaterScheduler::scheduleAllKnown(std::span<const KnownLocalItem> items)
{
    if (items.empty()) {
        return;
    }
    std::vector<HashUpdaterOrder> orders;
    orders.reserve(items.size());
    for (const auto& item : items) {
        orders.push_back(HashUpdaterOrder::localFirst(item.localIdentifier));
    }
    // Only a failure names its URL: the look-up is built at the first one.
    std::unordered_map<std::string, const URL*> urlOf;
    scheduleOrders(orders, nullptr, [&](const HashUpdaterOrder& order, const SyncResolverError& error) {
        if (urlOf.empty()) {
            for (const auto& item : items) {
                urlOf.emplace(item.localIdentifier.string(), &item.url);
            }
        }
        const auto url = urlOf.find(order.identifier.string());
        SyncLog::hash()->info("Cannot schedule the hash update for {}: {}",
                              url != urlOf.end() ? url->second->string() : order.identifier.string(),
                              error.description());
    });
}

void KvHashUpdaterScheduler::schedule(const ItemIdentifier& forRemoteIdentifier)
{
    if (auto scheduled = scheduleForRemoteIdentifier(forRemoteIdentifier, nullptr); !scheduled) {
        SyncLog::hash()->info("Cannot schedule the hash update for remote identifier {}: {}",
                              forRemoteIdentifier.string(), scheduled.error().description());
    }
}

common::Result<std::vector<std::shared_ptr<platform::Operation>>, SyncResolverError> KvHashUpdaterScheduler::localChain(
    const HashUpdaterOrder& order, const DirectoryContentHashUpdater& updater, StoredItemChains& chains) const
{
    ItemIdentifier localIdentifier = order.identifier;
    if (order.kind == HashUpdaterOrder::Kind::remoteFirst) {
        auto localItem = persistenceManager_->fetchLocalItemForRemoteIdentifier(order.identifier);
        if (!localItem) {
            return std::unexpected(localItem.error());
        }
        if (!*localItem) {
            SyncLog::hash()->info("No localItem for remoteItem with identifier {}", order.identifier.string());
            return Operations{};
        }
        localIdentifier = (*localItem)->identifier();
    }
    auto chain = updater.allOperations(localIdentifier, HashLocation::local, chains);
    if (!chain) {
        return std::unexpected(chain.error());
    }
    return asOperations(*chain);
}

common::Result<std::vector<std::shared_ptr<platform::Operation>>, SyncResolverError> KvHashUpdaterScheduler::remoteChain(
    const HashUpdaterOrder& order, const DirectoryContentHashUpdater& updater, StoredItemChains& chains,
    bool& remoteFound) const
{
    remoteFound = false;
    ItemIdentifier remoteIdentifier = order.identifier;
    if (order.kind == HashUpdaterOrder::Kind::localFirst) {
        // The local chain, read just before in the same session, began at
        // the item's row: its link is taken from there.
        auto linked = persistenceManager_->fetchRemoteIdentifier(order.identifier, chains);
        if (!linked) {
            return std::unexpected(linked.error());
        }
        if (!*linked) {
            SyncLog::hash()->info("No remoteItem for localItem with identifier {}", order.identifier.string());
            return Operations{};
        }
        remoteIdentifier = **linked;
    }
    auto chain = updater.allOperations(remoteIdentifier, HashLocation::remote, chains);
    if (!chain) {
        return std::unexpected(chain.error());
    }
    // The chain starts at the remote item: it was read.
    remoteFound = true;
    return asOperations(*chain);
}

void KvHashUpdaterScheduler::sumDirectoriesWithChangedChildren(
    const platform::Operation& swept, const std::shared_ptr<platform::Operation>& completion,
    const std::optional<std::vector<DirectoryOnSide>>& readAtSweepEnd)
{
    // A sweep that stored nothing read them at its end, in its own write.
    auto changed = readAtSweepEnd ? PersistenceManager::Result<std::vector<DirectoryOnSide>>(*readAtSweepEnd)
                                  : persistenceManager_->fetchDirectoriesWithChangedChildren();
    if (!changed) {
        SyncLog::hash()->warning("Cannot read the directories whose children changed since they were summed: {}",
                                 changed.error().description());
        return;
    }
    // A directory no round has taken since it was asked for, whose operation
    // waits in the queue, is summed by the round that operation runs, after
    // these stores, and so are the directories above it, asked for with it:
    // its chain would be left out whole by the filter.
    std::erase_if(*changed, [&](const PersistenceManager::DirectoryOnSide& directory) {
        if (!rounds_->isWaitingUntaken(directory.identifier, directory.location)) {
            return false;
        }
        const auto waiting = std::dynamic_pointer_cast<DirectoryContentHashOperation>(
            queued_.waitingOperation(DirectoryContentHashOperation::identifierFor(directory.identifier)));
        return waiting && waiting->location() == directory.location;
    });
    if (changed->empty()) {
        return;
    }
    // Each directory with the directories above it, as a change below it
    // asks for them: one read session for all chains, one round for all.
    std::vector<Operations> chains;
    chains.reserve(changed->size());
    {
        const DirectoryContentHashUpdater updater(persistenceManager_, rounds_);
        const platform::DatabaseReadSession reads(*persistenceManager_->databasePool());
        StoredItemChains stored;
        for (const auto& directory : *changed) {
            auto chain = updater.allOperations(directory.identifier, directory.location, stored);
            if (!chain) {
                stored.forget();
                SyncLog::hash()->info("Cannot schedule the contentHash of {} directory {}: {}",
                                      toStoredString(directory.location), directory.identifier.string(),
                                      chain.error().description());
                continue;
            }
            chains.push_back(asOperations(*chain));
        }
    }
    std::vector<DirectoryContentHashRounds::Directory> directories;
    for (const auto& chain : chains) {
        addDirectories(chain, directories);
    }
    rounds_->requested(directories);
    Operations operations;
    for (const auto& chain : chains) {
        const Operations added = filteredAndRecorded(queued_, {chain});
        operations.insert(operations.end(), added.begin(), added.end());
    }
    if (operations.empty()) {
        return;
    }
    if (completion) {
        for (const auto& operation : operations) {
            completion->addDependency(operation);
        }
    }
    operationQueue_->addOperations(operations, false);
    // A cancel of the queue since the sweeping operation looked reaches
    // these too: they are part of its work.
    if (swept.isCancelled()) {
        for (const auto& operation : operations) {
            operation->cancel();
        }
    }
    updateGeneralSyncStatus();
}

// ---------------------------------------------------------------- pausing

void KvHashUpdaterScheduler::pauseTemporarily()
{
    operationQueue_->setSuspended(true);
    std::weak_ptr<KvHashUpdaterScheduler> weakSelf = weak_from_this();
    platform::DispatchQueue::main()->async([weakSelf] {
        if (auto self = weakSelf.lock()) {
            self->rearmResumeTimer();
        }
    });
}

void KvHashUpdaterScheduler::rearmResumeTimer()
{
    std::weak_ptr<KvHashUpdaterScheduler> weakSelf = weak_from_this();
    auto timer = platform::DispatchWorkItem::create([weakSelf] {
        if (auto self = weakSelf.lock()) {
            self->restartOperations();
        }
    });
    {
        std::lock_guard lock(mutex_);
        if (resumeTimer_) {
            resumeTimer_->cancel();
        }
        resumeTimer_ = timer;
    }
    clock_->schedule(platform::DispatchQueue::main(), pauseDuration, std::move(timer));
}

void KvHashUpdaterScheduler::restartOperations()
{
    {
        std::lock_guard lock(mutex_);
        resumeTimer_.reset();
    }
    operationQueue_->setSuspended(false);
}

void KvHashUpdaterScheduler::cancel()
{
    operationQueue_->cancelAllOperations();
    {
        std::lock_guard lock(mutex_);
        if (resumeTimer_) {
            resumeTimer_->cancel();
            resumeTimer_.reset();
        }
    }
    operationQueue_->setSuspended(false);
}

// ------------------------------------------------------ content hash known

void KvHashUpdaterScheduler::topLevelContentHashWasCalculated(const ItemIdentifier& forLocalIdentifier)
{
    topLevelContentHashesWereCalculated(std::span(&forLocalIdentifier, 1));
}

void KvHashUpdaterScheduler::topLevelContentHashesWereCalculated(std::span<const ItemIdentifier> forLocalIdentifiers)
{
    std::vector<EndedCalculation> calculations;
    calculations.reserve(forLocalIdentifiers.size());
    for (const auto& identifier : forLocalIdentifiers) {
        calculations.push_back({identifier, std::nullopt});
    }
    calculationsEnded(calculations);
}

void KvHashUpdaterScheduler::calculationsEnded(std::span<const EndedCalculation> calculations)
{
    if (calculations.empty()) {
        return;
    }
    const auto fail = [](const ItemIdentifier& identifier) {
        SyncLog::hash()->warning("Caught error while fetching parent for identifier {}", identifier.string());
    };
    // The round's reads share one reader and one snapshot, taken after its
    // trees were stored.
    const platform::DatabaseReadSession reads(*persistenceManager_->databasePool());
    // The parents the store step read are taken as they are; the others are
    // read here.
    std::vector<ItemIdentifier> unread;
    for (const auto& calculation : calculations) {
        if (!calculation.storedParent) {
            unread.push_back(calculation.localIdentifier);
        }
    }
    std::unordered_map<std::string, ItemIdentifier> parentOf;
    if (!unread.empty()) {
        auto items = persistenceManager_->fetchLocalItems(unread);
        if (!items) {
            for (const auto& identifier : unread) {
                fail(identifier);
            }
        } else {
            for (const auto& item : *items) {
                if (item.parentIdentifier()) {
                    parentOf.emplace(item.identifier().string(), *item.parentIdentifier());
                }
            }
        }
    }
    for (const auto& calculation : calculations) {
        if (calculation.storedParent && *calculation.storedParent) {
            parentOf.emplace(calculation.localIdentifier.string(), **calculation.storedParent);
        }
    }
    // Whether every child of a directory has its content hash is read once
    // per directory: the round's files of one directory all see the same.
    // The files are then scheduled together, their directories summed once.
    std::unordered_map<std::string, bool> directoryComplete;
    std::vector<HashUpdaterOrder> orders;
    for (const auto& calculation : calculations) {
        const auto& identifier = calculation.localIdentifier;
        const auto parent = parentOf.find(identifier.string());
        if (parent == parentOf.end()) {
            continue;
        }
        auto [known, isNew] = directoryComplete.try_emplace(parent->second.string(), false);
        if (isNew) {
            const auto complete = persistenceManager_->fetchWhetherEveryChildHasContentHash(parent->second);
            if (!complete) {
                directoryComplete.erase(known);
                fail(identifier);
                continue;
            }
            known->second = *complete;
        }
        if (known->second) {
            orders.push_back(HashUpdaterOrder::localFirst(identifier));
        }
    }
    if (!orders.empty()) {
        scheduleOrders(orders, nullptr,
                       [&fail](const HashUpdaterOrder& order, const SyncResolverError&) { fail(order.identifier); });
    }
}

// ------------------------------------------------------ queue and progress

void KvHashUpdaterScheduler::queueRanEmpty()
{
    queued_.forgetEnded();
    if (auto receiver = delegate()) {
        receiver->hashUpdaterDidFinishAllHashCalculation();
    }
    updateGeneralSyncStatus();
}

void KvHashUpdaterScheduler::updateGeneralSyncStatus() const
{
    progressRefresh_->request();
}

} // namespace korvana::sync
