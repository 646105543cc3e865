/*
 * Compares an item's local state, its stored remote record and the server's answer in pairs, and
 * turns the differences into decisions. Both differencesBetween overloads measure against the same
 * stored remote record, so the two sets share a base: shouldTriggerConflictCopy reads them
 * together, and orderedActions maps a single set to the steps of an update. The remaining
 * predicates answer narrower questions about equal content or equal place. Text comparisons on
 * names, hashes and identifiers go through sameText, so two spellings of one name in different
 * Unicode forms do not count as a change.
 */
#include <KorvanaSync/core/SyncDifference.h>
#include "core/IdentifierText.h"

#include <KorvanaSync/core/PathSafety.h>
#include <KorvanaSync/core/SyncLog.h>
#include <KorvanaSync/persistence/LocalPersistableContainer.h>
#include <KorvanaSync/persistence/PersistenceManager.h>
#include <KorvanaSync/persistence/RemotePersistableContainer.h>
#include <KorvanaSync/remote/SyncAPIItem.h>

#include <optional>

namespace korvana::sync {

namespace {

constexpr std::string_view emptyContentHash = "0000000000000000000000000000000000000000";

/// Canonically equivalent texts are equal; most are byte-equal already.
bool sameText(std::string_view lhs, std::string_view rhs)
{
    // The byte comparison comes first, so equal texts skip both normalizations. An "é" held as one
    // code point on one side and as "e" plus a combining accent on the other fails it and matches
    // only after NFC.
    return lhs == rhs || nfcNormalized(lhs) == nfcNormalized(rhs);
}

bool sameIdentifier(const std::optional<std::string>& lhs, const std::optional<std::string>& rhs)
{
    // Two absent identifiers are the same, one absent and one present are different. An item
    // without a parent on both sides therefore gives no parentID difference.
    if (!lhs || !rhs) {
        return !lhs && !rhs;
    }
    return sameText(*lhs, *rhs);
}

} // namespace

std::string_view toString(SyncDifference difference) noexcept
{
    switch (difference) {
    case SyncDifference::name: return "name";
    case SyncDifference::parentID: return "parentID";
    case SyncDifference::modifiedTime: return "modifiedTime";
    case SyncDifference::size: return "size";
    case SyncDifference::contentHash: return "contentHash";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so an enumerator
    // added without a case of its own would end up here.
    return "unknown";
}

std::string description(const SyncDifferences& differences)
{
    std::string result = "[";
    bool first = true;
    for (SyncDifference difference : differences) {
        // The separator goes in front of each element except the first, so no trailing comma has
        // to be removed. A set holding only size gives "[size]", and an empty set gives "[]".
        result += first ? "" : ", ";
        result += toString(difference);
        first = false;
    }
    return result + "]";
}

// An empty set in the result means that nothing compared here differs. The call fails when either
// content hash is unknown, because a missing hash cannot be told from a changed one, and when the
// lookup of the parent fails.
common::Result<LocalAgainstRemoteDifferences, SyncResolverError> differencesBetween(
    const LocalPersistableContainer& localContainer, const RemotePersistableContainer& remoteContainer,
    PersistenceManager& persistenceManager, bool isRootDirectory)
{
    const LocalItem& local = localContainer.item();
    const RemoteItem& remote = remoteContainer.item();
    const auto localHash = localContainer.topLevelContentHashValue();
    const auto remoteHash = remoteContainer.topLevelContentHashValue();
    if (!localHash || !remoteHash) {
        return std::unexpected(SyncResolverError::unfulfilledRequirement(
            "Missing requirements to compare differences against Local for " + local.rootRelativePath()));
    }

    LocalAgainstRemoteDifferences result;
    // The root's own name is left out, so a sync folder named differently from its remote
    // counterpart is never taken for a rename.
    if (!isRootDirectory && !sameText(local.name(), remote.name())) {
        result.differences.insert(SyncDifference::name);
    }

    // The local item names its parent by a local identifier and the remote record by a remote one.
    // The local one has to be translated through the database before the two can be compared.
    std::optional<ItemIdentifier> parentRemoteIdentifier;
    if (local.parentIdentifier()) {
        auto linked = persistenceManager.fetchRemoteIdentifier(*local.parentIdentifier());
        if (!linked) {
            return std::unexpected(std::move(linked).error());
        }
        parentRemoteIdentifier = std::move(*linked);
    }
    // A parent without a linked remote identifier leaves the question open: it is logged, and no
    // parentID difference is reported, so no move follows from it.
    if (parentRemoteIdentifier) {
        if (!sameIdentifier(detail::identifierText(parentRemoteIdentifier), detail::identifierText(remote.parentIdentifier()))) {
            result.differences.insert(SyncDifference::parentID);
        }
    } else {
        SyncLog::sync()->info("Cannot get remoteIdentifier for parent from {}", local.rootRelativePath());
    }

    if (local.modificationTime() != remote.modificationTime()) {
        result.differences.insert(SyncDifference::modifiedTime);
    }
    if (!sameText(*localHash, *remoteHash)) {
        result.differences.insert(SyncDifference::contentHash);
        // The flag can only be set together with contentHash. When the local hash equals
        // emptyContentHash as well, the hashes match and this line is not reached.
        result.shouldForceBrowserSkip = *remoteHash == emptyContentHash;
    }
    // Size counts for files only; a directory whose sizes disagree gives no size difference.
    if (local.type() == ItemType::file && local.size() != remote.size()) {
        result.differences.insert(SyncDifference::size);
    }

    if (!result.differences.empty()) {
        SyncLog::syncDecision()->info("Found differences between local and remote DB for {}: {}",
                                      local.rootRelativePath(), description(result.differences));
    }
    return result;
}

namespace {

/// Both contents known and equal: top-level hash and size.
bool sameKnownContent(const std::optional<std::string>& hash, const std::optional<std::int64_t>& size,
                      const std::optional<std::string>& otherHash, const std::optional<std::int64_t>& otherSize)
{
    // The test of size itself is needed because two empty optionals compare equal, and two unknown
    // sizes must not pass for equal content. An unknown otherSize needs no test, since it never
    // equals a known size.
    return hash && otherHash && sameText(*hash, *otherHash) && size && size == otherSize;
}

} // namespace

bool localHoldsStoredRemoteContent(const LocalPersistableContainer& localContainer,
                                   const RemotePersistableContainer& remoteContainer)
{
    return sameKnownContent(localContainer.topLevelContentHashValue(), localContainer.item().size(),
                            remoteContainer.topLevelContentHashValue(), remoteContainer.item().size());
}

bool localHoldsServerContent(const LocalPersistableContainer& localContainer, const SyncAPIItemWithHash& apiItem)
{
    return sameKnownContent(localContainer.topLevelContentHashValue(), localContainer.item().size(),
                            apiItem.topLevelContentHash(), apiItem.size());
}

bool storedRemoteHoldsServerContent(const RemotePersistableContainer& remoteContainer,
                                    const SyncAPIItemWithHash& apiItem)
{
    return sameKnownContent(remoteContainer.topLevelContentHashValue(), remoteContainer.item().size(),
                            apiItem.topLevelContentHash(), apiItem.size());
}

// Tells whether the local item has the name and the parent under which the server lists it. A
// missing parent on either side, or a local parent not yet linked to a remote identifier, gives
// false; a failed lookup is returned as an error and not as false.
common::Result<bool, SyncResolverError> localStandsWhereServerLists(const LocalPersistableContainer& localContainer,
                                                                    const SyncAPIItemWithHash& apiItem,
                                                                    PersistenceManager& persistenceManager)
{
    const LocalItem& local = localContainer.item();
    // These checks come before the lookup because it dereferences the local parent identifier, and
    // because a differing name settles the answer without the database.
    if (!sameText(local.name(), apiItem.name()) || !local.parentIdentifier() || !apiItem.parentRemoteIdentifier()) {
        return false;
    }
    auto linked = persistenceManager.fetchRemoteIdentifier(*local.parentIdentifier());
    if (!linked) {
        return std::unexpected(std::move(linked).error());
    }
    return *linked && sameIdentifier((*linked)->string(), apiItem.parentRemoteIdentifier());
}

bool storedRemoteStandsWhereServerLists(const RemotePersistableContainer& remoteContainer,
                                        const SyncAPIItemWithHash& apiItem)
{
    const RemoteItem& remote = remoteContainer.item();
    // Both parents are remote identifiers already, so no lookup is needed. Unlike in
    // localStandsWhereServerLists, two absent parents count as a match here.
    return sameText(remote.name(), apiItem.name()) &&
           sameIdentifier(detail::identifierText(remote.parentIdentifier()), apiItem.parentRemoteIdentifier());
}

common::Result<SyncDifferences, SyncResolverError> differencesBetween(
    const SyncAPIItemWithHash& apiItem, const RemotePersistableContainer& remoteContainer, bool isRootDirectory)
{
    const RemoteItem& remote = remoteContainer.item();
    const auto remoteHash = remoteContainer.topLevelContentHashValue();
    // Only the stored hash can be missing here, and without it the comparison fails as a whole
    // instead of returning a partial set.
    if (!remoteHash) {
        return std::unexpected(SyncResolverError::unfulfilledRequirement(
            "Missing requirements to compare differences against API for " + apiItem.path()));
    }

    SyncDifferences differences;
    if (!isRootDirectory && !sameText(apiItem.name(), remote.name())) {
        differences.insert(SyncDifference::name);
    }
    if (!sameIdentifier(apiItem.parentRemoteIdentifier(), detail::identifierText(remote.parentIdentifier()))) {
        differences.insert(SyncDifference::parentID);
    }
    if (apiItem.modificationTime() != remote.modificationTime()) {
        differences.insert(SyncDifference::modifiedTime);
    }
    if (!sameText(apiItem.topLevelContentHash(), *remoteHash)) {
        differences.insert(SyncDifference::contentHash);
    }
    // The type of the stored record, not that of the server's item, decides whether size counts.
    if (remote.type() == ItemType::file && apiItem.size() != remote.size()) {
        differences.insert(SyncDifference::size);
    }

    if (!differences.empty()) {
        SyncLog::syncDecision()->info("Found differences between API and remote DB for {}: {}", apiItem.path(),
                                      description(differences));
    }
    return differences;
}

bool shouldTriggerConflictCopy(SyncContext syncContext, const SyncDifferences& apiAgainstRemoteDifferences,
                               const SyncDifferences& localAgainstRemoteDifferences,
                               const ConflictCopySpecialCase& conflictCopySpecialCase)
{
    const bool localContentChanged = localAgainstRemoteDifferences.contains(SyncDifference::contentHash);
    bool shouldCopy = false;
    // In this case the API differences are not consulted. The server's item must have a known size
    // of at least 1: size 12 with a changed local hash and no upload running gives a copy, while
    // size 0, an unknown size or a running upload gives none.
    if (conflictCopySpecialCase.isNewRemoteContainer()) {
        const auto& apiItem = conflictCopySpecialCase.apiItem();
        const auto size = apiItem ? apiItem->size() : std::nullopt;
        shouldCopy = size && *size >= 1 && localContentChanged && !conflictCopySpecialCase.isUploading();
    } else {
        // Both contents changed. Whatever the loop, applying the server's
        // version alone would overwrite a local edit that never reached the
        // server; the copy keeps it.
        shouldCopy = localContentChanged && apiAgainstRemoteDifferences.contains(SyncDifference::contentHash);
    }
    if (shouldCopy) {
        SyncLog::conflictCopy()->info("Conflict copy will be created: Special case {} ({})",
                                      conflictCopySpecialCase.description(),
                                      syncContext == SyncContext::firstSync ? "first sync" : "regular sync");
    }
    return shouldCopy;
}

SyncUpdateActions orderedActions(const SyncDifferences& differences, ItemType forItemType)
{
    SyncDifferences remaining = differences;
    // The content hash of a directory leads to no action. It is erased before the emptiness check,
    // so a directory that differs only there returns no actions and logs no error.
    if (forItemType == ItemType::directory) {
        remaining.erase(SyncDifference::contentHash);
    }
    if (remaining.empty()) {
        return {};
    }
    // New data replaces the other steps: a set of contentHash, name and size gives updateData
    // alone.
    if (remaining.contains(SyncDifference::contentHash)) {
        return {SyncUpdateAction::updateData};
    }

    SyncUpdateActions actions;
    const bool moved = remaining.contains(SyncDifference::parentID);
    // A move takes the place of a rename, so a set with both parentID and name gives a single
    // move.
    const bool renamed = !moved && remaining.contains(SyncDifference::name);
    if (moved) {
        actions.push_back(SyncUpdateAction::move);
    } else if (renamed) {
        actions.push_back(SyncUpdateAction::rename);
    }
    if (remaining.contains(SyncDifference::size)) {
        // At most one of these two steps is added. Name with modifiedTime gives only rename,
        // parentID with modifiedTime gives move and then modifiedTime, and name with size gives
        // rename and then truncate.
        actions.push_back(SyncUpdateAction::truncate);
    } else if (remaining.contains(SyncDifference::modifiedTime) && !renamed) {
        actions.push_back(SyncUpdateAction::modifiedTime);
    }
    // Each of the four differences that can be left at this point yields an action, so this branch
    // is reached only if a further enumerator is added without a step for it.
    if (actions.empty()) {
        SyncLog::sync()->error("Cannot define SyncAction to take for: {}", description(differences));
    }
    return actions;
}

} // namespace korvana::sync
