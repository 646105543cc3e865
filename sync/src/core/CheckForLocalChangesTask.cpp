#include <KorvanaSync/core/CheckForLocalChangesTask.h>

#include <KorvanaSync/core/SyncLog.h>
#include <KorvanaSync/local/LocalItem.h>
#include <KorvanaSync/local/LocalItemIgnoreDecider.h>
#include <KorvanaSync/persistence/KvLocalContainerUpdaterPersister.h>
#include <KorvanaSync/persistence/PersistenceBatch.h>
#include <KorvanaSync/persistence/LocalContainerUpdater.h>
#include <KorvanaSync/persistence/LocalDirectoryContainer.h>
#include <KorvanaSync/persistence/LocalFileContainer.h>
#include <KorvanaSync/persistence/PersistenceManager.h>
#include <KorvanaSync/status/SyncTaskStatus.h>

#include "../local/SyncFolderWalk.h"

#include "BulkWorkMemory.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>


namespace korvana::sync {

namespace fs = std::filesystem;

namespace {

/// Drops the item's local content hashes and, with `withAncestors`, its
/// ancestors' directory hashes.
common::Result<void, SyncResolverError> dropContentHashes(PersistenceManager& persistence, const LocalItem& item,
                                                          bool withAncestors = true)
{
    if (item.type() == ItemType::file) {
        return persistence.deleteFileContentHashes(item.identifier(), HashLocation::local, withAncestors);
    }
    return persistence.deleteDirectoryContentHashes(item.identifier(), HashLocation::local, withAncestors);
}

/// Runs `check` over `items` in batches of one transaction each; `batchEnded`
/// runs when a batch failed, with true (its items are then checked again one
/// by one, each write in a transaction of its own), and after every batch,
/// committed or checked again, with false.
template <class T, class Check>
void checkInBatches(PersistenceManager& persistence, const std::vector<T>& items, const Check& check,
                    const std::function<void(bool itemsAlone)>& batchEnded = {})
{
    performInBatches(
        persistence, std::span<const T>(items), check,
        [&batchEnded](const SyncResolverError& error) {
            SyncLog::checkLocalChangesTask()->warning(
                "Caught error while saving a batch of items, saving them one by one: {}", error.description());
            if (batchEnded) {
                batchEnded(true);
            }
        },
        [&batchEnded] {
            if (batchEnded) {
                batchEnded(false);
            }
        });
}

/// The folders whose local directory content hash, and every ancestor's,
/// the open write batch has deleted: a new item in one of them finds no such
/// hash above it to delete. That holds while the batch holds the writer (no
/// other thread stores a hash meanwhile) and the parent links the check
/// wrote since lead where they led: a new item's row only adds a link, and a
/// row it deletes or sets aside only cuts a walk up the tree short. Anything
/// else the check writes (an update may move a folder, a deleted item's row
/// let go) forgets them all, and so does the end of the batch, committed or
/// failed; while a failed batch's items are checked again one by one, each
/// write committed alone, none are kept.
class ClearedFolders {
public:
    bool contains(const std::optional<ItemIdentifier>& folder) const
    {
        return folder && folders_.contains(folder->string());
    }

    void add(const std::optional<ItemIdentifier>& folder)
    {
        if (kept_ && folder) {
            folders_.insert(folder->string());
        }
    }

    void forget() { folders_.clear(); }

