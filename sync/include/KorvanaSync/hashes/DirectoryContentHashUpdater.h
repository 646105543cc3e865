#pragma once

#include <KorvanaSync/core/SyncResolverError.h>
#include <KorvanaSync/hashes/DirectoryContentHashOperation.h>

#include <KorvanaCommon/Result.h>

#include <memory>
#include <vector>

namespace korvana::sync {

class StoredItemChains;

/// Turns one changed item into the chain of directory content hash
/// operations that brings the directories above it up to date: one operation
/// for the item itself when it is a directory, then one per stored parent up
/// to the top of the stored tree, each depending on the one below it. Given
/// `rounds`, the operations gather their work into its rounds.
class DirectoryContentHashUpdater {
public:
    explicit DirectoryContentHashUpdater(std::shared_ptr<PersistenceManager> persistenceManager,
                                         std::shared_ptr<DirectoryContentHashRounds> rounds = nullptr);

    /// The chain, lowest directory first. Fails with `badHash`
    /// (`unfulfilledRequirement`: "No <location> item for identifier <id>")
    /// when the item is not stored, or with the read failure.
    common::Result<std::vector<std::shared_ptr<DirectoryContentHashOperation>>, SyncResolverError> allOperations(
        const ItemIdentifier& startingFromIdentifier, HashLocation location) const;
    /// The same, the stored parents taken from `chains` where they were read
    /// already (see `StoredItemChains`).
    common::Result<std::vector<std::shared_ptr<DirectoryContentHashOperation>>, SyncResolverError> allOperations(
        const ItemIdentifier& startingFromIdentifier, HashLocation location, StoredItemChains& chains) const;

private:
    common::Result<std::vector<std::shared_ptr<DirectoryContentHashOperation>>, SyncResolverError> operationsOf(
        const ItemIdentifier& startingFromIdentifier, HashLocation location,
        common::Result<std::vector<std::shared_ptr<Item>>, SyncResolverError> chain) const;

    std::shared_ptr<PersistenceManager> persistenceManager_;
    std::shared_ptr<DirectoryContentHashRounds> rounds_;
};

} // namespace korvana::sync
