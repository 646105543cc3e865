#pragma once

#include <KorvanaSync/core/SyncError.h>
#include <KorvanaSync/core/SyncResolverError.h>
#include <KorvanaSync/hashes/DirectoryContentHash.h>
#include <KorvanaSync/hashes/DirectoryMetaHash.h>
#include <KorvanaSync/hashes/FileContentHash.h>
#include <KorvanaSync/hashes/FileContentHashTree.h>
#include <KorvanaSync/hashes/FileMetaHash.h>
#include <KorvanaSync/hashes/LocalItemMetaHashCalculator.h>
#include <KorvanaSync/hashes/RemoteItemMetaHashCalculator.h>
#include <KorvanaSync/local/LocalItem.h>
#include <KorvanaSync/persistence/CachedLocalHashesAndIdentifiersContainer.h>
#include <KorvanaSync/persistence/DirectoryOnSide.h>
#include <KorvanaSync/persistence/LocalDirectoryContainer.h>
#include <KorvanaSync/persistence/LocalFileContainer.h>
#include <KorvanaSync/persistence/NonReadableItem.h>
#include <KorvanaSync/persistence/PersistenceBatch.h>
#include <KorvanaSync/persistence/PersistenceManagerDelegate.h>
#include <KorvanaSync/persistence/RemoteDirectoryContainer.h>
#include <KorvanaSync/persistence/RemoteFileContainer.h>
#include <KorvanaSync/persistence/RemoteItem.h>
#include <KorvanaSync/persistence/UnansweredDirectoryCreation.h>
#include <KorvanaSync/remote/APIItemWithHash.h>
#include <KorvanaSync/status/ItemSyncStatusObserverable.h>
#include <KorvanaSync/transfers/TrackedUploadPersistenceManager.h>

#include <KorvanaCommon/Result.h>
#include <KorvanaPlatform/sqlite/DatabaseConfiguration.h>
#include <KorvanaPlatform/sqlite/DatabaseError.h>
#include <KorvanaPlatform/sqlite/DatabasePool.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace korvana::sync {

/// Chains of `PersistenceManager::fetchItemWithParents` read so far, for
/// reads that all see one snapshot (one `platform::DatabaseReadSession`):
/// siblings share everything above them, which is then read once. Valid only
/// while that snapshot is: a failed read ends a session's snapshot, and the
/// chains must be forgotten then. One thread at a time.
class StoredItemChains {
public:
    StoredItemChains();
    ~StoredItemChains();
    StoredItemChains(const StoredItemChains&) = delete;
    StoredItemChains& operator=(const StoredItemChains&) = delete;

    void forget();

private:
    friend class PersistenceManager;
    struct Known;
    std::unique_ptr<Known> known_;
};

/// The engine's single handle of an account's sync database.
///
/// Every operation runs synchronously on the caller's thread: a read is one
/// read on the pool (a consistent snapshot), a write transaction one write on
/// the single writer, committed when it returns and rolled back when it fails.
/// An operation made of several accesses is not atomic as a whole. Failures
/// are `SyncResolverError::databaseError` carrying SQLite's description, or the
/// engine errors named at each operation. Saving a row is an UPDATE by its key,
/// followed by an INSERT when no row had the key, inside the caller's
/// transaction; a stale local or remote row holding the same (parent, name) or
/// remote link is deleted first, with its triggers, as SQLite's REPLACE would.
///
/// Pools are registered by file path for the life of the process: a second
/// manager on the same path shares the first one's pool and migrates nothing.
/// The delegate is told about changed local items after the commit, on the
/// caller's thread. Safe to use from several threads.
class PersistenceManager final : public TrackedUploadPersistenceManager {
    struct PrivateTag {};

public:
    /// The engine's pool settings: two readers, user-initiated work.
    static platform::DatabaseConfiguration defaultConfiguration();

    /// The path of an account's database file inside `databaseDirectory`: the
    /// lower-case hexadecimal SHA-1 of the identifier's UTF-8 bytes with the
    /// extension ".sqlite". Creates the directory (owner-only, 0700) when it is
    /// missing; fails with `databaseError` when it cannot.
    static common::Result<std::filesystem::path, SyncResolverError> databasePath(
        const std::filesystem::path& databaseDirectory, std::string_view accountIdentifier);

    /// Opens (or shares) the pool of the file, migrates it to the newest
    /// schema and switches recursive triggers on. A file SQLite reports as
    /// corrupt is deleted together with every file below its directory whose
    /// name contains its name, and a fresh database takes its place; any other
    /// failure (a file that is not a database, read-only, locked, a full disk)
    /// fails with `databaseError` and leaves the file as it was.
    static common::Result<std::shared_ptr<PersistenceManager>, SyncResolverError> make(
        const std::filesystem::path& path, const platform::DatabaseConfiguration& configuration = defaultConfiguration(),
        std::weak_ptr<PersistenceManagerDelegate> delegate = {});

    /// Closes and forgets the registered pool of a path (account removal,
    /// tests). Managers still holding it fail every access afterwards.
    static void closeDatabase(const std::filesystem::path& path);

    PersistenceManager(PrivateTag, std::shared_ptr<platform::DatabasePool> pool,
                       std::weak_ptr<PersistenceManagerDelegate> delegate);

    const std::shared_ptr<platform::DatabasePool>& databasePool() const noexcept { return databasePool_; }
    std::shared_ptr<PersistenceManagerDelegate> delegate() const;
    void setDelegate(std::weak_ptr<PersistenceManagerDelegate> delegate);

