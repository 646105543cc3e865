/*
 * Recalculates the stored contentHash of directories from their children, from the changed item up
 * to the top of the tree. The updater turns an item's parent chain into operations that depend on
 * each other from the bottom up. An operation either updates its own directory in one write
 * transaction or, when it has rounds, starts a round that handles the directories waiting at that
 * moment, deepest first. Both ways go through updateDirectory(), whose outcome tells a round
 * whether a directory is finished or has to wait for the next one. Requests reach a round through
 * requested(), which must come before the operation runs.
 */
#include <KorvanaSync/core/Item.h>
#include <KorvanaSync/core/SyncLog.h>
#include <KorvanaSync/local/LocalItem.h>
#include <KorvanaSync/hashes/DirectoryContentHash.h>
#include <KorvanaSync/hashes/DirectoryContentHashRounds.h>
#include <KorvanaSync/hashes/DirectoryContentHashUpdater.h>
#include <KorvanaSync/hashes/SimpleHash.h>
#include <KorvanaSync/persistence/PersistenceBatch.h>
#include <KorvanaSync/persistence/PersistenceManager.h>

#include <KorvanaCommon/Sha1.h>

#include <algorithm>
#include <set>
#include <string>
#include <unordered_set>

namespace korvana::sync {

namespace {

// Both are 40 hexadecimal digits, the length of a SHA-1 text, so they can be summed like a real
// hash. They differ by location, so a hash missing on both sides does not enter both sums as the
// same value.
const std::string localPlaceholder(40, 'f');
const std::string remotePlaceholder(40, 'e');

std::shared_ptr<const Hash> placeholder(HashLocation location)
{
    return std::make_shared<SimpleHash>(location == HashLocation::remote ? remotePlaceholder : localPlaceholder);
}

} // namespace

// ------------------------------------------------------------- operation

DirectoryContentHashOperation::DirectoryContentHashOperation(ItemIdentifier itemIdentifier, HashLocation location,
                                                             std::shared_ptr<PersistenceManager> persistenceManager,
                                                             Summing summing,
                                                             std::shared_ptr<DirectoryContentHashRounds> rounds)
    : itemIdentifier_(std::move(itemIdentifier))
    , location_(location)
    , persistenceManager_(std::move(persistenceManager))
    , identifier_(identifierFor(itemIdentifier_))
    , summing_(summing)
    , rounds_(std::move(rounds))
{
    // The identifier is built from the member itemIdentifier_, as the parameter has been moved
    // from by then. Members are initialized in the order of their declaration, so itemIdentifier_
    // has to be declared before identifier_.
    setName(identifier_.string());
}

// The location is not part of the identifier: the operations for a local and a remote directory
// with the same identifier get the same value here.
ItemIdentifier DirectoryContentHashOperation::identifierFor(const ItemIdentifier& directory)
{
    return ItemIdentifier("directoryContentHash-" + directory.string());
}

void DirectoryContentHashOperation::main()
{
    if (isCancelled()) {
        return;
    }
    // With rounds the operation is only the trigger: run() may update many directories besides
    // this one, and opens its own batches.
    if (rounds_) {
        rounds_->run(*this);
        return;
    }
    // The directory's reads, its children's sum and its new hash in one write
    // transaction: one commit instead of one for the sum and one for the
    // hash. Each write still succeeds or fails alone; when the commit fails,
    // nothing of it was kept (the journal's changed children included) and
    // the directory is done again without a batch.
    const auto update = [&] { (void)updateDirectory(itemIdentifier_, location_); };
    if (auto committed = performBatch(*persistenceManager_, update); !committed) {
        SyncLog::hash()->warning("Cannot store the contentHash of {} item with identifier {} in one transaction, "
                                 "storing it without: {}",
                                 toStoredString(location_), itemIdentifier_.string(), committed.error().description());
        update();
    }
}

// The outcome decides what a round does next. notStored means that a read or write failed or the
// operation was cancelled, so trying again can help. nothingToStore means that there is no such
// directory or its hash cannot be made, so the request is dropped.
DirectoryContentHashOperation::Outcome DirectoryContentHashOperation::updateDirectory(const ItemIdentifier& identifier,
                                                                                     HashLocation location)
{
    const auto cannotCalculate = [&](const SyncResolverError& error) {
        SyncLog::hash()->info("Cannot calculate contentHash for {} item with identifier: {}: {}",
                              toStoredString(location), identifier.string(), error.description());
    };
    if (summing_ == Summing::allChildren) {
        auto item = persistenceManager_->fetchItem(identifier, location);
        if (!item || !*item) {
            cannotCalculate(item ? SyncResolverError::notFoundInDB() : item.error());
            // A failed read may succeed later; an item that is not in the database needs no hash.
            return item ? Outcome::nothingToStore : Outcome::notStored;
        }
        return updateContentHashReversed(**item);
    }
    // The item, its children's sum, the non-readable items below it and its
    // stored hash in one access: they are read in this order in any case.
    using Part = PersistenceManager::DirectoryContentHashInputs::Part;
    auto inputs = persistenceManager_->fetchDirectoryContentHashInputs(identifier, location);
    // The parts are checked in the order they were read, so a failure in a later part does not
    // hide what the earlier ones already settle: an item that is no directory returns before a
    // failed children read is looked at.
    if (inputs.failedAt == Part::item || !inputs.item) {
        const bool failed = inputs.failedAt == Part::item;
        cannotCalculate(failed ? *inputs.error : SyncResolverError::notFoundInDB());
        return failed ? Outcome::notStored : Outcome::nothingToStore;
    }
    const Item& item = *inputs.item;
    if (item.type() != ItemType::directory) {
        return Outcome::nothingToStore;
    }
    if (inputs.failedAt == Part::children) {
        SyncLog::hash()->warning("Caught error while updating contentHash for {}: {}", item.debugDescription(),
                                 inputs.error->description());
        return Outcome::notStored;
    }
    // A sum that met malformed child hashes is not used; the children are read one by one instead.
    // This comes before the check of the non-readable items because that way reads them again
    // itself.
    if (inputs.children.malformed > 0) {
        return updateContentHashFromAllChildren(item);
    }
    if (isCancelled()) {
        return Outcome::notStored;
    }
    if (inputs.failedAt == Part::nonReadable) {
        SyncLog::hash()->warning("Caught error while updating contentHash for {}: {}", item.debugDescription(),
                                 inputs.error->description());
        return Outcome::notStored;
    }
    DirectoryContentHash::Hashes contentHashes;
    // Without children no sum is added at all. A directory that has no non-readable items either
    // then gets the empty text from DirectoryContentHash::make, not the digits of a zero sum.
    if (inputs.children.children > 0) {
        contentHashes.push_back(std::make_shared<SimpleHash>(common::hexString(inputs.children.sum)));
    }
    const StoredParts stored{.nonReadable = std::move(inputs.nonReadable)};
    // Passing the stored parts tells storeContentHash() that the non-readable items are already
    // read, and to compare the old hash while writing.
    return storeContentHash(item, std::move(contentHashes), {}, &stored);
}

// Updates a directory whose item the caller has already fetched. For changed children it takes the
// same steps as updateDirectory(), but with a separate read for each part, so storeContentHash()
// is called without stored parts and reads the non-readable items itself.
DirectoryContentHashOperation::Outcome DirectoryContentHashOperation::updateContentHashReversed(const Item& item)
{
    if (item.type() != ItemType::directory) {
        return Outcome::nothingToStore;
    }
    if (summing_ == Summing::allChildren) {
        return updateContentHashFromAllChildren(item);
    }
    auto children = persistenceManager_->fetchChildHashSum(item.identifier(), item.hashLocation());
    if (!children) {
        SyncLog::hash()->warning("Caught error while updating contentHash for {}: {}", item.debugDescription(),
                                 children.error().description());
        return Outcome::notStored;
    }
    if (children->malformed > 0) {
        return updateContentHashFromAllChildren(item);
    }
    if (isCancelled()) {
        return Outcome::notStored;
    }
    // The children's digests enter as their sum: the sum of all digests does
    // not depend on how they are grouped.
    DirectoryContentHash::Hashes contentHashes;
    if (children->children > 0) {
        contentHashes.push_back(std::make_shared<SimpleHash>(common::hexString(children->sum)));
    }
    return storeContentHash(item, std::move(contentHashes), {});
}

// Sums the directory from the single hashes of its children instead of a sum made by the database.
// A file or directory child adds two values, its content and its meta hash: three files and one
// directory give four entries in each list.
DirectoryContentHashOperation::Outcome DirectoryContentHashOperation::updateContentHashFromAllChildren(const Item& item)
{
    auto children = persistenceManager_->fetchItems(item.identifier(), item.hashLocation());
    if (!children) {
        SyncLog::hash()->warning("Caught error while updating contentHash for {}: {}", item.debugDescription(),
                                 children.error().description());
        return Outcome::notStored;
    }
    DirectoryContentHash::Hashes contentHashes;
    DirectoryContentHash::Hashes metaHashes;
    for (const auto& child : *children) {
        // Each child costs two more reads, so a long directory can be left between children;
        // nothing has been written yet.
        if (isCancelled()) {
            return Outcome::notStored;
        }
        switch (child->type()) {
        case ItemType::file:
            // The helpers return a placeholder for a missing hash, so no null pointer from here
            // makes DirectoryContentHash::make fail.
            contentHashes.push_back(contentHashForFile(*child));
            metaHashes.push_back(metaHashForFile(*child));
            break;
        case ItemType::directory:
            contentHashes.push_back(contentHashForDir(*child));
            metaHashes.push_back(metaHashForDir(*child));
            break;
        // A child of another type adds to neither list, so the directory's hash does not show it.
        default:
            SyncLog::hash()->debug("Should not have a item with an unknown type: {}", child->debugDescription());
            break;
        }
    }
    return storeContentHash(item, std::move(contentHashes), std::move(metaHashes));
}

// Adds the non-readable items to the given hashes, makes the directory's hash and writes it if it
// differs from the stored one. A null stored means that the non-readable items are read here and
// the old hash is fetched for comparison; otherwise one call compares and writes.
DirectoryContentHashOperation::Outcome DirectoryContentHashOperation::storeContentHash(
    const Item& item, DirectoryContentHash::Hashes contentHashes, DirectoryContentHash::Hashes metaHashes,
    const StoredParts* stored)
{
    const auto fail = [&](const std::string& error) {
        SyncLog::hash()->warning("Caught error while updating contentHash for {}: {}", item.debugDescription(), error);
    };
    std::vector<NonReadableItem> readNow;
    if (stored == nullptr) {
        auto nonReadable = persistenceManager_->fetchNonReadableItems(item, std::nullopt);
        if (!nonReadable) {
            fail(nonReadable.error().description());
            return Outcome::notStored;
        }
        readNow = std::move(*nonReadable);
    }
    // Non-readable items count like children, with a content and a meta hash each.
    for (const auto& entry : stored != nullptr ? stored->nonReadable : readNow) {
        contentHashes.push_back(std::make_shared<SimpleHash>(entry.contentHashString()));
        metaHashes.push_back(std::make_shared<SimpleHash>(entry.metaHashString()));
    }
    if (isCancelled()) {
        return Outcome::notStored;
    }
    // make() adds both lists into one sum, so a children's sum passed as a single content hash
    // with no meta hashes works as well as the separate values.
    auto hash = DirectoryContentHash::make(item.identifier(), item.hashLocation(), contentHashes, metaHashes);
    if (!hash) {
        fail(hash.error().description());
        // The same hashes would fail again, so this is not reported as notStored, which would keep
        // the directory waiting in its round.
        return Outcome::nothingToStore;
    }
    // A directory summed again to the hash it has (a change that left its
    // children's sum as it was, or a round that answered it already) is not
    // written again: nothing changed for its item to be told about.
    // The item was read in the batch this runs in (or is read again when
    // there is none); a local directory is the item its hash belongs to.
    const auto* const localItem = dynamic_cast<const LocalItem*>(&item);
    if (stored != nullptr) {
        // Its stored hash is compared where it is written, in the same
        // statement, and not read before.
        if (auto persisted =
                persistenceManager_->persistUnlessHolding(*hash, hash->hashString(), item.identifier(), localItem);
            !persisted) {
            fail(persisted.error().description());
            return Outcome::notStored;
        }
        return Outcome::stored;
    }
    // If the old hash cannot be read or there is none, the new one is written: at worst this is a
    // write that changes nothing.
    if (auto kept = persistenceManager_->fetchDirectoryContentHash(item.identifier(), item.hashLocation());
        kept && *kept && (*kept)->hashString() == hash->hashString()) {
        // An unchanged hash counts as stored, so a round can finish the directory.
        return Outcome::stored;
    }
    if (auto persisted = persistenceManager_->persist(*hash, item.identifier(), localItem); !persisted) {
        fail(persisted.error().description());
        return Outcome::notStored;
    }
    return Outcome::stored;
}

// This and the three lookups below treat a failed read like a missing hash and return the
// location's placeholder. The directory still gets a hash, which changes once the child's real
// hash is stored and the directory is summed again.
std::shared_ptr<const Hash> DirectoryContentHashOperation::contentHashForFile(const Item& item) const
{
    auto hash = persistenceManager_->fetchTopLevelFileContentHash(item.identifier(), item.hashLocation());
    return hash && *hash ? std::shared_ptr<const Hash>(*hash) : placeholder(item.hashLocation());
}

std::shared_ptr<const Hash> DirectoryContentHashOperation::metaHashForFile(const Item& item) const
{
    auto hash = persistenceManager_->fetchFileMetaHash(item.identifier(), item.hashLocation());
    return hash && *hash ? std::shared_ptr<const Hash>(*hash) : placeholder(item.hashLocation());
}

std::shared_ptr<const Hash> DirectoryContentHashOperation::contentHashForDir(const Item& item) const
{
    auto hash = persistenceManager_->fetchDirectoryContentHash(item.identifier(), item.hashLocation());
    return hash && *hash ? std::shared_ptr<const Hash>(*hash) : placeholder(item.hashLocation());
}

std::shared_ptr<const Hash> DirectoryContentHashOperation::metaHashForDir(const Item& item) const
{
    auto hash = persistenceManager_->fetchDirectoryMetaHash(item.identifier(), item.hashLocation());
    return hash && *hash ? std::shared_ptr<const Hash>(*hash) : placeholder(item.hashLocation());
}

// ---------------------------------------------------------------- rounds

void DirectoryContentHashRounds::requested(std::span<const Directory> directories)
{
    // A directory asked for again keeps its single entry: the request number and depth are
    // renewed, while withAncestors stays, because the directories above it may still need their
    // sum from an earlier failure.
    const std::lock_guard lock(mutex_);
    // One number is given to the whole call. A round remembers the number it started at, so a
    // later request for the same directory can be told from the one it is working on.
    ++generation_;
    for (const auto& directory : directories) {
        Waiting& waiting = waiting_[Key{directory.location, directory.identifier.string()}];
        waiting.requestedAt = generation_;
        waiting.depth = directory.depth;
    }
}

bool DirectoryContentHashRounds::isWaiting(const ItemIdentifier& identifier, HashLocation location) const
{
    const std::lock_guard lock(mutex_);
    return waiting_.contains(Key{location, identifier.string()});
}

// Tells whether a request is still to be picked up by a round. A running round that started at
// generation 5 has taken a request numbered 5, which gives false, but not one numbered 6, which
// gives true. A runningGeneration_ of 0 means that no round is running, so a waiting directory is
// then untaken.
bool DirectoryContentHashRounds::isWaitingUntaken(const ItemIdentifier& identifier, HashLocation location) const
{
    const std::lock_guard lock(mutex_);
    const auto found = waiting_.find(Key{location, identifier.string()});
    return found != waiting_.end() && (runningGeneration_ == 0 || found->second.requestedAt > runningGeneration_);
}

// Works in three steps: it copies the waiting directories under mutex_, updates them without that
// lock, and settles the entries under mutex_ again. Requests can therefore still come in while the
// database is busy. roundMutex_ is held throughout, so rounds run one after another, and it is
// taken before mutex_; the opposite order elsewhere could deadlock.
void DirectoryContentHashRounds::run(DirectoryContentHashOperation& operation)
{
    using Outcome = DirectoryContentHashOperation::Outcome;
    struct Entry {
        Key key;
        std::size_t depth = 0;
        bool withAncestors = false;
        /// Its directories above could not be read: left for a later round.
        bool held = false;
        bool reached = false;
        Outcome outcome = Outcome::notStored;
    };
    const std::lock_guard round(roundMutex_);
    std::uint64_t generation = 0;
    std::vector<Entry> entries;
    {
        const std::lock_guard lock(mutex_);
        // An earlier round may have finished this directory along with its own. Of several
        // operations queued together, the first can do the work and the others return here.
        if (!waiting_.contains(Key{operation.location(), operation.itemIdentifier().string()})) {
            return;
        }
        generation = generation_;
        // Set under the same lock as the copy below, so isWaitingUntaken() cannot see a directory
        // as untaken that this round has already copied.
        runningGeneration_ = generation;
        entries.reserve(waiting_.size());
        for (const auto& [key, waiting] : waiting_) {
            entries.push_back({.key = key, .depth = waiting.depth, .withAncestors = waiting.withAncestors});
        }
    }
    PersistenceManager& manager = *operation.persistenceManager_;
    // A directory whose hash an earlier round could not store brings the
    // directories above it, which were summed without its new hash.
    std::set<Key> inRound;
    // The set is filled with the waiting directories first, so one that is also above another is
    // not added a second time.
    for (const auto& entry : entries) {
        inRound.insert(entry.key);
    }
    // The count is fixed before the loop because the loop appends to entries. The appended
    // directories need no chain of their own: the chain that brought them already reaches the top.
    const std::size_t waitingCount = entries.size();
    for (std::size_t index = 0; index < waitingCount; ++index) {
        if (!entries[index].withAncestors) {
            continue;
        }
        // The key is copied and entries are reached by index, as push_back below may move the
        // vector's elements.
        const auto [location, identifier] = entries[index].key;
        auto chain = manager.fetchItemWithParents(ItemIdentifier(identifier), location);
        if (!chain) {
            entries[index].held = true;
            continue;
        }
        // The item is no longer stored. Its entry stays in the round, where updateDirectory()
        // decides what becomes of it.
        if (chain->empty()) {
            continue;
        }
        // The chain starts with the directory and ends at the top, so depth counts down along it.
        // In a chain of four the directory gets depth 3, the ones above it 2 and 1, and the top 0.
        entries[index].depth = chain->size() - 1;
        for (std::size_t level = 1; level < chain->size(); ++level) {
            const Item& above = *(*chain)[level];
            Key key{above.hashLocation(), above.identifier().string()};
            if (inRound.insert(key).second) {
                entries.push_back({.key = std::move(key), .depth = chain->size() - 1 - level});
            }
        }
    }
    // Deeper first: a directory is summed after those below it.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& left, const Entry& right) { return left.depth > right.depth; });

    // Splits the sorted entries into transactions of limited size. If itemsPerWriteBatch were 100,
    // 250 entries would run as 0 to 99, 100 to 199 and 200 to 249. Since the order is kept across
    // batches, a parent in a later batch reads child hashes that are already committed.
    for (std::size_t begin = 0; begin < entries.size() && !operation.isCancelled(); begin += itemsPerWriteBatch) {
        const std::size_t end = std::min(entries.size(), begin + itemsPerWriteBatch);
        const auto sum = [&] {
            for (std::size_t index = begin; index < end && !operation.isCancelled(); ++index) {
                Entry& entry = entries[index];
                // A held entry stays unreached, which keeps it waiting when the round is settled.
                if (entry.held) {
                    continue;
                }
                entry.outcome = operation.updateDirectory(ItemIdentifier(entry.key.second), entry.key.first);
                entry.reached = true;
            }
        };
        if (auto committed = performBatch(manager, sum); !committed) {
            SyncLog::hash()->warning("Cannot store {} directory contentHashes in one transaction, storing each "
                                     "without: {}",
                                     end - begin, committed.error().description());
            // The outcomes of the failed batch describe writes that were not kept. Clearing
            // reached matters if the operation is cancelled during the second pass: what that pass
            // does not get to must stay waiting, not count as stored.
            for (std::size_t index = begin; index < end; ++index) {
                entries[index].reached = false;
            }
            // The same entries again, now without a batch, so each write stands alone.
            sum();
        }
    }

    const std::lock_guard lock(mutex_);
    // Reset under the lock that also settles the entries, so other threads see either the running
    // round or its full result.
    runningGeneration_ = 0;
    for (const Entry& entry : entries) {
        const auto found = waiting_.find(entry.key);
        // Unreached entries are the held ones and those left over after a cancel; notStored ones
        // were tried and failed.
        if (!entry.reached || entry.outcome == Outcome::notStored) {
            // Left for the next round: a directory not stored goes with the
            // directories above it, which this round summed without it.
            Waiting& waiting = found != waiting_.end() ? found->second : waiting_[entry.key];
            // A directory brought in only as the parent of another has no waiting entry, so it
            // gets one with this round's number and the next round takes it up.
            if (found == waiting_.end()) {
                waiting.requestedAt = generation;
                waiting.depth = entry.depth;
            }
            // Only a directory that was tried needs its parents brought along, as they may have
            // been summed with its old hash. One left over after a cancel comes before its parents
            // in the order, so they were not summed either.
            waiting.withAncestors = waiting.withAncestors || entry.reached;
            continue;
        }
        // A parent that was brought in and is now done was not waiting, so there is nothing to
        // remove.
        if (found == waiting_.end()) {
            continue;
        }
        // A request numbered up to the start of the round is answered by it. For a round started
        // at 5, an entry still at 5 is erased, while one renewed to 6 is kept, as its children may
        // have changed after they were read.
        if (found->second.requestedAt <= generation) {
            waiting_.erase(found);
        } else {
            // Asked for again since the round began: it waits for the next
            // one, whose directories above it are summed after it anyway.
            found->second.withAncestors = false;
        }
    }
}

// --------------------------------------------------------------- updater

DirectoryContentHashUpdater::DirectoryContentHashUpdater(std::shared_ptr<PersistenceManager> persistenceManager,
                                                         std::shared_ptr<DirectoryContentHashRounds> rounds)
    : persistenceManager_(std::move(persistenceManager))
    , rounds_(std::move(rounds))
{
}

common::Result<std::vector<std::shared_ptr<DirectoryContentHashOperation>>, SyncResolverError>
DirectoryContentHashUpdater::allOperations(const ItemIdentifier& startingFromIdentifier, HashLocation location) const
{
    // The item and every stored parent in one read: a file's chain is asked
    // for each time its hashes may have changed.
    return operationsOf(startingFromIdentifier, location,
                        persistenceManager_->fetchItemWithParents(startingFromIdentifier, location));
}

// Does the same with chains handed in by the caller, which are passed on to the read of the
// parents.
common::Result<std::vector<std::shared_ptr<DirectoryContentHashOperation>>, SyncResolverError>
DirectoryContentHashUpdater::allOperations(const ItemIdentifier& startingFromIdentifier, HashLocation location,
                                           StoredItemChains& chains) const
{
    return operationsOf(startingFromIdentifier, location,
                        persistenceManager_->fetchItemWithParents(startingFromIdentifier, location, chains));
}

// Turns a chain, the item first and its parents after it, into operations in the order they have
// to run. For a file in directory b inside directory a, the result is b, then a, with a depending
// on b; starting from b itself gives the same two.
common::Result<std::vector<std::shared_ptr<DirectoryContentHashOperation>>, SyncResolverError>
DirectoryContentHashUpdater::operationsOf(const ItemIdentifier& startingFromIdentifier, HashLocation location,
                                          common::Result<std::vector<std::shared_ptr<Item>>, SyncResolverError> chain) const
{
    if (!chain) {
        return std::unexpected(chain.error());
    }
    // An empty chain means that the starting item is not stored, which is an error here and not an
    // empty list of operations.
    if (chain->empty()) {
        return std::unexpected(SyncResolverError::badHash(HashError::unfulfilledRequirement(
            "No " + std::string(toString(location)) + " item for identifier " + startingFromIdentifier.string())));
    }
    constexpr auto changed = DirectoryContentHashOperation::Summing::changedChildren;
    std::vector<std::shared_ptr<DirectoryContentHashOperation>> operations;
    const Item& item = *chain->front();
    // A file has no directory hash of its own, so its chain starts with the operation of its
    // parent.
    if (item.type() == ItemType::directory) {
        operations.push_back(std::make_shared<DirectoryContentHashOperation>(item.identifier(), item.hashLocation(),
                                                                             persistenceManager_, changed, rounds_));
    }
    // Collects the identifiers of the whole chain, the item included, for the loop check at the
    // end.
    std::unordered_set<ItemIdentifier> met;
    for (std::size_t index = 0; index < chain->size(); ++index) {
        const Item& link = *(*chain)[index];
        met.insert(link.identifier());
        if (index == 0) {
            continue;
        }
        auto operation = std::make_shared<DirectoryContentHashOperation>(link.identifier(), link.hashLocation(),
                                                                         persistenceManager_, changed, rounds_);
        // The first operation has none before it. Each later one waits for the directory below it,
        // whose new hash is part of its sum.
        if (!operations.empty()) {
            operation->addDependency(operations.back());
        }
        operations.push_back(std::move(operation));
    }
    // The read stops at the top of the stored tree, or at a parent already
    // met when a damaged tree loops back, which is not the top.
    // The line's text is built only when it is written.
    const Item& top = *chain->back();
    // Logs when the last item has no parent, or names one that was not met in the chain. If the
    // chain is a, b and b names a as its parent, the tree loops and nothing is logged.
    if (const auto& log = SyncLog::hash();
        log->isEnabled(platform::LogLevel::info) &&
        (!top.parentIdentifier() || !met.contains(*top.parentIdentifier()))) {
        log->info("No parent found for {}. DirectoryContentHash calculation stopped", top.debugDescription());
    }
    return operations;
}

} // namespace korvana::sync
