#pragma once

// Reading a local file's content hash tree apart from storing it, for callers
// that store it in a transaction of their own choosing.

#include <KorvanaSync/core/SyncResolverError.h>
#include <KorvanaSync/hashes/FileContentHashTree.h>
#include <KorvanaSync/persistence/ItemIdentifier.h>

#include <KorvanaCommon/Result.h>

#include <filesystem>

namespace korvana::sync {

class PersistenceManager;

namespace persistence_detail {

/// The computation of `LocalFileContainer::topLevelContentHash` alone: the
/// file at `url` read once into its tree for `itemIdentifier`. Nothing is
/// written unless the file cannot be read: its stored local content hashes
/// are dropped then, as that function drops them, and the failure is logged.
/// The caller stores the tree (`LocalFileContainer::storeContentHashTree`).
common::Result<FileContentHashTree, SyncResolverError> computeContentHashTree(PersistenceManager& persistenceManager,
                                                                              const ItemIdentifier& itemIdentifier,
                                                                              const std::filesystem::path& url);

} // namespace persistence_detail
} // namespace korvana::sync