    void batchEnded(bool itemsAlone)
    {
        folders_.clear();
        kept_ = !itemsAlone;
    }

private:
    std::unordered_set<std::string> folders_;
    bool kept_ = true;
};

/// The folder a listed path lies in, as text.
std::string_view folderOf(std::string_view path)
{
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

/// The stored records of the children of the folder the walk is in, read in
/// one statement when the walk comes to a run of at least
/// `entriesReadTogether` entries of one folder (a folder's entries are cut
/// into runs by its subfolders' content: a parent's records are not read
/// again for each of its subfolders). They are what reading each record alone
/// would give only while nothing was written: after a check that may have
/// written, the rest of the folder's entries are read alone, and at the end
/// of every batch the records are let go. Records read together come without
/// their content hashes: they tell whether an item is unchanged; a record to
/// write is read whole again.
class StoredChildren {
public:
    using Container = std::shared_ptr<LocalPersistableContainer>;
    static constexpr std::size_t entriesReadTogether = 8;

    struct Found {
        Container container;
        /// Read with the folder's other records, without content hashes.
        bool withoutContentHash = false;
    };

    /// `slice`: the listed paths the walk checks in this order.
    explicit StoredChildren(const std::vector<std::string_view>& slice)
        : slice_(slice)
    {
    }

    /// The record of `identifier`, found at `url`.
    common::Result<Found, SyncResolverError> find(PersistenceManager& persistence, const fs::path& url,
                                                  const fs::path& rootDirectoryURL, const ItemIdentifier& identifier)
    {
        enterFolderOf(persistence, url, rootDirectoryURL);
        // Each record is handed out once: the check changes it.
        if (auto found = byIdentifier_.extract(identifier.string())) {
            return Found{std::move(found.mapped()), true};
        }
        auto alone = persistence.fetchLocalPersistableContainer(identifier);
        if (!alone) {
            return std::unexpected(std::move(alone).error());
        }
        return Found{std::move(*alone), false};
    }

    /// The record of `identifier`, found at `url`, only reading: when it was
    /// read with its folder's other records, without its content hashes;
    /// when the folder's records were not read together, the record read
    /// alone. None when there is no such record, or the folder's records
    /// were read together and it is not among them (it is not stored in
    /// this folder).
    common::Result<Container, SyncResolverError> findWithoutWriting(PersistenceManager& persistence,
                                                                    const fs::path& url,
                                                                    const fs::path& rootDirectoryURL,
                                                                    const ItemIdentifier& identifier)
    {
        enterFolderOf(persistence, url, rootDirectoryURL);
        if (auto found = byIdentifier_.extract(identifier.string())) {
            return std::move(found.mapped());
        }
        if (folderRead_) {
            return nullptr;
        }
        return persistence.fetchLocalPersistableContainer(identifier);
    }

    /// What the items of the folder of `url` share, worked out once for the
    /// folder's entries in a row; none when it cannot be.
    const LocalItem::Folder* folderFacts(const fs::path& url, const fs::path& rootDirectoryURL)
    {
        const std::string_view folder = folderOf(url.native());
        if (!facts_ || factsFolder_ != folder) {
            factsFolder_ = folder;
            facts_.reset();
            storedFolderBatch_.reset();
            if (auto facts = LocalItem::folderOf(url, rootDirectoryURL)) {
                facts_ = std::move(*facts);
            }
        }
        return facts_ ? &*facts_ : nullptr;
    }

    /// Something may have been written: the folder's other entries are read alone.
    void letGoAfterWrite() { byIdentifier_.clear(); }

    /// Whether the record of the folder of `folderFacts` was found stored in
    /// the write batch `batch` (none: no batch holds the writer), for the
    /// ignore decider's look at it. Once found, it stays while the batch
    /// holds the writer and only new items are recorded: a new item's record
    /// adds a row of its own and deletes at most another row at its own
    /// place, below the folder, and dropping content hashes removes no
    /// record. Any other write forgets it (`forgetStoredFolder`), and so do
    /// another folder and the end of the batch.
    bool isFolderStoredIn(std::optional<std::uint64_t> batch) const { return batch && storedFolderBatch_ == batch; }
    void noteFolderStoredIn(std::optional<std::uint64_t> batch) { storedFolderBatch_ = batch; }
    void forgetStoredFolder() { storedFolderBatch_.reset(); }

    /// The batch ended: the next entry reads its folder again.
    void letGo()
    {
        folder_.clear();
        folderRead_ = false;
        byIdentifier_.clear();
        facts_.reset();
        storedFolderBatch_.reset();
    }

private:
    /// Moving to the folder of `url`: what was kept for the last folder goes,
    /// and the new folder's records are read together when enough of its
    /// entries follow one another.
    void enterFolderOf(PersistenceManager& persistence, const fs::path& url, const fs::path& rootDirectoryURL)
    {
        const std::string_view folder = folderOf(url.native());
        if (folder == folder_) {
            return;
        }
        letGo();
        folder_ = folder;
        if (runAt(url.native()) >= entriesReadTogether) {
            readFolder(persistence, url, rootDirectoryURL);
        }
    }

    /// How many entries of `path`'s folder follow one another from `path` on
    /// (counted up to `entriesReadTogether`).
    std::size_t runAt(std::string_view path)
    {
        auto at = std::find(slice_.begin() + static_cast<std::ptrdiff_t>(std::min(next_, slice_.size())), slice_.end(),
                            path);
        if (at == slice_.end()) {
            at = std::find(slice_.begin(), slice_.end(), path);
        }
        if (at == slice_.end()) {
            return 0;
        }
        next_ = static_cast<std::size_t>(at - slice_.begin()) + 1;
        const std::string_view folder = folderOf(path);
        std::size_t run = 0;
        for (; at != slice_.end() && run < entriesReadTogether && folderOf(*at) == folder; ++at) {
            ++run;
        }
        return run;
    }

    void readFolder(PersistenceManager& persistence, const fs::path& url, const fs::path& rootDirectoryURL)
    {
        const auto parentPath = LocalItem::parentRelativePath(url, rootDirectoryURL);
        if (!parentPath) {
            return;
        }
        auto containers = persistence.fetchLocalPersistableContainersWithoutContentHashes(*parentPath);
        if (!containers) {
            return;
        }
        folderRead_ = true;
        for (auto& container : *containers) {
            auto key = container->item().identifier().string();
            byIdentifier_.emplace(std::move(key), std::move(container));
        }
    }

    const std::vector<std::string_view>& slice_;
    std::size_t next_ = 0;
    std::string folder_;
    /// Whether the records of `folder_` were read together.
    bool folderRead_ = false;
    std::unordered_map<std::string, Container> byIdentifier_;
    std::string factsFolder_;
    std::optional<LocalItem::Folder> facts_;
    std::optional<std::uint64_t> storedFolderBatch_;
};

} // namespace

/// One check: the folder walk in slices, then the database walk.
class CheckForLocalChangesTask::CheckOperation final : public SyncFolderWalkOperation {
public:
    CheckOperation(fs::path rootDirectoryURL, std::shared_ptr<PersistenceManager> persistenceManager,
                   std::shared_ptr<LocalItemIgnoreDecider> localItemIgnoreDecider, int maxConcurrentOperationCount,
                   int chunkCount, bool handsOnGoneItems)
        : SyncFolderWalkOperation(rootDirectoryURL, maxConcurrentOperationCount, chunkCount)
        , rootDirectoryURL_(std::move(rootDirectoryURL))
        , persistenceManager_(std::move(persistenceManager))
        , localItemIgnoreDecider_(std::move(localItemIgnoreDecider))
        , localContainerUpdater_(rootDirectoryURL_, std::make_shared<KvLocalContainerUpdaterPersister>(persistenceManager_))
        , handsOnGoneItems_(handsOnGoneItems)
    {
    }

