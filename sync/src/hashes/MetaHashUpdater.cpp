#include <KorvanaSync/core/SyncLog.h>
#include <KorvanaSync/hashes/MetaHashUpdater.h>
#include <KorvanaSync/hashes/MetaHashUpdaterOperation.h>
#include <KorvanaSync/persistence/PersistenceBatch.h>
#include <KorvanaSync/persistence/PersistenceManager.h>

#include <span>
#include <type_traits>

namespace korvana::sync {

// ----------------------------------------------------------------- sweeps

namespace {

// One side's sweep over the items the journal hands out, stored
// `itemsPerWriteBatch` to a write transaction (each store still succeeds or
// fails alone). A store failure ends it; what it took and did not store is
// found again by a full sweep next time.
template <class Calculators, class Identify>
void sweepMetaHashes(PersistenceManager& persistenceManager, HashLocation location, Calculators calculators,
                     std::string_view side, Identify identify)
{
    const auto warn = [&](const SyncResolverError& error) {
        SyncLog::hash()->warning("Caught error while updating {} Items metaHashes: {}", side, error.description());
    };
    if (!calculators) {
        warn(calculators.error());
        return;
    }
    using Calculator = typename std::remove_cvref_t<decltype(*calculators)>::value_type;
    bool ended = false;
    performInBatches<Calculator>(
        persistenceManager, std::span<const Calculator>(*calculators),
        [&](const Calculator& calculator) {
            if (ended) {
                return;
            }
            auto hash = calculator.metaHash();
            if (!hash) {
                return;
            }
            if (auto stored = persistenceManager.persist(*hash, identify(calculator)); !stored) {
                warn(stored.error());
                if (auto marked = persistenceManager.requireFullMetaHashSweep(location); !marked) {
                    warn(marked.error());
                }
                ended = true;
            }
        },
        [&](const SyncResolverError& error) {
            // Nothing of the batch was kept: it runs again item by item.
            warn(error);
            ended = false;
        });
}

const ItemIdentifier& identifierOf(const LocalItemMetaHashCalculator& calculator)
{
    return calculator.localItem().identifier();
}

const ItemIdentifier& identifierOf(const RemoteItemMetaHashCalculator& calculator)
{
    return calculator.remoteItem().identifier;
}

template <class T>
using Taken = common::Result<T, SyncResolverError>;

template <class Calculator>
void sweepLocal(PersistenceManager& persistenceManager, Taken<std::vector<Calculator>> calculators)
{
    sweepMetaHashes(persistenceManager, HashLocation::local, std::move(calculators), "Local",
                    [](const Calculator& calculator) -> const ItemIdentifier& { return identifierOf(calculator); });
}

template <class Calculator>
void sweepRemote(PersistenceManager& persistenceManager, Taken<std::vector<Calculator>> calculators)
{
    sweepMetaHashes(persistenceManager, HashLocation::remote, std::move(calculators), "Remote",
                    [](const Calculator& calculator) -> const ItemIdentifier& { return identifierOf(calculator); });
}

} // namespace

void MetaHashUpdater::updateLocalMetaHashes(PersistenceManager& persistenceManager)
{
    sweepLocal(persistenceManager, persistenceManager.takeLocalItemMetaHashCalculators());
}

void MetaHashUpdater::updateRemoteMetaHashes(PersistenceManager& persistenceManager)
{
    sweepRemote(persistenceManager, persistenceManager.takeRemoteItemMetaHashCalculators());
}

void MetaHashUpdater::updateMetaHashes(PersistenceManager& persistenceManager)
{
    using Local = std::vector<LocalItemMetaHashCalculator>;
    using Remote = std::vector<RemoteItemMetaHashCalculator>;
    auto taken = persistenceManager.takeMetaHashCalculators();
    if (!taken) {
        // Each side's sweep ends with its warning, as when its own take fails.
        sweepLocal(persistenceManager, Taken<Local>(std::unexpected(taken.error())));
        sweepRemote(persistenceManager, Taken<Remote>(std::unexpected(taken.error())));
        return;
    }
    sweepLocal(persistenceManager, Taken<Local>(std::move(taken->local)));
    sweepRemote(persistenceManager, Taken<Remote>(std::move(taken->remote)));
}

// -------------------------------------------------------------- operation

void MetaHashUpdaterOperation::Sweeps::queued(const std::shared_ptr<MetaHashUpdaterOperation>& operation)
{
    std::lock_guard lock(mutex_);
    operations_.push_back(operation);
}

bool MetaHashUpdaterOperation::Sweeps::anotherWaits(const MetaHashUpdaterOperation& running)
{
    std::lock_guard lock(mutex_);
    // They run about in the order they were queued, at most two at a time:
    // walking from the oldest, what ran is forgotten on the way, and the
    // first one still waiting is a few places in.
    for (auto entry = operations_.begin(); entry != operations_.end();) {
        const auto operation = entry->lock();
        if (!operation || operation->isFinished() || operation->isCancelled()) {
            entry = operations_.erase(entry);
            continue;
        }
        // A running one may have decided already; only one yet to start is
        // sure to sweep after this point.
        if (operation.get() != &running && !operation->isExecuting()) {
            return true;
        }
        ++entry;
    }
    return false;
}

MetaHashUpdaterOperation::MetaHashUpdaterOperation(std::shared_ptr<PersistenceManager> persistenceManager,
                                                   HashUpdaterOrder executionOrder, std::string identifierPrefix,
                                                   std::shared_ptr<Sweeps> sweeps)
    : persistenceManager_(std::move(persistenceManager))
    , executionOrder_(std::move(executionOrder))
    , identifier_(identifierPrefix + "-" + executionOrder_.identifier.string())
    , sweeps_(std::move(sweeps))
{
    setName(identifier_.string());
}

void MetaHashUpdaterOperation::main()
{
    if (isCancelled()) {
        return;
    }
    // The item's reads and both of its hashes in one write transaction: one
    // commit, and its badge is worked out once, from both new hashes. Each
    // store still succeeds or fails alone; when the commit fails, nothing of
    // it was kept and the item is done again without a batch.
    const auto updateItem = [&] {
        switch (executionOrder_.kind) {
        case HashUpdaterOrder::Kind::localFirst:
            updateLocalAndRemoteMetaHashesForLocalIdentifier(executionOrder_.identifier);
            break;
        case HashUpdaterOrder::Kind::remoteFirst:
            updateLocalAndRemoteMetaHashesForRemoteIdentifier(executionOrder_.identifier);
            break;
        }
    };
    if (auto committed = performBatch(*persistenceManager_, updateItem); !committed) {
        SyncLog::hash()->info("Cannot store the metaHashes for {} in one transaction, storing them one by one: {}",
                              executionOrder_.identifier.string(), committed.error().description());
        updateItem();
    }
    if (isCancelled()) {
        return;
    }
    if (sweeps_ && sweeps_->anotherWaits(*this)) {
        return;
    }
    // Sweeps of one queue run one after the other: one running beside another
    // would find the changes handed to the other and end before their hashes
    // are stored.
    std::unique_lock<std::mutex> sweeping;
    if (sweeps_) {
        sweeping = sweeps_->sweeping();
    }
    MetaHashUpdater::updateMetaHashes(*persistenceManager_);
}

void MetaHashUpdaterOperation::updateLocalAndRemoteMetaHashesForLocalIdentifier(const ItemIdentifier& localIdentifier)
{
    const auto fail = [&](const SyncResolverError& error) {
        SyncLog::hash()->info("Cannot update meteHash for localIdentifier {}. Error: {}", localIdentifier.string(),
                              error.description());
    };
    auto localItem = persistenceManager_->fetchLocalItem(localIdentifier);
    if (!localItem) {
        fail(localItem.error());
        return;
    }
    std::optional<RemoteItem> remoteItem;
    if (*localItem) {
        auto fetched = persistenceManager_->fetchRemoteItem(**localItem);
        if (!fetched) {
            fail(fetched.error());
            return;
        }
        remoteItem = std::move(*fetched);
    }
    if (!*localItem || !remoteItem) {
        fail(SyncResolverError::unfulfilledRequirement("Cannot find RemoteItem and/or LocalItem"));
        return;
    }
    updateLocalAndRemoteMetaHashes(*localItem, *remoteItem);
}

void MetaHashUpdaterOperation::updateLocalAndRemoteMetaHashesForRemoteIdentifier(const ItemIdentifier& remoteIdentifier)
{
    const auto fail = [&](const SyncResolverError& error) {
        SyncLog::hash()->info("Cannot update metaHash for remoteIdentifier {}. Error: {}", remoteIdentifier.string(),
                              error.description());
    };
    auto remoteItem = persistenceManager_->fetchRemoteItem(remoteIdentifier);
    if (!remoteItem) {
        fail(remoteItem.error());
        return;
    }
    if (!*remoteItem) {
        fail(SyncResolverError::unfulfilledRequirement("Cannot find RemoteItem"));
        return;
    }
    auto localItem = persistenceManager_->fetchLocalItem(**remoteItem);
    if (!localItem) {
        fail(localItem.error());
        return;
    }
    updateLocalAndRemoteMetaHashes(*localItem, **remoteItem);
}

void MetaHashUpdaterOperation::updateLocalAndRemoteMetaHashes(const std::optional<LocalItem>& localItem,
                                                              const RemoteItem& remoteItem)
{
    const auto input = remoteItem.metaHashInput();
    {
        auto calculator = RemoteItemMetaHashCalculator::make(input);
        if (!calculator) {
            SyncLog::hash()->info("Cannot update remote metaHash for {}", remoteItem.debugDescription());
        } else if (auto hash = calculator->metaHash()) {
            if (!persistenceManager_->persistUnlessStored(*hash, remoteItem.identifier())) {
                SyncLog::hash()->info("Cannot update remote metaHash for {}", remoteItem.debugDescription());
            }
        }
    }
    if (!localItem) {
        return;
    }
    auto calculator = LocalItemMetaHashCalculator::make(*localItem, input);
    if (!calculator) {
        SyncLog::hash()->info("Cannot update local metaHash for {}", localItem->debugDescription());
    } else if (auto hash = calculator->metaHash()) {
        if (!persistenceManager_->persistUnlessStored(*hash, localItem->identifier())) {
            SyncLog::hash()->info("Cannot update local metaHash for {}", localItem->debugDescription());
        }
    }
}

} // namespace korvana::sync