    template <class T>
    using Result = common::Result<T, SyncResolverError>;
    using URL = std::filesystem::path;

    // ------------------------------------------------------ local items

    Result<std::optional<LocalItem>> fetchLocalItem(const ItemIdentifier& identifier);
    /// parent_path IS NULL when no path is given.
    Result<std::optional<LocalItem>> fetchLocalItem(const std::string& name,
                                                    const std::optional<std::string>& parentDirectoryPath);
    Result<std::int64_t> fetchLocalItemCount();
    Result<std::vector<LocalItem>> fetchLocalItems(const ItemIdentifier& forParentIdentifier);
    /// The stored items of these identifiers (unknown ones left out), read together.
    Result<std::vector<LocalItem>> fetchLocalItems(const std::vector<ItemIdentifier>& forLocalIdentifiers);
    /// Items with a parent, deepest first.
    Result<std::vector<LocalItem>> fetchAllLocalItemsFromBottomToTopLevel();
    /// Where a stored item lies, without the rest of its record: a walk over
    /// every row holds these, and reads the whole item only where it needs it.
    struct LocalItemPlace {
        ItemIdentifier identifier;
        std::string parentDirectoryPath;
        std::string name;
        std::int64_t treeLevel = 0;
        bool isMarkedForDeletion = false;
    };
    /// The places of the items with a parent, deepest first (the order of
    /// `fetchAllLocalItemsFromBottomToTopLevel`). The rows are read one at a
    /// time: only the places `keep` (when given) answers true for are held.
    /// `keep` runs inside the read and must not use the database.
    Result<std::vector<LocalItemPlace>> fetchAllLocalItemPlacesFromBottomToTopLevel(
        const std::function<bool(const LocalItemPlace&)>& keep = {});
    /// The same places for a `keep` that answers from the place alone: it
    /// is asked in the table's order, and only the places it keeps are
    /// ordered by level (sorting every row costs more than reading it).
    Result<std::vector<LocalItemPlace>> fetchLocalItemPlacesFromBottomToTopLevelKeptBy(
        const std::function<bool(const LocalItemPlace&)>& keep);
    /// Marked for deletion and still linked to a remote item.
    Result<std::vector<LocalItem>> fetchLocalItemReadyForRemoteDeletion();
    /// Items of the parent whose name is "._" LIKE-matched: every name of two
    /// or more characters that begins with a dot.
    Result<std::vector<LocalItem>> fetchLocalItemResourceForks(const ItemIdentifier& forParentIdentifier);
    /// Every descendant, deepest first, without the item.
    Result<std::vector<ItemIdentifier>> fetchAllChildrenLocalIdentifiers(const ItemIdentifier& forParentLocalIdentifier);
    /// Parent, grandparent, ... up to the first without a row.
    Result<std::vector<ItemIdentifier>> fetchAllParentLocalIdentifiers(const ItemIdentifier& forLocalIdentifier);
    /// Location unknown fails with `unexpectedSituation` ("Tried to fetch item
    /// with an unknown location for identifier <id>").
    Result<std::shared_ptr<Item>> fetchItem(const ItemIdentifier& forIdentifier, HashLocation location);
    Result<std::vector<std::shared_ptr<Item>>> fetchItems(const ItemIdentifier& forParentIdentifier,
                                                          HashLocation location);
    /// The item, then its stored parent, grandparent, ... up to the first
    /// parent without a row, or to a parent already met (a damaged tree that
    /// loops back), read in one access; empty when the item is not stored.
    /// Location unknown fails as `fetchItem` does.
    Result<std::vector<std::shared_ptr<Item>>> fetchItemWithParents(const ItemIdentifier& forIdentifier,
                                                                    HashLocation location);
    /// `fetchItemWithParents`, taking the chain above a parent from `chains`
    /// when it was read already, and keeping what it reads there.
    Result<std::vector<std::shared_ptr<Item>>> fetchItemWithParents(const ItemIdentifier& forIdentifier,
                                                                    HashLocation location, StoredItemChains& chains);
    /// None for a missing item or one of the other type.
    Result<std::shared_ptr<LocalFileContainer>> fetchLocalFileContainer(const ItemIdentifier& forItemIdentifier);
    Result<std::shared_ptr<LocalDirectoryContainer>> fetchLocalDirectoryContainer(
        const ItemIdentifier& forItemIdentifier);
    /// Type unknown fails with `unfulfilledRequirement` ("Unknown type for localItem <path>").
    Result<std::shared_ptr<LocalPersistableContainer>> fetchLocalPersistableContainer(
        const ItemIdentifier& forItemIdentifier);
    Result<std::shared_ptr<LocalPersistableContainer>> fetchLocalPersistableContainer(
        const std::string& name, const std::optional<std::string>& parentDirectoryPath);
    /// The containers of the items recorded with that parent path (exact
    /// text), each as `fetchLocalPersistableContainer` reads it, in one
    /// statement; an item of unknown type is left out.
    Result<std::vector<std::shared_ptr<LocalPersistableContainer>>> fetchLocalPersistableContainers(
        const std::string& parentDirectoryPath);
    /// The same without the items' content hashes, for a walk that only
    /// tells whether a record read again from disk must be written: such a
    /// container is never to be written itself (it would lose its content
    /// hash); read the whole one for that.
    Result<std::vector<std::shared_ptr<LocalPersistableContainer>>> fetchLocalPersistableContainersWithoutContentHashes(
        const std::string& parentDirectoryPath);
    Result<std::vector<CachedLocalHashesAndIdentifiersContainer>> fetchCachedLocalHashesAndIdentifiersContainers(
        const ItemIdentifier& forParentLocalIdentifier);
    /// A stored child of a local folder and what `fetchLocalFileContainer`
    /// answers for its identifier: none for a child that is no file.
    struct LocalChildFileContainer {
        ItemIdentifier identifier;
        std::shared_ptr<LocalFileContainer> container;
    };
    /// The stored children of the local folder that bear one of `names`,
    /// read together (a statement per few hundred names).
    Result<std::vector<LocalChildFileContainer>> fetchLocalFileContainersOfChildren(
        const ItemIdentifier& forParentLocalIdentifier, const std::vector<std::string>& names);