    /// The items found deleted (see `performAfterLostEvents`), once the operation has ended.
    std::vector<LocalItem> takeGoneItems()
    {
        std::lock_guard lock(goneMutex_);
        // Deepest first, like the database walk; rows retired by the folder
        // walk are met before it.
        std::ranges::stable_sort(gone_, std::ranges::greater{}, &LocalItem::treeLevel);
        return std::exchange(gone_, {});
    }

    void main() override
    {
        if (isCancelled()) {
            return;
        }
        (void)persistenceManager_->deleteDirtyItems();
        (void)persistenceManager_->deleteOrphanHashes();
        // Counted before the folder walk: items it stores do not count.
        const auto count = persistenceManager_->fetchLocalItemCount();
        hadRecords_ = !count || *count > 0;
        if (count && *count > 0) {
            std::lock_guard lock(seenMutex_);
            seenAt_.reserve(static_cast<std::size_t>(*count));
        }
        walkSyncFolder(*SyncLog::checkLocalChangesTask());
        if (count && *count >= 1 && !isCancelled()) {
            browseLocalDatabase();
        }
        {
            std::lock_guard lock(seenMutex_);
            seenAt_ = {};
        }
        // A loop run may end before the walks, so they give the heap's pages
        // back too, with what was freed before the engine started.
        returnFreeMemoryAfterBulkWork(platform::FreedMemoryMeasure::heapFreeGrowth);
    }

private:
    void browseSlice(const std::vector<std::string>& slice) override
    {
        // What the slice finds where its records say is kept for the
        // database walk once the slice has ended: the slices running side by
        // side do not wait for each other at every item.
        SeenPlaces seenHere;
        checkSlice(slice, seenHere);
        std::lock_guard lock(seenMutex_);
        for (auto& [identifier, place] : seenHere) {
            seenAt_.insert_or_assign(std::move(identifier), std::move(place));
        }
    }

