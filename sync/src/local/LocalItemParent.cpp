// The members of the local item that need the sync database: whether the
// server lets the user write into its parent, and putting the parent
// directory's modification time back after the engine changed a child.

#include <KorvanaSync/local/LocalItem.h>
#include <KorvanaSync/local/ParentDirectoryModificationTime.h>

#include <KorvanaSync/core/PathSafety.h>
#include <KorvanaSync/core/SyncLog.h>
#include <KorvanaSync/core/UrlHelpers.h>
#include <KorvanaSync/persistence/PersistenceManager.h>

#include <cerrno>
#include <cstring>
#include <set>

namespace korvana::sync {

common::Result<bool, SyncResolverError> LocalItem::isParentWritable(PersistenceManager& persistenceManager) const
{
    if (!parentIdentifier_) {
        return true;
    }
    auto parent = persistenceManager.fetchLocalItem(*parentIdentifier_);
    if (!parent) {
        return std::unexpected(std::move(parent).error());
    }
    return isParentWritable(persistenceManager, *parent);
}

common::Result<bool, SyncResolverError> LocalItem::isParentWritable(PersistenceManager& persistenceManager,
                                                                    const std::optional<LocalItem>& storedParent) const
{
    if (!parentIdentifier_ || !storedParent) {
        return true;
    }
    // The stored chain cannot loop in a sound database; the set keeps a broken
    // one from spinning forever.
    std::set<ItemIdentifier> visited{*parentIdentifier_};
    const LocalItem* parent = &*storedParent;
    std::optional<LocalItem> above;
    while (true) {
        auto remote = persistenceManager.fetchRemoteItem(*parent);
        if (!remote) {
            return std::unexpected(std::move(remote).error());
        }
        if (*remote) {
            return (*remote)->writable();
        }
        const auto next = parent->parentIdentifier();
        if (!next || !visited.insert(*next).second) {
            return true;
        }
        auto stored = persistenceManager.fetchLocalItem(*next);
        if (!stored) {
            return std::unexpected(std::move(stored).error());
        }
        if (!*stored) {
            return true;
        }
        above = std::move(*stored);
        parent = &*above;
    }
}

namespace file_manager {

void adjustParentDirectoryModificationTime(const LocalItem& forChildItem, const std::filesystem::path& rootDirectoryURL,
                                           PersistenceManager& persistenceManager)
{
    // Never fails: what stands in the way is logged and the disk left as it is.
    const auto cannotAdjust = [&](const std::string& error) {
        SyncLog::sync()->warning("Cannot adjust parent modificationTime for {}: {}", forChildItem.debugDescription(),
                                 error);
    };
    const auto noParent = [] { return SyncResolverError::unexpectedSituation("Cannot find parentDirectory").description(); };
    if (!forChildItem.parentIdentifier()) {
        return cannotAdjust(noParent());
    }
    auto parent = persistenceManager.fetchLocalItem(*forChildItem.parentIdentifier());
    if (!parent) {
        return cannotAdjust(parent.error().description());
    }
    if (!*parent) {
        return cannotAdjust(noParent());
    }
    const std::filesystem::path parentURL = forChildItem.url(rootDirectoryURL).parent_path();
    if (!isSameLexicalPath(parentURL, rootDirectoryURL) && !isStrictlyBelow(parentURL, rootDirectoryURL)) {
        return;
    }
    if (!url_helpers::setContentModificationDate(parentURL, (*parent)->modificationTime())) {
        cannotAdjust(std::strerror(errno));
    }
}

} // namespace file_manager

} // namespace korvana::sync
