/*
 * Turns the path and name of a server item into a local name and a parent path relative to the
 * sync root. The path is resolved below the root first, and the name is accepted only after the
 * location has been.
 */
#include <KorvanaSync/remote/LocalItemNameParentPath.h>

#include <KorvanaSync/core/PathSafety.h>
#include <KorvanaSync/local/LocalItem.h>
#include <KorvanaSync/remote/SyncAPICommunicatorImplementation.h>
#include <KorvanaSync/remote/SyncAPIItem.h>

namespace korvana::sync {

common::Result<LocalItemNameParentPath, SyncResolverError> toLocalItemNameParentPath(
    const SyncAPIItem& item, const std::filesystem::path& rootDirectoryURL)
{
    std::string relativePath = item.path();
    // All leading slashes must go: joining a root "/r" with the absolute path "/a" would give "/a"
    // and drop the root.
    while (!relativePath.empty() && relativePath.front() == '/') {
        relativePath.erase(relativePath.begin());
    }
    const std::filesystem::path root = normalizedPath(rootDirectoryURL);
    const std::filesystem::path url = normalizedPath(root / relativePath);
    // The root item takes its fixed local name and an empty parent path, so neither the server's
    // name nor the checks below matter for it.
    if (url == root) {
        return LocalItemNameParentPath{std::string(LocalItem::rootName), std::string()};
    }
    if (!isStrictlyBelow(url, root)) {
        return std::unexpected(SyncResolverError::localChanges(
            LocalChangesListenerError::itemOutsideOfRootDirectory(url, rootDirectoryURL)));
    }
    // The name becomes a path component below the parent: checked like every
    // other name the server gives.
    if (!SyncAPICommunicatorImplementation::isUsableServerName(item.name())) {
        return std::unexpected(
            SyncResolverError::unexpectedSituation("The server's name \"" + item.name() + "\" cannot be a local name"));
    }
    auto parentPath = LocalItem::parentRelativePath(url, root);
    if (!parentPath) {
        return std::unexpected(std::move(parentPath).error());
    }
    return LocalItemNameParentPath{item.name(), std::move(*parentPath)};
}

} // namespace korvana::sync
