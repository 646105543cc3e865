#pragma once

// Hooks for the engine's own tests, kept out of the public headers: the test
// programs reach them through the library's private include path. Nothing in
// the engine calls them.

#include <KorvanaSync/core/NameSpelling.h>

#include <sys/types.h>

#include <cstddef>
#include <optional>

namespace korvana::sync {

/// Forgets the chunk-size policy cached for the process (which otherwise
/// keeps its first value).
void resetChunkSizeCacheForTesting();

} // namespace korvana::sync

namespace korvana::sync::file_manager {

/// Treats every item of `device` as living on a file system with that
/// folding (none: detect it again).
void overrideNameFoldingForTesting(dev_t device, std::optional<NameFolding> folding);

/// How many directories the calling thread has listed to check a name's
/// spelling.
std::size_t directoryListingCountForTesting() noexcept;

} // namespace korvana::sync::file_manager