    /// Writes the remote container, then the local one, in one transaction.
    /// On a foreign-key failure: with a remote container, once more in the
    /// other order; without one, once more with the local item unlinked (in
    /// memory too, logged, no notification).
    Result<void> persist(LocalPersistableContainer* localContainer, RemotePersistableContainer* remoteContainer,
                         bool shouldNotifyListener);
    /// Records a local item just found new on disk, and notifies. The local
    /// changes listener and the sync loop can meet the same new item at once:
    /// when the row of the same object (same identifier, kind and birth time)
    /// was linked to a server item meanwhile, nothing is written and that row
    /// is returned, so the link is not lost and the item not created twice.
    Result<std::optional<LocalItem>> recordNewLocalItem(LocalPersistableContainer& container);
    Result<void> updateModificationTime(common::Date date, const ItemIdentifier& forLocalIdentifier);
    Result<void> markLocalItemForDeletion(LocalItem& item);
    /// Frees the identifier of a stored item that is gone from disk while a
    /// new item holds the same inode number: the row, marked for deletion,
    /// moves to an identifier no inode has (its children follow), and what
    /// was kept for the old identifier (local hashes, errors, statuses) goes.
    /// Returns the row as it is stored now.
    Result<LocalItem> retireLocalItem(const LocalItem& item);
    /// Deletes the row of `remoteIdentifier`'s local item once its removal
    /// reached the server, whatever identifier the row has by then; a row no
    /// longer marked for deletion is kept. Without `cascadeToRemoteItem` the
    /// remote item stays.
    Result<void> deleteLocalItemMarkedForDeletion(const ItemIdentifier& remoteIdentifier,
                                                  bool cascadeToRemoteItem = true);
    /// Deletes marked items without remote item (and their subtrees); with the
    /// flag, then drops the directory content hashes of their parents' chains.
    Result<void> deleteOrphanMarkedForDeletionLocalItems(bool deleteParentsContentHash);

    // ----------------------------------------------------- remote items

