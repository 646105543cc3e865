#pragma once

#include <KorvanaSync/core/SyncResolverError.h>

#include <KorvanaCommon/Result.h>

#include <filesystem>
#include <string>

namespace korvana::sync {

class SyncAPIItem;

/// The name and the parent directory path (relative to the sync root, empty
/// for the root and for items directly in it) under which a server item is
/// stored as a local item.
struct LocalItemNameParentPath {
    std::string name;
    std::string parentPath;

    friend bool operator==(const LocalItemNameParentPath&, const LocalItemNameParentPath&) = default;
};

/// Where a server item lives locally: its local URL is the sync root with the
/// item's server path (relative to the sync root) appended. The sync root's
/// own item (path "/" or empty) gets the name "root" and the empty parent
/// path; every other item keeps its server name, items directly in the root
/// included. A path that leaves the sync root fails with
/// `localChanges(itemOutsideOfRootDirectory)`; a name that cannot be one local
/// path component (empty, "." or "..", with "/" or NUL, longer than a file
/// name may be) with `unexpectedSituation`.
common::Result<LocalItemNameParentPath, SyncResolverError> toLocalItemNameParentPath(
    const SyncAPIItem& item, const std::filesystem::path& rootDirectoryURL);

} // namespace korvana::sync
