#pragma once

#include <filesystem>

namespace korvana::sync {

class LocalItem;
class PersistenceManager;

namespace file_manager {

/// Gives the parent directory of `forChildItem` on disk back the modification
/// time stored for that directory, after the engine changed the child. Does
/// nothing when the parent is not stored or lies outside the sync root;
/// failures are logged, never passed on.
void adjustParentDirectoryModificationTime(const LocalItem& forChildItem, const std::filesystem::path& rootDirectoryURL,
                                           PersistenceManager& persistenceManager);

} // namespace file_manager

} // namespace korvana::sync
