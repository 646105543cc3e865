#pragma once

#include <KorvanaSync/core/FileSystemError.h>

#include <KorvanaCommon/Result.h>

#include <filesystem>
#include <vector>

namespace korvana::sync::file_manager {

using URL = std::filesystem::path;

/// Keeps the owner's permission bits of the item below the sync root and
/// clears those of group and others (755 → 700, 644 → 600); nothing below the
/// item changes. Permissions with a special bit (4755, 1777) or below 100
/// (044) are refused with `FileManagerErrorCode::formatting` ("Extracted
/// permission digits do not respect expectations for url <url>. Permissions:
/// [...]") and left as they are; a missing item fails with the system error.
/// The item is reached from the root without following a symbolic link
/// (`PathBelowRoot`); a link is refused with `outsideSyncRoot`.
common::Result<void, FileSystemError> makeItemOwnerExclusive(const URL& url, const URL& rootDirectoryURL);

/// True when an object exists at the path but its directory stores the name
/// spelled differently (a case-insensitive or case-folding file system);
/// false when the name is stored exactly so, or when nothing is there.
bool isThereNameConflictOnFileSystem(const URL& url);

/// 0 when the directory can be listed, else the error listing it fails with.
int listingError(const URL& url);
/// Whether `url` is a directory that lacks the permission to be listed.
bool isUnreadableFolder(const URL& url);

/// The entries of the directory, one level deep, hidden ones included, in
/// the order the directory gives them. A directory that cannot be listed
/// gives an empty list and logs "Cannot get children for directory at URL:
/// <url>" at error level on "Sync".
std::vector<URL> childrenOfDirectory(const URL& url);

/// The same for a directory at or below the sync root, reached from the root
/// without following a symbolic link (`PathBelowRoot`): a link, anything that
/// is not a directory, or a path outside the root gives an empty list (logged
/// at debug level on "Sync").
std::vector<URL> childrenOfDirectory(const URL& url, const URL& rootDirectoryURL);

} // namespace korvana::sync::file_manager