    Result<std::optional<RemoteItem>> fetchRemoteItem(const ItemIdentifier& identifier);
    Result<std::optional<RemoteItem>> fetchRemoteItem(const LocalItem& forLocalItem);
    Result<std::optional<RemoteItem>> fetchRemoteItemForLocalIdentifier(const ItemIdentifier& localIdentifier);
    Result<std::vector<RemoteItem>> fetchRemoteItems(const ItemIdentifier& forParentIdentifier);
    /// The stored items of these identifiers (unknown ones left out), each as
    /// `fetchRemoteItem` reads it, read together.
    Result<std::vector<RemoteItem>> fetchRemoteItems(const std::vector<ItemIdentifier>& forIdentifiers);
    Result<std::optional<ItemIdentifier>> fetchRemoteIdentifier(const ItemIdentifier& forLocalIdentifier);
    /// `fetchRemoteIdentifier` in the read session of `chains`: a local item
    /// whose chain was read there already answers its link from that row,
    /// which this read would find again; any other is read.
    Result<std::optional<ItemIdentifier>> fetchRemoteIdentifier(const ItemIdentifier& forLocalIdentifier,
                                                                const StoredItemChains& chains);
    Result<std::vector<ItemIdentifier>> fetchAllChildrenRemoteIdentifiers(const ItemIdentifier& forParentRemoteIdentifier);
    Result<std::vector<RemoteItem>> fetchOrphanRemoteItems(PendingTransfer forPendingTransfer);
    Result<std::vector<ItemIdentifier>> fetchOrphanRemoteIdentifiers(const ItemIdentifier& forParentIdentifier,
                                                                     PendingTransfer withPendingTransfer);
    Result<std::shared_ptr<RemoteFileContainer>> fetchRemoteFileContainer(const ItemIdentifier& forItemIdentifier);
    /// What `fetchRemoteFileContainer` answers for the identifier of an item
    /// just read as stored: the item's hashes are read, not the item again.
    Result<std::shared_ptr<RemoteFileContainer>> fetchRemoteFileContainerOf(std::optional<RemoteItem> storedItem);
    /// What `fetchRemoteFileContainer` answers, to record a download that
    /// ended (`RemoteFileContainer::updateAfterSuccessfulDownload`, then
    /// `persist`): without the stored meta hash, which that record neither
    /// reads nor writes, and with the stored content hash only when
    /// `withContentHash` (the record keeps it).
    Result<std::shared_ptr<RemoteFileContainer>> fetchRemoteFileContainerToRecordDownload(
        const ItemIdentifier& forItemIdentifier, bool withContentHash);
    Result<std::shared_ptr<RemoteDirectoryContainer>> fetchRemoteDirectoryContainer(
        const ItemIdentifier& forItemIdentifier);
    Result<std::shared_ptr<RemotePersistableContainer>> fetchRemotePersistableContainer(
        const ItemIdentifier& forItemIdentifier);
    Result<std::optional<LocalItem>> fetchLocalItem(const RemoteItem& forRemoteItem);
    Result<std::optional<LocalItem>> fetchLocalItemForRemoteIdentifier(const ItemIdentifier& remoteIdentifier);
    /// The stored local items linked to these remote identifiers, each as
    /// `fetchLocalItemForRemoteIdentifier` reads it (a remote identifier links
    /// one local item at most; unlinked ones are left out), read together.
    Result<std::vector<LocalItem>> fetchLocalItemsLinkedTo(const std::vector<ItemIdentifier>& remoteIdentifiers);
    Result<std::shared_ptr<LocalPersistableContainer>> fetchLocalPersistableContainerForRemoteIdentifier(
        const ItemIdentifier& remoteIdentifier);
    Result<std::shared_ptr<LocalFileContainer>> fetchLocalFileContainer(const RemoteItem& forRemoteItem);
    /// What `fetchLocalFileContainer(forRemoteItem:)` answers for a remote
    /// item whose linked local item was just read as stored: the local item's
    /// hashes are read, not the item again.
    Result<std::shared_ptr<LocalFileContainer>> fetchLocalFileContainerOfLinked(
        const std::optional<LocalItem>& linkedItem);
    Result<std::shared_ptr<LocalDirectoryContainer>> fetchLocalDirectoryContainer(const RemoteItem& forRemoteItem);
    Result<std::shared_ptr<LocalDirectoryContainer>> fetchLocalDirectoryContainerForRemoteIdentifier(
        const ItemIdentifier& remoteIdentifier);
    /// Writes the container and links the local item to it, then notifies.
    Result<void> persist(RemotePersistableContainer& remoteContainer, const ItemIdentifier& linkedToLocalIdentifier);
    /// The same for the row of `linkedToLocalItem`; fails with
    /// `notFoundInDB` and writes nothing when that row now belongs to an item
    /// made after it (`LocalItem::isSupersededBy`): a late answer for a
    /// deleted item never links the item that took its inode number.
    Result<void> persist(RemotePersistableContainer& remoteContainer, const LocalItem& linkedToLocalItem);
    /// The same, for a caller that read the row of `linkedToLocalItem` as
    /// `storedRow` (none: no row) in the batch this runs in, wrote nothing
    /// since and found it not superseded: inside that batch the row is
    /// neither read for the check nor read again for the link. Outside a
    /// batch, the row is read as by `persist(remoteContainer,
    /// linkedToLocalItem)`.
    Result<void> persist(RemotePersistableContainer& remoteContainer, const LocalItem& linkedToLocalItem,
                         const std::optional<LocalItem>& storedRow);
    /// The same as `persist(_:linkedToLocalIdentifier)`, with the pending
    /// transfer that the stored row of `pendingTransferOf` holds when the
    /// write runs (the container's own when no such row is stored): the answer
    /// to a request sent earlier never undoes the mark an upload or a download
    /// set or cleared while the request was on its way.
    Result<void> persistKeepingPendingTransfer(RemotePersistableContainer& remoteContainer,
                                               const ItemIdentifier& linkedToLocalIdentifier,
                                               const ItemIdentifier& pendingTransferOf);
    Result<void> updatePendingTransfer(PendingTransfer pendingTransfer, const ItemIdentifier& forRemoteIdentifier);
    /// The name first, then the name hash (the name trigger clears it).
    Result<void> updateNameAndNameHash(const RemoteItem& forRemoteItem);
    Result<void> deleteRemoteItem(const ItemIdentifier& remoteItemWithIdentifier, bool recursive,
                                  bool deleteParentsContentHash);
    /// Deletes the local row (its local subtree goes through the trigger) and,
    /// with `cascadeToRemoteItem`, its remote item with the remote subtree.
    Result<void> deleteLocalItem(const ItemIdentifier& localItemWithIdentifier, bool cascadeToRemoteItem);
    Result<void> deleteOrphanRemoteItems();

    // --------------------------------------------------------- API items

    Result<void> persist(const APIItemWithHash& apiItemWithHash);
    /// Stores the items in their order, each as `persist` would, in one
    /// write: an item the database refuses is left out and costs no other.
    /// Answers, for each item, the error that kept it out, or none; fails,
    /// keeping nothing, only when the write as a whole fails.
    Result<std::vector<std::optional<SyncResolverError>>> persistAll(std::span<const APIItemWithHash> items);
    Result<std::optional<APIItemWithHash>> fetchAPIItemWithHash(const std::string& remoteIdentifier);
    /// One leading "/" is ignored; canonically equivalent spellings match.
    Result<std::optional<APIItemWithHash>> fetchAPIItemWithHashForPath(const std::string& path);
    Result<std::vector<APIItemWithHash>> fetchAPIItemWithHashes(const std::string& forParentIdentifier);
    Result<void> deleteAPIItemWithHash(const ItemIdentifier& forRemoteIdentifier);
    Result<void> deleteAllAPIItemsWithHash();
    /// Whether the stored listing holds a file whose modification time is
    /// `markedAt` (to the second) and for which this device has no upload
    /// waiting: another device's upload, not yet finished.
    Result<bool> areThereListedFilesMarkedByOtherDevices(common::Date markedAt);