    /// Where the folder walk found stored items (identifier and place), in
    /// the order it found them.
    struct Place {
        std::string parentDirectoryPath;
        std::string name;
    };
    using SeenPlaces = std::vector<std::pair<std::string, Place>>;

    void checkSlice(const std::vector<std::string>& slice, SeenPlaces& seenHere)
    {
        // The items that are what their records say are recognised first,
        // outside any write transaction: that look only reads, so the slices
        // run it side by side instead of one after the other behind the
        // writer. Only the others are checked again inside write batches.
        std::vector<std::string_view> toCheck;
        if (!hadRecords_) {
            // Nothing was stored: every item is new.
            toCheck.assign(slice.begin(), slice.end());
        } else {
            const std::vector<std::string_view> listed(slice.begin(), slice.end());
            StoredChildren children(listed);
            for (const std::string_view path : listed) {
                if (isCancelled()) {
                    return;
                }
                if (!isSeenUnchanged(fs::path(path), children, seenHere)) {
                    toCheck.push_back(path);
                }
            }
        }
        if (toCheck.empty()) {
            return;
        }
        StoredChildren children(toCheck);
        ClearedFolders cleared;
        checkInBatches(
            *persistenceManager_, toCheck,
            [this, &children, &cleared, &seenHere](const fs::path url) {
                if (isCancelled()) {
                    return;
                }
                if (auto checked = checkLocalFile(url, children, cleared, seenHere); !checked) {
                    SyncLog::checkLocalChangesTask()->info(
                        "Caught error while looking for new localItems for URL: {}: {}", url.string(),
                        checked.error().description());
                }
            },
            [&children, &cleared](bool itemsAlone) {
                children.letGo();
                cleared.batchEnded(itemsAlone);
            });
    }

