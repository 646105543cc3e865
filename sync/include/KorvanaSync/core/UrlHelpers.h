#pragma once

#include <KorvanaCommon/Date.h>

#include <filesystem>
#include <optional>
#include <string>

namespace korvana::sync {

/// Path questions that recur across the engine. None of them throws or logs.
///
/// Containment is decided by whole path components after lexical
/// normalisation, never by a text prefix: "/sync-old/x" is not below "/sync".
namespace url_helpers {

using URL = std::filesystem::path;

/// True when the path names a directory (not through a symbolic link); false
/// for anything else, a missing item included.
bool isDirectory(const URL& url);

/// The path of `url` relative to `base`, when `url` is `base` (giving the
/// empty path) or lies below it; none otherwise.
std::optional<URL> relative(const URL& url, const URL& base);

/// The path of the item's parent relative to the sync root: empty for an item
/// directly in the root, "a/b c" for "<root>/a/b c/d.txt"; none when the
/// parent is not the root or below it.
std::optional<std::string> parentRelativePath(const URL& url, const URL& rootDirectoryURL);

/// True when the item carries a non-empty extended attribute
/// "com.apple.finder.copy.source.inode#N", which a file manager sets while it
/// still copies the item. On Linux such a name has no attribute namespace, so
/// this is false unless a file system accepts the name as it stands.
bool isBeingCopied(const URL& url);

/// The modification time of the item's parent directory, to the nanosecond;
/// none when it cannot be read.
std::optional<common::Date> parentContentModificiationDate(const URL& url);
/// Gives the item's parent directory the modification time `date` (its access
/// time is left alone). A failure is ignored.
void setParentContentModificiationDate(const URL& url, common::Date date);

/// The modification time of the item itself (not following a symbolic link).
std::optional<common::Date> contentModificationDate(const URL& url);
/// Sets the item's modification time to the nanosecond; false on failure
/// (errno is kept).
bool setContentModificationDate(const URL& url, common::Date date);
/// The same for the entry `name` of the open directory `directoryDescriptor`
/// (a link there gets the time itself).
bool setContentModificationDate(int directoryDescriptor, const std::string& name, common::Date date);

/// True when `other` lies strictly below `url`: every component of `url`
/// equals the component of `other` at the same place, compared after Unicode
/// NFC normalisation, and `other` has more components. False for `url` itself
/// and for a sibling whose name merely begins with `url`'s last component.
bool hasChild(const URL& url, const URL& other);

} // namespace url_helpers

} // namespace korvana::sync
