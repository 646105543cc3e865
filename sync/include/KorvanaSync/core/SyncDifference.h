#pragma once

#include <KorvanaSync/core/ItemType.h>
#include <KorvanaSync/core/SyncContext.h>
#include <KorvanaSync/core/SyncResolverError.h>
#include <KorvanaSync/resolver/ConflictCopySituation.h>
#include <KorvanaSync/resolver/SyncUpdateAction.h>

#include <KorvanaCommon/Result.h>

#include <array>
#include <set>
#include <string>
#include <string_view>

namespace korvana::sync {

class LocalPersistableContainer;
class PersistenceManager;
class RemotePersistableContainer;
class SyncAPIItemWithHash;

/// A way in which two views of one item differ. Always handled as an
/// unordered set.
enum class SyncDifference { name, parentID, modifiedTime, size, contentHash };

inline constexpr std::array<SyncDifference, 5> allSyncDifferences{
    SyncDifference::name, SyncDifference::parentID, SyncDifference::modifiedTime, SyncDifference::size,
    SyncDifference::contentHash};

using SyncDifferences = std::set<SyncDifference>;

/// The case name ("parentID").
std::string_view toString(SyncDifference difference) noexcept;
/// "[name, size]", in declaration order.
std::string description(const SyncDifferences& differences);

/// The local comparison's answer.
struct LocalAgainstRemoteDifferences {
    SyncDifferences differences;
    /// The content differs and the stored remote hash is the empty-content
    /// hash (forty "0"): the directory resolver then does not browse further.
    bool shouldForceBrowserSkip = false;
};

// The rules that compare an item's three views (the local record, the stored
// remote record and the server's item) and turn differences into actions.
// Names, identifiers and hash texts are equal when canonically equivalent
// (no case folding, no trimming); modification times must be exactly equal;
// an optional value present on one side only is a difference. All of them are
// pure and may run on any thread.

/// The local record against the stored remote record: `name` (never for the
/// sync root), `parentID` (the remote identifier stored for the local parent
/// against the remote parent; not compared, and logged, when the local item
/// has no parent or the parent no remote link), `modifiedTime`, `contentHash`,
/// `size` (files only, by the local item's type). Fails with
/// `unfulfilledRequirement` ("Missing requirements to compare differences
/// against Local for <path>") when either side has no top-level content hash,
/// and with the database's error of the one parent lookup.
common::Result<LocalAgainstRemoteDifferences, SyncResolverError> differencesBetween(
    const LocalPersistableContainer& localContainer, const RemotePersistableContainer& remoteContainer,
    PersistenceManager& persistenceManager, bool isRootDirectory);

/// The server's item against the stored remote record: `name` (never for the
/// sync root), `parentID`, `modifiedTime`, `contentHash`, `size` (files only,
/// by the stored item's type). Fails with `unfulfilledRequirement` ("Missing
/// requirements to compare differences against API for <path>") when the
/// stored record has no top-level content hash.
common::Result<SyncDifferences, SyncResolverError> differencesBetween(
    const SyncAPIItemWithHash& apiItem, const RemotePersistableContainer& remoteContainer, bool isRootDirectory);

/// Whether the local record holds the content the stored remote record was
/// last synced with: both top-level content hashes and both sizes are known
/// and equal. A local record whose hash is not computed yet (an edit just
/// recorded) does not.
bool localHoldsStoredRemoteContent(const LocalPersistableContainer& localContainer,
                                   const RemotePersistableContainer& remoteContainer);

/// Whether the local record holds the content the server lists: both
/// top-level content hashes and both sizes are known and equal.
bool localHoldsServerContent(const LocalPersistableContainer& localContainer, const SyncAPIItemWithHash& apiItem);
/// Whether the stored remote record holds the content the server lists, in
/// the same sense.
bool storedRemoteHoldsServerContent(const RemotePersistableContainer& remoteContainer,
                                    const SyncAPIItemWithHash& apiItem);

/// Whether the local record stands where the server lists the item: the same
/// name and a parent linked to the listed parent. The database's error of the
/// parent lookup is passed on.
common::Result<bool, SyncResolverError> localStandsWhereServerLists(const LocalPersistableContainer& localContainer,
                                                                    const SyncAPIItemWithHash& apiItem,
                                                                    PersistenceManager& persistenceManager);
/// Whether the stored remote record stands there: the same name and parent.
bool storedRemoteStandsWhereServerLists(const RemotePersistableContainer& remoteContainer,
                                        const SyncAPIItemWithHash& apiItem);

/// Whether a file changed on both sides gets a conflict copy.
/// `newRemoteContainer`: the listed item has a size of at least 1, the local
/// differences hold `contentHash` and the file is not being uploaded.
/// `none`: both sets hold `contentHash`, in every sync context: the server's
/// version keeps the name and the local content survives as the copy, so a
/// local edit that has not reached the server is never overwritten.
bool shouldTriggerConflictCopy(SyncContext syncContext, const SyncDifferences& apiAgainstRemoteDifferences,
                               const SyncDifferences& localAgainstRemoteDifferences,
                               const ConflictCopySpecialCase& conflictCopySpecialCase);

/// The ordered actions for a set of differences. For a directory
/// `contentHash` is left out first (its content changes below it). Then:
/// `contentHash` gives (updateData) alone; otherwise `move` for `parentID`,
/// else `rename` for `name`; then `truncate` for `size`, else `modifiedTime`
/// for `modifiedTime` unless the set is a rename ({name, modifiedTime} gives
/// (rename) alone).
SyncUpdateActions orderedActions(const SyncDifferences& differences, ItemType forItemType);

} // namespace korvana::sync