    // ------------------------------------------------------------ hashes

    /// Stores the hash and tells the listeners of the local item it belongs
    /// to (the item itself for a local hash, the local item linked to the
    /// remote item for a remote one), read in the same write.
    ///
    /// `linkedItem`, when given: that local item as the caller read it
    /// earlier in the batch (`performBatch`) this thread runs, with nothing
    /// written to it since. Inside that batch it is told as it is instead of
    /// being read again (the read would give the same); outside a batch, or
    /// when it is not the hash's item, the item is read. `toldOf`, when
    /// given, receives the item told of (none when there is none or the call
    /// fails): a store of another hash of the item next in the batch can take
    /// it as its `linkedItem`.
    Result<void> persist(const PersistableSingleLevelHash& persistableSingleLevelHash,
                         const ItemIdentifier& linkedToItemIdentifier, const LocalItem* linkedItem = nullptr,
                         std::optional<LocalItem>* toldOf = nullptr);
    /// One hash of `persistAll`.
    struct HashOfItem {
        const PersistableSingleLevelHash* hash = nullptr;
        const ItemIdentifier* linkedToItemIdentifier = nullptr;
        /// The item told of for the local hash just before serves as this
        /// one's `linkedItem` (the hashes of both sides of one item, in a row).
        bool linkedToPrevious = false;
    };
    /// `persist` of each hash in turn, its `linkedItem` the item told of
    /// for the hash before when `linkedToPrevious`: the same rows, journal
    /// records and items told of, in the same order, from a few statements.
    /// All or nothing: when it fails nothing of it is kept and nobody is
    /// told, and the caller stores them one by one to find which one fails.
    Result<void> persistAll(std::span<const HashOfItem> hashes);
    /// `persist`, except that a row holding this very text already is left
    /// as it is: nothing stored changes and the change journal records
    /// nothing (its directory and the meta-hash sweep do not read the item
    /// again). The item's listeners are told in either case.
    Result<void> persistUnlessStored(const PersistableSingleLevelHash& persistableSingleLevelHash,
                                     const ItemIdentifier& linkedToItemIdentifier,
                                     const LocalItem* linkedItem = nullptr);
    /// `persist`, except that a stored row holding `text` (as stored, letter
    /// for letter) is left as it is and nobody is told: the write and the
    /// tale a caller that read the row and compared it first would leave out.
    /// Returns whether the hash was written.
    Result<bool> persistUnlessHolding(const PersistableSingleLevelHash& persistableSingleLevelHash,
                                      std::string_view text, const ItemIdentifier& linkedToItemIdentifier,
                                      const LocalItem* linkedItem = nullptr);
    Result<void> persist(const PersistableMultiLevelHash& multiLevelHash);
    /// A local item and the remote item linked to it, each when stored.
    struct LinkedItems {
        std::optional<LocalItem> local;
        std::optional<RemoteItem> remote;
    };
    /// In one read: the local item (`fetchLocalItem`) and, when it is stored,
    /// the remote item it is linked to (`fetchRemoteItem(forLocalItem:)`).
    Result<LinkedItems> fetchLinkedItemsForLocalIdentifier(const ItemIdentifier& localIdentifier);
    /// In one read: the remote item (`fetchRemoteItem`) and, when it is
    /// stored, the local item linked to it (`fetchLocalItem(forRemoteItem:)`).
    Result<LinkedItems> fetchLinkedItemsForRemoteIdentifier(const ItemIdentifier& remoteIdentifier);
    /// Replaces the file's stored content hash tree at location local: in one
    /// write transaction deletes its partial and top-level nodes, then saves
    /// `tree.persistableNodes()`; after the commit tells the delegate about
    /// the local item. The item is the one the tree was computed for.
    Result<void> persist(const FileContentHashTree& fileContentHashTree);
    /// The same, the file's local item read in the write whether or not the
    /// delegate is told: `storedItem` gets it (none for a file without row);
    /// it is left alone when the write fails.
    Result<void> persist(const FileContentHashTree& fileContentHashTree, std::optional<LocalItem>& storedItem);
    /// `persist(tree)` right after the file's partial and top-level nodes at
    /// the tree's location were deleted, `deletedAt` being the calling
    /// thread's batch mark then (`currentBatchMark`): while the batch has
    /// changed no row since, nothing is left to delete and the write only
    /// saves the nodes. Without a mark, or once a row changed, as `persist`.
    Result<void> persist(const FileContentHashTree& fileContentHashTree, const std::optional<BatchMark>& deletedAt);
    /// `persist(tree, storedItem)` of each tree in turn, `storedItems[i]`
    /// getting the item of `trees[i]`, from a few statements of many rows:
    /// the same rows, rowids, trigger effects and items told of, in the same
    /// order. Only for trees of one location whose files have no node stored
    /// and appear once: otherwise it writes nothing and answers false, and the
    /// caller stores them one by one. All or nothing: when it fails nothing of
    /// it is kept and nobody is told.
    Result<bool> persistAll(std::span<const FileContentHashTree* const> trees,
                            std::vector<std::optional<LocalItem>>& storedItems);
    Result<std::shared_ptr<DirectoryContentHash>> fetchDirectoryContentHash(const ItemIdentifier& identifier,
                                                                            HashLocation location);
    Result<std::shared_ptr<DirectoryMetaHash>> fetchDirectoryMetaHash(const ItemIdentifier& identifier,
                                                                      HashLocation location);
    Result<std::shared_ptr<FileMetaHash>> fetchFileMetaHash(const ItemIdentifier& identifier, HashLocation location);
    Result<std::shared_ptr<FileContentHash>> fetchTopLevelFileContentHash(const ItemIdentifier& forIdentifier,
                                                                          HashLocation location);
    Result<std::shared_ptr<FileContentHash>> fetchFileContentHash(const ItemIdentifier& identifier,
                                                                  HashLocation location, std::int64_t level,
                                                                  std::int64_t blockNumber);
    /// The nodes of `level` with blocks parent × 256 to parent × 256 + 255.
    Result<std::vector<std::shared_ptr<FileContentHash>>> fetchChildFileContentHashes(
        const ItemIdentifier& identifier, HashLocation location, std::int64_t level,
        std::int64_t forParentHashBlockNumber);
    Result<std::int64_t> fetchCountForItemWithContentHash(const ItemIdentifier& forParentIdentifier);
    /// How many local children a directory has, and how many of those have a
    /// content hash (what `fetchCountForItemWithContentHash` counts), read
    /// together in one statement.
    struct ChildContentHashCount {
        std::int64_t children = 0;
        std::int64_t withContentHash = 0;
    };
    Result<ChildContentHashCount> fetchChildContentHashCount(const ItemIdentifier& forParentIdentifier);
    /// Whether every local child of a directory has a content hash: the two
    /// figures above are equal. The read stops at the first child without.
    Result<bool> fetchWhetherEveryChildHasContentHash(const ItemIdentifier& forParentIdentifier);
    Result<std::vector<LocalItem>> fetchFileLocalItemsWithoutContentHash(std::int64_t maxItemCount,
                                                                         bool excludingMarkedForDeletation);
    /// One calculator per local item linked to a remote item with a name hash
    /// and without a local meta hash; items the calculator refuses are left out.
    Result<std::vector<LocalItemMetaHashCalculator>> fetchLocalItemMetaHashCalculators();
    /// One calculator per remote item with a name hash and without a remote
    /// meta hash; items the calculator refuses are left out.
    Result<std::vector<RemoteItemMetaHashCalculator>> fetchRemoteItemMetaHashCalculators();