    common::Result<void, SyncResolverError> checkLocalFile(const fs::path& url, StoredChildren& children,
                                                           ClearedFolders& cleared, SeenPlaces& seenHere)
    {
        // One look at the object serves every question below: its kind, its
        // identifier, whether the stored item is still the one there, and
        // the refreshed item.
        const auto status = DiskStatus::read(url);
        if (!status) {
            return {};
        }
        switch (supportedItemKind(*status, rootFileSystem())) {
        case SupportedItemKind::missing:
            return {};
        case SupportedItemKind::unsupported:
        case SupportedItemKind::otherFileSystem:
            SyncLog::checkLocalChangesTask()->debug("Found unsupported item at {}", url.string());
            return {};
        case SupportedItemKind::regularFile:
        case SupportedItemKind::directory:
            break;
        }
        auto identifier = LocalItem::localIdentifier(url, *status);
        if (!identifier) {
            return std::unexpected(std::move(identifier).error());
        }
        auto found = children.find(*persistenceManager_, url, rootDirectoryURL_, *identifier);
        if (!found) {
            return std::unexpected(std::move(found).error());
        }
        if (found->withoutContentHash) {
            if (isUnchanged(*found->container, url, *status, children)) {
                seen(seenHere, found->container->item());
                return {};
            }
            // To be written, or not what it seemed: the whole record, read now.
            auto whole = persistenceManager_->fetchLocalPersistableContainer(*identifier);
            if (!whole) {
                return std::unexpected(std::move(whole).error());
            }
            found->container = std::move(*whole);
        }
        const auto* stored = &found->container;
        // No record under the item's identifier, nor is one written below
        // before the ignore decider asks.
        const bool unstored = !*stored;
        if (*stored) {
            const LocalItem& known = (*stored)->item();
            if (known.isRoot() || !known.isAnotherItemAt(*status)) {
                bool wrote = false;
                auto updated = localContainerUpdater_.update(
                    **stored, url, LocalContainerUpdater::PersistCondition::metaHashMissingOrParentPathChanged,
                    *status, &wrote);
                if (wrote) {
                    children.letGoAfterWrite();
                    children.forgetStoredFolder();
                    cleared.forget();
                }
                if (updated) {
                    seen(seenHere, (*stored)->item());
                }
                return updated;
            }
            // The file system handed the number of a deleted item on: the
            // deleted one is gone like any other, the item here is new.
            SyncLog::checkLocalChangesTask()->info("{} holds the inode number {} of the deleted {}: it is a new item",
                                                   url.string(), known.identifier().string(),
                                                   known.url(rootDirectoryURL_).string());
            cleared.forget();
            children.forgetStoredFolder();
            if (auto released = releaseNumber(known); !released) {
                return released;
            }
        }
        // What follows may write.
        children.letGoAfterWrite();
        if (isIgnoredNewItem(url, unstored, children)) {
            SyncLog::checkLocalChangesTask()->info("Found ignored item at {}", url.string());
            return {};
        }
        auto container = newContainer(url, *status, children);
        if (!container) {
            return std::unexpected(std::move(container).error());
        }
        if (auto persisted = persistenceManager_->persist(container->get(), nullptr, false); !persisted) {
            return std::unexpected(std::move(persisted).error());
        }
        return dropNewItemContentHashes((*container)->item(), cleared);
    }

    /// Drops the content hashes of `item`, just recorded as new, and its
    /// ancestors' directory content hashes unless the batch deleted them
    /// already. Its row links it to its folder: the folder's hashes and
    /// those above are then gone, and for a folder its own too.
    common::Result<void, SyncResolverError> dropNewItemContentHashes(const LocalItem& item, ClearedFolders& cleared)
    {
        const bool withAncestors = !cleared.contains(item.parentIdentifier());
        if (auto dropped = dropContentHashes(*persistenceManager_, item, withAncestors); !dropped) {
            return dropped;
        }
        cleared.add(item.parentIdentifier());
        if (item.type() != ItemType::file) {
            cleared.add(item.identifier());
        }
        return {};
    }

    /// Whether the new item at `url` is ignored; `unstored` when no record
    /// is stored under its identifier: its folder's identifier, known for
    /// the folder's entries, spares the decider a look at each.
    bool isIgnoredNewItem(const fs::path& url, bool unstored, StoredChildren& children)
    {
        const LocalItem::Folder* folder = unstored ? children.folderFacts(url, rootDirectoryURL_) : nullptr;
        if (folder == nullptr) {
            return localItemIgnoreDecider_->shouldIgnoreItem(url, true, true);
        }
        const auto mark = currentBatchMark(*persistenceManager_);
        const std::optional<std::uint64_t> batch = mark ? std::optional(mark->batch) : std::nullopt;
        bool folderIsStored = children.isFolderStoredIn(batch);
        const bool ignored = localItemIgnoreDecider_->shouldIgnoreUnstoredItem(url, folder->identifier, folderIsStored);
        if (folderIsStored) {
            children.noteFolderStoredIn(batch);
        }
        return ignored;
    }

