// Refreshing local containers from disk, writing them when needed, and the
// factory that picks the container kind for a path.

#include <KorvanaSync/persistence/KvLocalContainerUpdaterPersister.h>
#include <KorvanaSync/persistence/LocalContainerUpdater.h>
#include <KorvanaSync/persistence/LocalDirectoryContainer.h>
#include <KorvanaSync/persistence/LocalFileContainer.h>
#include <KorvanaSync/persistence/LocalPersistableContainerFactory.h>
#include <KorvanaSync/persistence/PersistenceManager.h>

#include <KorvanaSync/core/UrlHelpers.h>

namespace korvana::sync {

// Refreshes a local container from disk, decides by a condition whether the result must be stored,
// and builds new containers for a path. Each update overload copies the old item, lets the
// container refresh itself, then hands both to persistIfNeeded, which asks shouldPersist and
// writes through the persister. That order matters, since the decision compares the item before
// and after the refresh. The factory overloads stand apart from this flow: they return a directory
// or file container and store nothing through the updater.
bool LocalContainerUpdater::shouldPersist(PersistCondition condition, const LocalPersistableContainer& updatedContainer,
                                          const LocalItem& comparedToLocalItem)
{
    switch (condition) {
    case PersistCondition::metaHashMissingOrParentPathChanged:
        // A missing meta hash is enough by itself. With a hash present, only a different parent
        // counts: a move from folder a to folder b is written, while a change that leaves the
        // parent path alone is not.
        return !updatedContainer.metaHashValue() ||
               updatedContainer.item().parentDirectoryPath() != comparedToLocalItem.parentDirectoryPath();
    case PersistCondition::itemChanged:
        return !(updatedContainer.item() == comparedToLocalItem);
    case PersistCondition::never:
        return false;
    }
    // Reached only if condition holds a value outside the enumerators; nothing is written then.
    return false;
}

common::Result<void, SyncResolverError> LocalContainerUpdater::update(LocalPersistableContainer& container,
                                                                      const std::filesystem::path& url,
                                                                      PersistCondition persistCondition)
{
    // Has to be a copy taken before the refresh. A reference into the container could show the
    // refreshed item on both sides of the comparison, and changes would go unnoticed.
    const LocalItem before = container.item();
    if (auto updated = container.updateLocalItem(url, rootDirectoryURL_); !updated) {
        return updated;
    }
    return persistIfNeeded(container, before, persistCondition);
}

// Works from a disk status the caller already has. A failed refresh returns early and leaves wrote
// untouched.
common::Result<void, SyncResolverError> LocalContainerUpdater::update(LocalPersistableContainer& container,
                                                                      const std::filesystem::path& url,
                                                                      PersistCondition persistCondition,
                                                                      const DiskStatus& status, bool* wrote)
{
    const LocalItem before = container.item();
    if (auto updated = container.updateLocalItem(url, rootDirectoryURL_, status); !updated) {
        return updated;
    }
    return persistIfNeeded(container, before, persistCondition, wrote);
}

common::Result<void, SyncResolverError> LocalContainerUpdater::update(LocalPersistableContainer& container,
                                                                      const std::filesystem::path& url,
                                                                      PersistCondition persistCondition,
                                                                      const DiskStatus& status,
                                                                      const LocalItem::Folder& folder)
{
    const LocalItem before = container.item();
    if (auto updated = container.updateLocalItem(url, rootDirectoryURL_, status, folder); !updated) {
        return updated;
    }
    return persistIfNeeded(container, before, persistCondition);
}

common::Result<void, SyncResolverError> LocalContainerUpdater::persistIfNeeded(LocalPersistableContainer& container,
                                                                               const LocalItem& before,
                                                                               PersistCondition persistCondition,
                                                                               bool* wrote)
{
    // Skipping the write counts as success, so callers can't tell it from a completed write by the
    // result alone.
    if (!shouldPersist(persistCondition, container, before)) {
        return {};
    }
    // The flag is raised before the attempt, so it also reads true when persist then fails. It is
    // never cleared here; the caller must set it to false beforehand.
    if (wrote) {
        *wrote = true;
    }
    // Read before persist, which gets a mutable container. The listener is asked to be notified
    // just when the hash was missing at this point.
    const bool hadNoMetaHash = !container.metaHashValue();
    if (auto written = persister_->persist(container, hadNoMetaHash); !written) {
        return written;
    }
    // Checked afresh after the write. If there is still no meta hash, the item's local content
    // hashes are dropped too; an error from that step is returned although the container itself
    // was already persisted.
    if (!container.metaHashValue()) {
        return persister_->resetContentHash(container);
    }
    return {};
}

common::Result<void, SyncResolverError> KvLocalContainerUpdaterPersister::persist(LocalPersistableContainer& container,
                                                                                 bool shouldNotifyListener)
{
    return persistenceManager_->persist(&container, nullptr, shouldNotifyListener);
}

common::Result<void, SyncResolverError> KvLocalContainerUpdaterPersister::resetContentHash(
    const LocalPersistableContainer& container)
{
    const LocalItem& item = container.item();
    if (item.type() == ItemType::file) {
        return persistenceManager_->deleteFileContentHashes(item.identifier(), HashLocation::local, true);
    }
    // Every item type other than file takes the directory route.
    return persistenceManager_->deleteDirectoryContentHashes(item.identifier(), HashLocation::local, true);
}

common::Result<std::shared_ptr<LocalPersistableContainer>, SyncResolverError> LocalPersistableContainerFactory::container(
    const std::filesystem::path& forURL, const LocalContainerRemoteInfo& remoteInfo,
    const std::filesystem::path& rootDirectoryURL, PersistenceManager& persistenceManager,
    bool calculateContentHashForFile)
{
    // The kind is chosen by looking at the disk, so any path that is not a directory falls through
    // to the file branch.
    if (url_helpers::isDirectory(forURL)) {
        auto directory = LocalDirectoryContainer::make(forURL, remoteInfo, rootDirectoryURL);
        if (!directory) {
            return std::unexpected(directory.error());
        }
        // The factories yield the concrete type, so the pointer is converted to the base type by
        // hand; errors are rewrapped above for the same reason.
        return std::shared_ptr<LocalPersistableContainer>(std::move(*directory));
    }
    auto file = LocalFileContainer::make(forURL, remoteInfo, rootDirectoryURL, persistenceManager,
                                         calculateContentHashForFile);
    if (!file) {
        return std::unexpected(file.error());
    }
    return std::shared_ptr<LocalPersistableContainer>(std::move(*file));
}

common::Result<std::shared_ptr<LocalPersistableContainer>, SyncResolverError> LocalPersistableContainerFactory::container(
    const std::filesystem::path& forURL, const std::filesystem::path& rootDirectoryURL,
    PersistenceManager& persistenceManager, bool calculateContentHashForFile)
{
    auto item = LocalItem::make(forURL, rootDirectoryURL, std::nullopt);
    if (!item) {
        return std::unexpected(item.error());
    }
    // Here the kind comes from the item just built, not from a separate directory check, and
    // anything that is not a file becomes a directory container.
    if (item->type() != ItemType::file) {
        return std::shared_ptr<LocalPersistableContainer>(
            std::make_shared<LocalDirectoryContainer>(std::move(*item), nullptr, nullptr));
    }
    // Stays null when no calculation is requested, and the file container is then created without
    // a content hash.
    std::shared_ptr<PersistableMultiLevelHash> contentHash;
    if (calculateContentHashForFile) {
        // Must run before the item is moved into the container below, because it needs the
        // identifier. A failure here means no container is returned at all.
        auto top = LocalFileContainer::topLevelContentHash(persistenceManager, item->identifier(), forURL);
        if (!top) {
            return std::unexpected(top.error());
        }
        contentHash = std::move(*top);
    }
    return std::shared_ptr<LocalPersistableContainer>(
        std::make_shared<LocalFileContainer>(std::move(*item), std::move(contentHash), nullptr));
}

} // namespace korvana::sync