    // The hash change journal. The writing connection records, in temporary
    // tables that never reach the file, which items changed since the hash
    // updaters last looked; the sweeps and directory sums below read those
    // instead of every item. After a write of another connection, and on the
    // first call, they read everything.

    /// What `fetchLocalItemMetaHashCalculators` gives, for the local items
    /// inserted or changed (or whose remote item or meta hash changed) since
    /// the previous call; every such item on the first call and after
    /// `requireFullMetaHashSweep`. The record is emptied in the same write,
    /// so every change is handed out exactly once.
    Result<std::vector<LocalItemMetaHashCalculator>> takeLocalItemMetaHashCalculators();
    /// The same for remote items and `fetchRemoteItemMetaHashCalculators`.
    Result<std::vector<RemoteItemMetaHashCalculator>> takeRemoteItemMetaHashCalculators();
    using DirectoryOnSide = sync::DirectoryOnSide;
    /// Both takes in one write: what the local take and then the remote take
    /// would hand out (storing a local meta hash never makes a remote item
    /// eligible, so the remote items may be taken before the local sweep
    /// stores anything). When neither side hands anything out (the sweep
    /// then stores nothing), also the directories with changed children, read
    /// at the end of the same write (`fetchDirectoriesWithChangedChildren`).
    struct MetaHashCalculators {
        std::vector<LocalItemMetaHashCalculator> local;
        std::vector<RemoteItemMetaHashCalculator> remote;
        std::optional<std::vector<DirectoryOnSide>> changedDirectoriesAtEnd;
    };
    Result<MetaHashCalculators> takeMetaHashCalculators();
    /// The next take of `location` reads every item (a sweep that could not
    /// store what it took).
    Result<void> requireFullMetaHashSweep(HashLocation location);