    /// The record of a new item at `url`, built from the look taken at it
    /// and what its folder's items share (worked out once for the folder),
    /// as `LocalPersistableContainerFactory` builds it without a content hash.
    common::Result<std::shared_ptr<LocalPersistableContainer>, SyncResolverError>
    newContainer(const fs::path& url, const DiskStatus& status, StoredChildren& children)
    {
        const LocalItem::Folder* folder = children.folderFacts(url, rootDirectoryURL_);
        auto item = folder != nullptr ? LocalItem::make(url, rootDirectoryURL_, std::nullopt, status, *folder)
                                      : LocalItem::make(url, rootDirectoryURL_, std::nullopt, status);
        if (!item) {
            return std::unexpected(std::move(item).error());
        }
        if (item->type() != ItemType::file) {
            return std::make_shared<LocalDirectoryContainer>(std::move(*item), nullptr, nullptr);
        }
        return std::make_shared<LocalFileContainer>(std::move(*item), nullptr, nullptr);
    }

    /// Whether the object at `url` is the stored item its record says it is,
    /// and would not be written: then it is `seen` and needs no further
    /// check. Any doubt (no record found, an object that cannot be looked
    /// at, a failed read) answers false and leaves the item to the check
    /// that may write.
    bool isSeenUnchanged(const fs::path& url, StoredChildren& children, SeenPlaces& seenHere)
    {
        const auto status = DiskStatus::read(url);
        if (!status) {
            return false;
        }
        switch (supportedItemKind(*status, rootFileSystem())) {
        case SupportedItemKind::regularFile:
        case SupportedItemKind::directory:
            break;
        case SupportedItemKind::missing:
        case SupportedItemKind::unsupported:
        case SupportedItemKind::otherFileSystem:
            return false;
        }
        const auto identifier = LocalItem::localIdentifier(url, *status);
        if (!identifier) {
            return false;
        }
        const auto container = children.findWithoutWriting(*persistenceManager_, url, rootDirectoryURL_, *identifier);
        if (!container || !*container || !isUnchanged(**container, url, *status, children)) {
            return false;
        }
        seen(seenHere, (*container)->item());
        return true;
    }

    /// Whether the record `container` (read without its content hash), read
    /// again from `status`, the object at `url`, is what it was: the update
    /// would not write it. It is the record's copy, changed in the asking.
    bool isUnchanged(LocalPersistableContainer& container, const fs::path& url, const DiskStatus& status,
                     StoredChildren& children)
    {
        const LocalItem before = container.item();
        if (!before.isRoot() && before.isAnotherItemAt(status)) {
            return false;
        }
        const LocalItem::Folder* folder = children.folderFacts(url, rootDirectoryURL_);
        if (folder == nullptr) {
            return false;
        }
        return container.updateLocalItem(url, rootDirectoryURL_, status, *folder) &&
               !LocalContainerUpdater::shouldPersist(
                   LocalContainerUpdater::PersistCondition::metaHashMissingOrParentPathChanged, container, before);
    }

    /// The folder walk found the stored `item` on disk at the place its
    /// record names (or now names, after the walk updated it).
    static void seen(SeenPlaces& seenHere, const LocalItem& item)
    {
        seenHere.emplace_back(item.identifier().string(), Place{item.parentDirectoryPath(), item.name()});
    }

    /// Whether the folder walk found `place`'s item at that place: the
    /// database walk would look at the same object again to learn what the
    /// folder walk learnt already.
    bool wasSeenAt(const PersistenceManager::LocalItemPlace& place)
    {
        std::lock_guard lock(seenMutex_);
        const auto found = seenAt_.find(place.identifier.string());
        return found != seenAt_.end() && found->second.parentDirectoryPath == place.parentDirectoryPath &&
               found->second.name == place.name;
    }

