#pragma once

#include <KorvanaSync/core/SyncResolverError.h>
#include <KorvanaSync/local/LocalItem.h>
#include <KorvanaSync/persistence/ItemIdentifier.h>
#include <KorvanaSync/persistence/PersistenceBatch.h>
#include <KorvanaSync/persistence/RemoteItem.h>
#include <KorvanaSync/remote/SyncAPIItem.h>

#include <KorvanaCommon/Result.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace korvana::sync {

class LocalFileContainer;
class PersistenceManager;
class RemoteFileContainer;

/// The stored records that the files of one run of a listed level look up,
/// each kind read for all of them in one statement inside the run's write
/// batch, instead of one statement per file: the local items linked to the
/// files and to their folders, the files' remote items, whether any
/// non-readable item record is stored at all, and (once asked for)
/// what is recorded of the listed folder's children of the files' names
/// (a run's worth of rows, however large the folder).
///
/// Each answer is exactly what the look-up of that one item would read, as
/// long as the batch the records were read in has changed no row since (see
/// `BatchMark`) but through writes confined to some items (a file linked to
/// its server file, see `ConfinedBatchWrite`), whose records go at once;
/// after any other write, outside that batch, and for anything the records
/// do not hold, the look-ups read for themselves. Nothing on disk is
/// read here: what a file's resolution finds on disk is read when its turn
/// comes, and looked up by what it found.
///
/// Used on the thread of the batch only.
class ListedLevelRecords {
public:
    template <class T>
    using Result = common::Result<T, SyncResolverError>;
    using Files = std::span<const std::shared_ptr<const SyncAPIItemWithHash>>;

    /// Reads the records of `files` in the calling thread's write batch; none
    /// outside a batch, or when a read fails (the look-ups read for
    /// themselves then).
    static std::shared_ptr<ListedLevelRecords> read(std::shared_ptr<PersistenceManager> persistenceManager,
                                                    Files files);

    ListedLevelRecords(std::shared_ptr<PersistenceManager> persistenceManager, BatchMark mark);

    /// `fetchLocalItemForRemoteIdentifier`.
    Result<std::optional<LocalItem>> localItemLinkedTo(const std::string& remoteIdentifier);
    /// `fetchRemoteFileContainer`.
    Result<std::shared_ptr<RemoteFileContainer>> remoteFileContainer(const std::string& remoteIdentifier);
    /// `fetchLocalFileContainer(forRemoteItem:)`.
    Result<std::shared_ptr<LocalFileContainer>> localFileContainerLinkedTo(const RemoteItem& remoteItem);
    /// `fetchLocalFileContainer(forItemIdentifier:)` for the item found on
    /// disk with `localIdentifier` in the folder linked to
    /// `folderRemoteIdentifier`.
    Result<std::shared_ptr<LocalFileContainer>> localFileContainer(const ItemIdentifier& localIdentifier,
                                                                   const std::optional<std::string>& folderRemoteIdentifier);
    /// The stored remote item of `remoteIdentifier` (`fetchRemoteItem`) when
    /// the records know it and nothing was written since they were read.
    std::optional<std::optional<RemoteItem>> knownRemoteItem(const std::string& remoteIdentifier);
    /// Whether the records know that no item has a non-readable item record
    /// (`fetchNonReadableItem` finds none, whatever it is asked for);
    /// false when they cannot tell.
    bool knowsNoNonReadableItem();

private:
    /// Whether the batch the records were read in is the calling thread's
    /// and has changed no row since but through confined writes, whose
    /// items' records it lets go.
    bool isCurrent();
    void forget(const ConfinedBatchWrite& write);
    /// Reads what is recorded of the children of the local folder that bear
    /// the names of the files, once.
    void readFolder(const ItemIdentifier& folderLocalIdentifier);

    const std::shared_ptr<PersistenceManager> persistenceManager_;
    /// Where the records stand: the mark they were read at, moved over the
    /// confined writes since.
    BatchMark mark_;
    /// Set once a write that was not confined was found after the mark.
    bool stale_ = false;
    std::unordered_map<std::string, std::optional<LocalItem>> linkedLocalItems_;
    std::unordered_map<std::string, std::optional<RemoteItem>> remoteItems_;
    /// Set when no non-readable item record was stored.
    bool noNonReadableItems_ = false;
    /// The names the files are listed with.
    std::vector<std::string> names_;
    /// The folder whose children were read, and what each child is.
    std::optional<ItemIdentifier> folder_;
    std::unordered_map<std::string, std::shared_ptr<LocalFileContainer>> folderFiles_;
};

} // namespace korvana::sync