    /// The sum of a directory's children's content and meta digests as its
    /// content hash adds them: each file or directory child on the
    /// directory's side contributes its stored top-level content or directory
    /// content hash and its stored meta hash, a placeholder (forty "f"
    /// locally, forty "e" remotely) for each that is not stored; children of
    /// unknown type contribute nothing. Non-readable items are not included.
    struct ChildHashSum {
        HashBytes sum;
        /// The children that contributed.
        std::int64_t children = 0;
        /// Children with a stored hash that is not 40 hexadecimal digits; the
        /// sum leaves them out.
        std::int64_t malformed = 0;
    };
    /// The sum is kept between calls: a call updates it from the children
    /// that changed since the previous one (subtracting what a changed child
    /// added before, adding what it adds now) and reads all children only the
    /// first time. Location unknown fails with `unexpectedSituation`.
    Result<ChildHashSum> fetchChildHashSum(const ItemIdentifier& directory, HashLocation location);
    /// The directories summed before (`fetchChildHashSum`) with a child that
    /// changed since: their stored sums wait for those children. Each once,
    /// ordered by side and identifier.
    Result<std::vector<DirectoryOnSide>> fetchDirectoriesWithChangedChildren();
    /// What a directory's content hash is made of, read in one write (one
    /// access instead of one per part), in this order: the item at
    /// `location`; when it is a directory, its children's sum
    /// (`fetchChildHashSum`); when no child's hash is malformed, the
    /// non-readable items stored under it (`fetchNonReadableItems` of every
    /// category). Its stored content hash is not read: the store of the new
    /// one compares them (`persistUnlessHolding`).
    /// A part that cannot be read ends the read: `failedAt` names it and
    /// `error` says why, and nothing of the write is kept (the sum stays as it
    /// was before the call). Location local or remote.
    struct DirectoryContentHashInputs {
        enum class Part { none, item, children, nonReadable };
        /// None when no item is stored under the identifier.
        std::shared_ptr<Item> item;
        ChildHashSum children;
        std::vector<NonReadableItem> nonReadable;
        Part failedAt = Part::none;
        std::optional<SyncResolverError> error;
    };
    DirectoryContentHashInputs fetchDirectoryContentHashInputs(const ItemIdentifier& directory, HashLocation location);
    Result<void> deleteFileContentHashes(const ItemIdentifier& itemIdentifier, HashLocation location,
                                         bool deleteParentsContentHash);
    /// For files about to be hashed again: what `deleteFileContentHashes`
    /// with location local and the parents' hashes does for each file, in one
    /// read that finds what is stored (the files' own content hashes, their
    /// ancestors' directory content hashes) and, only when something is, one
    /// write transaction that deletes it all; then the ancestors whose hash
    /// was deleted are reported. Nothing is written for files that have no
    /// stored content hash under folders without one.
    Result<void> deleteLocalFileContentHashes(const std::vector<ItemIdentifier>& fileIdentifiers);
    Result<void> deleteDirectoryContentHashes(const ItemIdentifier& itemIdentifier, HashLocation location,
                                              bool deleteParentsContentHash);
    Result<void> deleteLocalDirectoryContentHashes(const ItemIdentifier& localIdentifier, bool includingParents);
    Result<void> deleteMetaHash(const ItemIdentifier& identifier, HashLocation location);
    Result<void> deleteOrphanHashes();

    // ------------------------------------------------ non-readable items

    /// Saves; when that fails, saves again without the local link (cleared in
    /// the record too).
    Result<void> persist(NonReadableItem& nonReadableItem);
    Result<std::vector<NonReadableItem>> fetchNonReadableItems(const Item& forParentItem,
                                                               std::optional<NonReadableItemCategory> forCategory);
    Result<std::vector<NonReadableItem>> fetchAllNonReadableItems();
    Result<std::optional<NonReadableItem>> fetchNonReadableItem(const ItemIdentifier& forRemoteIdentifier);
    Result<std::optional<NonReadableItem>> fetchNonReadableItem(const LocalItem& forLocalItem);
    /// Whether any non-readable item record is stored.
    Result<bool> hasNonReadableItems();
    Result<void> deleteNonReadableItem(const ItemIdentifier& forRemoteIdentifier, bool deleteParentsContentHash);
    Result<void> deleteNonReadableItems(const ItemIdentifier& forParentRemoteIdentifier, bool deleteParentsContentHash);
    Result<void> deleteAllNonReadableItemsAndCleanupParentHashes(NonReadableItemCategory forCategory);
    Result<void> deleteDirtyItems();

    // ------------------------------- error propagation, status, uploads

    Result<void> propagateErrorStatus(const ItemIdentifier& fromLocalIdentifier, const SyncError& forError);
    Result<void> removeErrorStatus(const ItemIdentifier& fromLocalIdentifier);
    Result<bool> isTherePropagatedError(const ItemIdentifier& forLocalIdentifier);
    Result<void> persist(const ItemSyncStatus& itemSyncStatus);
    /// Stores the status without reading the stored one first: for a caller
    /// that has just read it and found it different.
    Result<void> replaceItemSyncStatus(const ItemSyncStatus& itemSyncStatus);
    /// Gives a stored status row that holds another case this one, in one
    /// statement; an item without a status row keeps none. What reading the
    /// row first and replacing it when found different stores, for a caller
    /// that holds the writer already (inside a batch). Answers whether it
    /// wrote.
    Result<bool> updateStoredItemSyncStatus(const ItemSyncStatus& itemSyncStatus);
    Result<std::optional<ItemSyncStatus>> fetchItemSyncStatus(const ItemIdentifier& forLocalIdentifier);
    Result<bool> areThereSyncingItems();
    Result<bool> areThereSyncingItems(const ItemIdentifier& forChildrenOf);

    /// What working out the badge case of a stored local item reads: the
    /// item with its local hashes, whether an error is propagated to it, its
    /// stored case, and its linked remote item with that item's hashes.
    struct ItemStatusFacts {
        /// The item's container; none for an item of unknown type.
        std::shared_ptr<LocalPersistableContainer> localContainer;
        /// The item when it has no container.
        std::optional<LocalItem> itemWithoutContainer;
        bool hasPropagatedError = false;
        /// The stored integer of its case, when a row is stored.
        std::optional<std::int64_t> storedCase;
        struct Remote {
            std::string name;
            ItemType type = ItemType::unknown;
            /// As the remote container of that type answers them; not read
            /// while the local item lacks one of its own (nothing compares
            /// them then).
            std::optional<std::string> topLevelContentHashValue;
            std::optional<std::string> metaHashValue;
        };
        /// The linked remote item, when it has a row.
        std::optional<Remote> remote;