    void browseLocalDatabase()
    {
        const auto log = SyncLog::checkLocalChangesTask();
        log->debug("Starting to browse through the local database to find deleted items...");
        // Only where each item lies is held for the walk, and only for the
        // items the folder walk did not find where their records say: the
        // rows are read one at a time and the rest let go as they are read
        // (the walk below passes them over). The record of an item that
        // looks gone is read when it is met.
        const auto places = persistenceManager_->fetchLocalItemPlacesFromBottomToTopLevelKeptBy(
            [this](const PersistenceManager::LocalItemPlace& place) {
                return !place.isMarkedForDeletion && !wasSeenAt(place);
            });
        if (!places) {
            log->warning("Caught error while fetching all items: {}", places.error().description());
        } else {
            checkInBatches(*persistenceManager_, *places, [&](const PersistenceManager::LocalItemPlace& place) {
                if (isCancelled()) {
                    return;
                }
                if (place.isMarkedForDeletion) {
                    return;
                }
                if (wasSeenAt(place)) {
                    return;
                }
                const auto url = LocalItem::url(rootDirectoryURL_, place.parentDirectoryPath, place.name, place.treeLevel);
                const auto onDisk = LocalItem::localIdentifier(url);
                if (onDisk && *onDisk == place.identifier) {
                    return;
                }
                const auto stored = persistenceManager_->fetchLocalItem(place.identifier);
                if (!stored) {
                    log->warning("Caught error while trying to delete item for identifier: {}: {}",
                                 place.identifier.string(), stored.error().description());
                    return;
                }
                // Gone from the database meanwhile, or moved or marked since
                // the walk began: the next check looks at it again.
                if (!*stored || (*stored)->isMarkedForDeletion() ||
                    (*stored)->parentDirectoryPath() != place.parentDirectoryPath || (*stored)->name() != place.name) {
                    return;
                }
                const LocalItem& item = **stored;
                // Below a folder that cannot be read nothing can be looked
                // at: the item is not gone.
                if (!onDisk && onDisk.error().kind() == SyncResolverError::Kind::localItemIsReadOnly) {
                    log->info("{} cannot be looked at ({}): it is kept", url.string(), onDisk.error().description());
                    return;
                }
                // A file system mounted over the item hides it: it is not gone.
                if (liesOnAnotherFileSystem(url, rootDirectoryURL_)) {
                    return;
                }
                if (handsOnGoneItems_ && holdsNothing(url)) {
                    handOn(item);
                    return;
                }
                if (auto deleted = forget(item); !deleted) {
                    log->warning("Caught error while trying to delete item for identifier: {}: {}",
                                 item.identifier().string(), deleted.error().description());
                }
            });
        }
        log->debug("Finished to browse through the local database to find deleted items...");
    }

    /// An item gone from disk is forgotten, not deleted on the server: it
    /// downloads again.
    common::Result<void, SyncResolverError> forget(const LocalItem& item)
    {
        if (auto dropped = dropContentHashes(*persistenceManager_, item); !dropped) {
            return dropped;
        }
        return persistenceManager_->deleteLocalItem(item.identifier(), true);
    }

    /// Lets a deleted item's row go of the inode number a new item holds. An
    /// item whose removal is already queued keeps its row under another
    /// identifier until that removal ends; any other is forgotten.
    common::Result<void, SyncResolverError> releaseNumber(const LocalItem& deleted)
    {
        if (!deleted.isMarkedForDeletion() && !handsOnGoneItems_) {
            return forget(deleted);
        }
        auto retired = persistenceManager_->retireLocalItem(deleted);
        if (!retired) {
            return std::unexpected(std::move(retired).error());
        }
        if (!deleted.isMarkedForDeletion()) {
            handOn(std::move(*retired));
        }
        return {};
    }

    static bool holdsNothing(const fs::path& url)
    {
        std::error_code error;
        return fs::symlink_status(url, error).type() == fs::file_type::not_found;
    }

    void handOn(LocalItem item)
    {
        std::lock_guard lock(goneMutex_);
        gone_.push_back(std::move(item));
    }

