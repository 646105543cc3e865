#include <KorvanaSync/core/SyncLog.h>
#include <KorvanaSync/hashes/MetaHashUpdater.h>
#include <KorvanaSync/hashes/MetaHashUpdaterOperation.h>
#include <KorvanaSync/persistence/PersistenceBatch.h>
#include <KorvanaSync/persistence/PersistenceManager.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace korvana::sync {

// ----------------------------------------------------------------- sweeps

namespace {

const ItemIdentifier& identifierOf(const LocalItemMetaHashCalculator& calculator)
{
    return calculator.localItem().identifier();
}

const ItemIdentifier& identifierOf(const RemoteItemMetaHashCalculator& calculator)
{
    return calculator.remoteItem().identifier;
}

// One side of a sweep: it stores each item's meta hash until a store fails,
// which ends it; what it took and did not store is found again by a full
// sweep next time.
class SweptSide {
public:
    SweptSide(std::string_view name, HashLocation location)
        : name_(name)
        , location_(location)
    {
    }

    void warn(const SyncResolverError& error) const
    {
        SyncLog::hash()->warning("Caught error while updating {} Items metaHashes: {}", name_, error.description());
    }

    /// `linkedItem` and `toldOf` as for `PersistenceManager::persist`.
    template <class Calculator>
    void store(PersistenceManager& persistenceManager, const Calculator& calculator,
               const LocalItem* linkedItem = nullptr, std::optional<LocalItem>* toldOf = nullptr)
    {
        if (ended) {
            return;
        }
        auto hash = calculator.metaHash();
        if (!hash) {
            return;
        }
        if (auto stored = persistenceManager.persist(*hash, identifierOf(calculator), linkedItem, toldOf); !stored) {
            warn(stored.error());
            if (auto marked = persistenceManager.requireFullMetaHashSweep(location_); !marked) {
                warn(marked.error());
            }
            ended = true;
        }
    }