        const LocalItem& localItem() const;
    };
    /// The facts of those of `localIdentifiers` that have a local item, by
    /// identifier string, in one read (a statement per few hundred items).
    Result<std::unordered_map<std::string, ItemStatusFacts>> fetchItemStatusFacts(
        const std::vector<ItemIdentifier>& localIdentifiers);
    /// Stores each status in one write, as an UPDATE of the row for those
    /// whose row `isStored` says exists, else an INSERT, would: the row of a
    /// stored item takes its new case in place, any other is inserted, in
    /// their order (runs of them in one statement each; `isStored` must be
    /// what this transaction holds). A refused row costs no other: its
    /// failure is answered in its place, the others are kept.
    Result<std::vector<std::optional<SyncResolverError>>> storeItemSyncStatuses(
        const std::vector<std::pair<ItemSyncStatus, bool>>& statusesAndIsStored);

    Result<std::optional<TrackedUpload>> fetchTrackedUpload(const ItemIdentifier& remoteIdentifier) override;
    Result<void> persistTrackedUpload(const TrackedUpload& trackedUpload) override;
    Result<void> deleteTrackedUpload(const TrackedUpload& trackedUpload) override;
    Result<void> resetTrackedUploads() override;

    // -------------------------------- directory creations without answer

    /// How long a directory creation without answer is looked for: after
    /// that, a directory of its name may as well be another device's.
    static constexpr std::chrono::hours unansweredDirectoryCreationLifetime{24 * 30};
    /// Remembers the creation in place of the one remembered for its local
    /// item, and forgets those sent more than the lifetime before it. A row
    /// goes by itself once its local item is deleted, takes another
    /// identifier or is linked to a remote item, and once the remote item of
    /// its parent is deleted.
    Result<void> persist(const UnansweredDirectoryCreation& creation);
    /// The creation remembered for the local item, unless it was sent more
    /// than the lifetime before `now`.
    Result<std::optional<UnansweredDirectoryCreation>> fetchUnansweredDirectoryCreation(
        const ItemIdentifier& localIdentifier, common::Date now = std::chrono::system_clock::now());
    Result<void> deleteUnansweredDirectoryCreation(const ItemIdentifier& localIdentifier);

private:
    /// `persist(tree)`; the item is read also when nobody is told if
    /// `readItem`.
    /// With `oldNodesDeleted`, the tree's old nodes are known to be gone
    /// already and are not deleted again.
    Result<void> persistTree(const FileContentHashTree& tree, bool readItem, std::optional<LocalItem>& storedItem,
                             bool oldNodesDeleted = false);
    /// Writes a single-level hash with `store` and tells the listeners of the
    /// local item it belongs to (the linked local item of a remote one), read
    /// in the same write.
    template <class Store>
    Result<void> storeAndTell(const PersistableSingleLevelHash& hash, const ItemIdentifier& linkedToItemIdentifier,
                              const LocalItem* linkedItem, std::optional<LocalItem>* toldOf, const Store& store);
    /// Tells the listeners of `item`, the local item a stored single-level
    /// hash belongs to, or logs that there is none.
    void tellOfStoredHash(const PersistableSingleLevelHash& hash, const ItemIdentifier& linkedToItemIdentifier,
                          const std::optional<LocalItem>& item);
    /// `remoteIdentifier` followed by the remote items below it.
    Result<std::vector<ItemIdentifier>> remoteItemWithDescendants(const ItemIdentifier& remoteIdentifier);
    Result<void> persistLinked(RemotePersistableContainer& remoteContainer, const ItemIdentifier& linkedToLocalIdentifier,
                               const LocalItem* expectedLocalItem, const ItemIdentifier* pendingTransferOf = nullptr,
                               const std::optional<LocalItem>* storedRow = nullptr);
    template <class F>
    auto read(F&& block) -> Result<std::remove_cvref_t<std::invoke_result_t<F&, platform::Database&>>>;
    template <class F>
    auto write(F&& block) -> Result<std::remove_cvref_t<std::invoke_result_t<F&, platform::Database&>>>;

    void notify(const LocalItem& item) const;
    Result<std::shared_ptr<LocalFileContainer>> fetchLocalFileContainer(const LocalItem& forLocalItem);
    Result<std::shared_ptr<LocalDirectoryContainer>> fetchLocalDirectoryContainer(const LocalItem& forLocalItem);
    /// The containers a folder statement (`parentDirectoryPath` bound as ?6)
    /// reads, rows that make none left out.
    Result<std::vector<std::shared_ptr<LocalPersistableContainer>>> fetchLocalContainersOfFolder(
        const std::string& statement, const std::string& parentDirectoryPath);
    Result<void> deleteParentContentHashesAndNotify(const ItemIdentifier& fromItemIdentifier, HashLocation location);
    Result<void> notifyDirectoryContentHashesDeleted(const std::vector<ItemIdentifier>& identifiers,
                                                     HashLocation location);
    Result<void> refreshLocalItems(const std::vector<ItemIdentifier>& localIdentifiers);
    Result<void> refreshLocalItemsByRemoteIdentifier(const std::vector<ItemIdentifier>& remoteIdentifiers);

    std::shared_ptr<platform::DatabasePool> databasePool_;
    mutable std::mutex delegateMutex_;
    std::weak_ptr<PersistenceManagerDelegate> delegate_;
};

} // namespace korvana::sync