    const fs::path rootDirectoryURL_;
    const std::shared_ptr<PersistenceManager> persistenceManager_;
    const std::shared_ptr<LocalItemIgnoreDecider> localItemIgnoreDecider_;
    LocalContainerUpdater localContainerUpdater_;
    const bool handsOnGoneItems_;
    /// Whether the database held local items (or could not tell) when the
    /// check began.
    bool hadRecords_ = true;
    std::mutex goneMutex_;
    std::vector<LocalItem> gone_;
    /// Where the folder walk found each stored item (its parent path and
    /// name), for the database walk that follows; let go when that walk ends.
    std::mutex seenMutex_;
    std::unordered_map<std::string, Place> seenAt_;
};

std::shared_ptr<CheckForLocalChangesTask> CheckForLocalChangesTask::make(
    URL rootDirectoryURL, std::shared_ptr<PersistenceManager> persistenceManager,
    std::weak_ptr<SyncTaskStatus> syncStatusTaskDelegate, std::shared_ptr<LocalItemIgnoreDecider> localItemIgnoreDecider,
    const ParallelizationOption& parallelizationOption)
{
    return std::make_shared<CheckForLocalChangesTask>(PrivateTag{}, std::move(rootDirectoryURL),
                                                      std::move(persistenceManager), std::move(syncStatusTaskDelegate),
                                                      std::move(localItemIgnoreDecider), parallelizationOption);
}

CheckForLocalChangesTask::CheckForLocalChangesTask(PrivateTag, URL rootDirectoryURL,
                                                   std::shared_ptr<PersistenceManager> persistenceManager,
                                                   std::weak_ptr<SyncTaskStatus> syncStatusTaskDelegate,
                                                   std::shared_ptr<LocalItemIgnoreDecider> localItemIgnoreDecider,
                                                   const ParallelizationOption& parallelizationOption)
    : rootDirectoryURL_(std::move(rootDirectoryURL))
    , persistenceManager_(std::move(persistenceManager))
    , syncStatusTaskDelegate_(std::move(syncStatusTaskDelegate))
    , localItemIgnoreDecider_(std::move(localItemIgnoreDecider))
    , maxConcurrentOperationCount_(parallelizationOption.maxConcurrentOperationCount())
    , chunkCount_(parallelizationOption.chunkCount())
    , queue_(platform::DispatchQueue::create("CheckForLocalChangesTask"))
    , operationQueue_(platform::OperationQueue::create())
{
    operationQueue_->setQualityOfService(platform::QualityOfService::userInitiated);
    operationQueue_->setMaxConcurrentOperationCount(1);
}

void CheckForLocalChangesTask::perform(Completion completion)
{
    queue_->async([self = shared_from_this(), completion = std::move(completion)] {
        self->checkAndUpdate(false);
        if (completion) {
            platform::DispatchQueue::main()->async(completion);
        }
    });
}

void CheckForLocalChangesTask::performAfterLostEvents(GoneItemsCompletion completion)
{
    queue_->async([self = shared_from_this(), completion = std::move(completion)] {
        auto gone = self->checkAndUpdate(true);
        if (completion) {
            platform::DispatchQueue::main()->async(
                [completion, gone = std::move(gone)]() mutable { completion(std::move(gone)); });
        }
    });
}

void CheckForLocalChangesTask::cancel()
{
    operationQueue_->cancelAllOperations();
}

std::vector<LocalItem> CheckForLocalChangesTask::checkAndUpdate(bool handsOnGoneItems)
{
    const auto log = SyncLog::checkLocalChangesTask();
    updatePreparingSyncStatus(true);
    log->debug("Preparing task...");
    const auto operation =
        std::make_shared<CheckOperation>(rootDirectoryURL_, persistenceManager_, localItemIgnoreDecider_,
                                         maxConcurrentOperationCount_, chunkCount_, handsOnGoneItems);
    operationQueue_->addOperations({operation}, true);
    updatePreparingSyncStatus(false);
    log->debug("Task finished...");
    return operation->takeGoneItems();
}

void CheckForLocalChangesTask::updatePreparingSyncStatus(bool inProgress) const
{
    platform::DispatchQueue::main()->async([weakStatus = syncStatusTaskDelegate_, inProgress] {
        if (const auto status = weakStatus.lock()) {
            status->setPreparingSyncStatus(inProgress ? PreparingSyncStatus::inProgress : PreparingSyncStatus::stopped);
        }
    });
}

} // namespace korvana::sync