    bool ended = false;

private:
    std::string_view name_;
    HashLocation location_;
};

// One side's sweep over the items the journal hands out, stored
// `itemsPerWriteBatch` to a write transaction (each store still succeeds or
// fails alone).
template <class Calculators>
void sweepMetaHashes(PersistenceManager& persistenceManager, HashLocation location, Calculators calculators,
                     std::string_view name)
{
    SweptSide side(name, location);
    if (!calculators) {
        side.warn(calculators.error());
        return;
    }
    using Calculator = typename std::remove_cvref_t<decltype(*calculators)>::value_type;
    performInBatches<Calculator>(
        persistenceManager, std::span<const Calculator>(*calculators),
        [&](const Calculator& calculator) { side.store(persistenceManager, calculator); },
        [&](const SyncResolverError& error) {
            // Nothing of the batch was kept: it runs again item by item.
            side.warn(error);
            side.ended = false;
        });
}

template <class T>
using Taken = common::Result<T, SyncResolverError>;

template <class Calculator>
void sweepLocal(PersistenceManager& persistenceManager, Taken<std::vector<Calculator>> calculators)
{
    sweepMetaHashes(persistenceManager, HashLocation::local, std::move(calculators), "Local");
}

template <class Calculator>
void sweepRemote(PersistenceManager& persistenceManager, Taken<std::vector<Calculator>> calculators)
{
    sweepMetaHashes(persistenceManager, HashLocation::remote, std::move(calculators), "Remote");
}

// What one step of a sweep over both sides stores: an item's local meta
// hash, the remote meta hash of its remote item, or both.
struct SweepStep {
    const LocalItemMetaHashCalculator* local = nullptr;
    const RemoteItemMetaHashCalculator* remote = nullptr;
};

// The local items in the order they were taken, each with its remote item when
// that was taken too, then the remote items left over in theirs.
std::vector<SweepStep> pairedSteps(std::span<const LocalItemMetaHashCalculator> local,
                                   std::span<const RemoteItemMetaHashCalculator> remote)
{
    std::unordered_map<std::string_view, const RemoteItemMetaHashCalculator*> remoteByIdentifier;
    remoteByIdentifier.reserve(remote.size());
    for (const auto& calculator : remote) {
        remoteByIdentifier.try_emplace(calculator.remoteItem().identifier.string(), &calculator);
    }
    std::vector<SweepStep> steps;
    steps.reserve(local.size() + remote.size());
    std::unordered_set<const RemoteItemMetaHashCalculator*> paired;
    for (const auto& calculator : local) {
        SweepStep step{.local = &calculator, .remote = nullptr};
        if (const auto& remoteIdentifier = calculator.localItem().remoteIdentifier()) {
            if (const auto found = remoteByIdentifier.find(remoteIdentifier->string());
                found != remoteByIdentifier.end() && paired.insert(found->second).second) {
                step.remote = found->second;
            }
        }
        steps.push_back(step);
    }
    for (const auto& calculator : remote) {
        if (!paired.contains(&calculator)) {
            steps.push_back(SweepStep{.local = nullptr, .remote = &calculator});
        }
    }
    return steps;
}

// The meta hashes of a batch's steps, in the order the steps store them, for
// `PersistenceManager::persistAll`; `kept` holds them.
std::vector<PersistenceManager::HashOfItem>
hashesOfSteps(std::span<const SweepStep> steps, std::vector<std::shared_ptr<PersistableSingleLevelHash>>& kept)
{
    std::vector<PersistenceManager::HashOfItem> hashes;
    hashes.reserve(steps.size() * 2);
    kept.reserve(steps.size() * 2);
    for (const auto& step : steps) {
        bool localStored = false;
        if (step.local) {
            if (auto hash = step.local->metaHash()) {
                hashes.push_back({.hash = hash.get(), .linkedToItemIdentifier = &identifierOf(*step.local)});
                kept.push_back(std::move(hash));
                localStored = true;
            }
        }
        if (step.remote) {
            if (auto hash = step.remote->metaHash()) {
                hashes.push_back({.hash = hash.get(),
                                  .linkedToItemIdentifier = &identifierOf(*step.remote),
                                  .linkedToPrevious = localStored});
                kept.push_back(std::move(hash));
            }
        }
    }
    return hashes;
}

// Both sides' sweeps at once: an item's local and remote meta hashes go into
// the same write transaction, so its badge is worked out once, from both new
// hashes, instead of once per side. The stored values and each side's handling
// of a failure are those of the sweeps one after the other: a store failure
// ends only its own side, and a batch whose commit fails runs again item by
// item.
void sweepBothSides(PersistenceManager& persistenceManager, std::span<const LocalItemMetaHashCalculator> local,
                    std::span<const RemoteItemMetaHashCalculator> remote)
{
    SweptSide localSide("Local", HashLocation::local);
    SweptSide remoteSide("Remote", HashLocation::remote);
    const auto run = [&](const SweepStep& step) {
        // The item told of for the local hash is the one the remote hash
        // belongs to: the second store tells of it without reading it again.
        std::optional<LocalItem> told;
        if (step.local) {
            localSide.store(persistenceManager, *step.local, nullptr, &told);
        }
        if (step.remote) {
            remoteSide.store(persistenceManager, *step.remote, told ? &*told : nullptr);
        }
    };
    // A batch's hashes are written by a few statements of many rows, which
    // store and tell what its stores one by one would. Should that fail,
    // nothing of it was kept, and the stores one by one find which one fails
    // and end its side as they do.
    const auto storeBatch = [&](std::span<const SweepStep> batch) {
        if (!localSide.ended && !remoteSide.ended) {
            std::vector<std::shared_ptr<PersistableSingleLevelHash>> kept;
            const auto hashes = hashesOfSteps(batch, kept);
            if (persistenceManager.persistAll(hashes)) {
                return;
            }
        }
        for (const auto& step : batch) {
            run(step);
        }
    };
    const auto steps = pairedSteps(local, remote);
    for (std::size_t begin = 0; begin < steps.size(); begin += itemsPerWriteBatch) {
        const auto batch = std::span<const SweepStep>(steps).subspan(begin, std::min(itemsPerWriteBatch, steps.size() - begin));
        // How each side stood when the batch began.
        const bool localEndedBefore = localSide.ended;
        const bool remoteEndedBefore = remoteSide.ended;
        if (const auto committed = performBatch(persistenceManager, [&] { storeBatch(batch); }); !committed) {
            // Nothing of the batch was kept: it runs again item by item, each
            // side as it stood before the batch.
            localSide.warn(committed.error());
            remoteSide.warn(committed.error());
            localSide.ended = localEndedBefore;
            remoteSide.ended = remoteEndedBefore;
            for (const auto& step : batch) {
                run(step);
            }
        }
    }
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

std::optional<std::vector<DirectoryOnSide>> MetaHashUpdater::updateMetaHashes(PersistenceManager& persistenceManager)
{
    auto taken = persistenceManager.takeMetaHashCalculators();
    if (!taken) {
        // Each side's sweep ends with its warning, as when its own take fails.
        SweptSide("Local", HashLocation::local).warn(taken.error());
        SweptSide("Remote", HashLocation::remote).warn(taken.error());
        return std::nullopt;
    }
    sweepBothSides(persistenceManager, taken->local, taken->remote);
    return std::move(taken->changedDirectoriesAtEnd);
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

void MetaHashUpdaterOperation::Together::add(const std::shared_ptr<MetaHashUpdaterOperation>& operation)
{
    std::lock_guard lock(mutex_);
    members_.push_back({operation.get(), operation, State::free});
}

bool MetaHashUpdaterOperation::Together::take(const MetaHashUpdaterOperation& running,
                                              std::vector<std::shared_ptr<MetaHashUpdaterOperation>>& taken)
{
    std::unique_lock lock(mutex_);
    const auto own = std::ranges::find(members_, &running, &Member::operation);
    if (own == members_.end()) {
        return false;
    }
    if (own->state != State::free) {
        // The one that took it runs now: its store ends soon.
        changed_.wait(lock, [&] { return own->state == State::stored; });
        return true;
    }
    for (auto& member : members_) {
        if (member.state != State::free) {
            continue;
        }
        auto operation = member.held.lock();
        if (!operation) {
            continue;
        }
        if (member.operation != &running && (operation->isCancelled() || operation->isFinished())) {
            continue;
        }
        member.state = State::taken;
        taken.push_back(std::move(operation));
    }
    return true;
}

void MetaHashUpdaterOperation::Together::stored(const std::vector<std::shared_ptr<MetaHashUpdaterOperation>>& taken)
{
    {
        std::lock_guard lock(mutex_);
        for (auto& member : members_) {
            if (std::ranges::find(taken, member.operation, &std::shared_ptr<MetaHashUpdaterOperation>::get) !=
                taken.end()) {
                member.state = State::stored;
            }
        }
    }
    changed_.notify_all();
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
    std::vector<std::shared_ptr<MetaHashUpdaterOperation>> taken;
    if (together_ && together_->take(*this, taken)) {
        // Told however the store ends: the operations whose items were taken wait for it.
        struct Stored {
            Together& together;
            const std::vector<std::shared_ptr<MetaHashUpdaterOperation>>& taken;
            ~Stored() { together.stored(taken); }
        } tell{*together_, taken};
        std::vector<MetaHashUpdaterOperation*> operations;
        operations.reserve(taken.size());
        for (const auto& operation : taken) {
            operations.push_back(operation.get());
        }
        storeItems(*persistenceManager_, operations);
    } else {
        storeItems(*persistenceManager_, {this});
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
    {
        std::unique_lock<std::mutex> sweeping;
        if (sweeps_) {
            sweeping = sweeps_->sweeping();
        }
        changedDirectoriesAtSweepEnd_ = MetaHashUpdater::updateMetaHashes(*persistenceManager_);
    }
    if (afterSweep_ && !isCancelled()) {
        afterSweep_(*this);
    }
}

void MetaHashUpdaterOperation::storeItems(PersistenceManager& persistenceManager,
                                          const std::vector<MetaHashUpdaterOperation*>& operations)
{
    // Most orders of a burst come while their item is recorded on one side
    // only, and find nothing to store: one read of a single row tells, and
    // only an item with something to store takes the writer. Its reads and
    // both of its hashes then go into one write transaction: one commit, and
    // its badge is worked out once, from both new hashes; the items of the
    // operations scheduled with it share that transaction. Each store still
    // succeeds or fails alone; when the commit fails, nothing of it was kept
    // and each item is done again without a batch.
    // Seen when the order was scheduled, the remote item makes the first
    // read pointless: it is there or was deleted since, which the look finds
    // and logs as the first read would.
    std::vector<MetaHashUpdaterOperation*> looking;
    looking.reserve(operations.size());
    for (auto* operation : operations) {
        if (operation->remoteItemWasFound_ || operation->mayHaveItems()) {
            looking.push_back(operation);
        }
    }
    if (looking.empty()) {
        return;
    }
    const auto updateItem = [](MetaHashUpdaterOperation& operation) {
        if (auto items = operation.lookUpItems()) {
            operation.updateLocalAndRemoteMetaHashes(items->local, items->remote);
        }
    };
    const auto committed = performBatch(persistenceManager, [&] {
        for (auto* operation : looking) {
            updateItem(*operation);
        }
    });
    if (!committed) {
        for (auto* operation : looking) {
            SyncLog::hash()->info("Cannot store the metaHashes for {} in one transaction, storing them one by one: {}",
                                  operation->executionOrder_.identifier.string(), committed.error().description());
            updateItem(*operation);
        }
    }
}

namespace {

void cannotUpdateForLocalIdentifier(const ItemIdentifier& localIdentifier, const SyncResolverError& error)
{
    SyncLog::hash()->info("Cannot update meteHash for localIdentifier {}. Error: {}", localIdentifier.string(),
                          error.description());
}

void cannotUpdateForRemoteIdentifier(const ItemIdentifier& remoteIdentifier, const SyncResolverError& error)
{
    SyncLog::hash()->info("Cannot update metaHash for remoteIdentifier {}. Error: {}", remoteIdentifier.string(),
                          error.description());
}

} // namespace

bool MetaHashUpdaterOperation::mayHaveItems()
{
    // What is surely missing ends the order with the log its look would
    // write; a failed read leaves the answer to the look itself.
    const auto& identifier = executionOrder_.identifier;
    switch (executionOrder_.kind) {
    case HashUpdaterOrder::Kind::localFirst:
        if (const auto remoteIdentifier = persistenceManager_->fetchRemoteIdentifier(identifier);
            remoteIdentifier && !*remoteIdentifier) {
            cannotUpdateForLocalIdentifier(
                identifier, SyncResolverError::unfulfilledRequirement("Cannot find RemoteItem and/or LocalItem"));
            return false;
        }
        return true;
    case HashUpdaterOrder::Kind::remoteFirst:
        if (const auto remoteItem = persistenceManager_->fetchRemoteItem(identifier); remoteItem && !*remoteItem) {
            cannotUpdateForRemoteIdentifier(identifier,
                                            SyncResolverError::unfulfilledRequirement("Cannot find RemoteItem"));
            return false;
        }
        return true;
    }
    return true;
}

std::optional<MetaHashUpdaterOperation::Items> MetaHashUpdaterOperation::lookUpItems()
{
    switch (executionOrder_.kind) {
    case HashUpdaterOrder::Kind::localFirst:
        return lookUpItemsForLocalIdentifier(executionOrder_.identifier);
    case HashUpdaterOrder::Kind::remoteFirst:
        return lookUpItemsForRemoteIdentifier(executionOrder_.identifier);
    }
    return std::nullopt;
}

std::optional<MetaHashUpdaterOperation::Items>
MetaHashUpdaterOperation::lookUpItemsForLocalIdentifier(const ItemIdentifier& localIdentifier)
{
    auto items = persistenceManager_->fetchLinkedItemsForLocalIdentifier(localIdentifier);
    if (!items) {
        cannotUpdateForLocalIdentifier(localIdentifier, items.error());
        return std::nullopt;
    }
    if (!items->local || !items->remote) {
        cannotUpdateForLocalIdentifier(
            localIdentifier, SyncResolverError::unfulfilledRequirement("Cannot find RemoteItem and/or LocalItem"));
        return std::nullopt;
    }
    return Items{.local = std::move(items->local), .remote = std::move(*items->remote)};
}

std::optional<MetaHashUpdaterOperation::Items>
MetaHashUpdaterOperation::lookUpItemsForRemoteIdentifier(const ItemIdentifier& remoteIdentifier)
{
    auto items = persistenceManager_->fetchLinkedItemsForRemoteIdentifier(remoteIdentifier);
    if (!items) {
        cannotUpdateForRemoteIdentifier(remoteIdentifier, items.error());
        return std::nullopt;
    }
    if (!items->remote) {
        cannotUpdateForRemoteIdentifier(remoteIdentifier,
                                        SyncResolverError::unfulfilledRequirement("Cannot find RemoteItem"));
        return std::nullopt;
    }
    return Items{.local = std::move(items->local), .remote = std::move(*items->remote)};
}

void MetaHashUpdaterOperation::updateLocalAndRemoteMetaHashes(const std::optional<LocalItem>& localItem,
                                                              const RemoteItem& remoteItem)
{
    const auto input = remoteItem.metaHashInput();
    // Read in the batch the stores run in (or read again by each store when
    // there is none): both hashes belong to it.
    const LocalItem* const linkedItem = localItem ? &*localItem : nullptr;
    {
        auto calculator = RemoteItemMetaHashCalculator::make(input);
        if (!calculator) {
            SyncLog::hash()->info("Cannot update remote metaHash for {}", remoteItem.debugDescription());
        } else if (auto hash = calculator->metaHash()) {
            if (!persistenceManager_->persistUnlessStored(*hash, remoteItem.identifier(), linkedItem)) {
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
        if (!persistenceManager_->persistUnlessStored(*hash, localItem->identifier(), linkedItem)) {
            SyncLog::hash()->info("Cannot update local metaHash for {}", localItem->debugDescription());
        }
    }
}

} // namespace korvana::sync
