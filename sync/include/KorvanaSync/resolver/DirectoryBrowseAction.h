#pragma once

#include <KorvanaSync/persistence/ItemIdentifier.h>

#include <optional>
#include <string_view>

namespace korvana::sync {

class PersistenceManager;

/// The answer of a directory's resolution: whether the directory's children
/// are listed and resolved next.
enum class DirectoryBrowseAction {
    /// List and resolve the children next.
    browseChildren,
    /// Do not descend, unless the directory still has unfinished work (a child
    /// in the syncing state, or the directory's own status `syncing`).
    overridableStop,
    /// Do not descend.
    hardStop,
};

/// The case name ("overridableStop").
std::string_view toString(DirectoryBrowseAction action) noexcept;

/// Whether a resolved directory's children are listed next, given its browse
/// action (a failed resolution that does not end the level counts as
/// `browseChildren`) and its local identifier when one is known:
/// `browseChildren` yes, `hardStop` no, `overridableStop` only when the
/// directory is known locally and the store reports syncing children or its
/// own status `syncing` (a failing read counts as no).
bool shouldBrowseChildren(DirectoryBrowseAction action, const std::optional<ItemIdentifier>& localIdentifier,
                          PersistenceManager& persistenceManager);

} // namespace korvana::sync
