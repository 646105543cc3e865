#pragma once

#include <KorvanaSync/persistence/LocalContainerUpdaterPersister.h>
#include <KorvanaSync/persistence/LocalPersistableContainer.h>

#include <filesystem>
#include <memory>

namespace korvana::sync {

/// Refreshes a container from disk and writes it only when a condition holds,
/// so an unchanged item costs no database write and no notification.
class LocalContainerUpdater {
public:
    /// When a refreshed container is written.
    enum class PersistCondition {
        /// The container has no meta hash, or the parent path changed (exact text).
        metaHashMissingOrParentPathChanged,
        /// The refreshed item differs from the old one.
        itemChanged,
        /// Never: the caller writes the container later with other records.
        never,
    };

    static bool shouldPersist(PersistCondition condition, const LocalPersistableContainer& updatedContainer,
                              const LocalItem& comparedToLocalItem);

    LocalContainerUpdater(std::filesystem::path rootDirectoryURL, std::shared_ptr<LocalContainerUpdaterPersister> persister)
        : rootDirectoryURL_(std::move(rootDirectoryURL))
        , persister_(std::move(persister))
    {
    }

    /// Re-reads the item from `url` (a failure changes nothing), and when the
    /// condition holds writes the container, telling the listener only when it
    /// had no meta hash; when it still has none afterwards, drops its local
    /// content hashes and its ancestors' directory content hashes. A failed
    /// write skips that reset.
    common::Result<void, SyncResolverError> update(LocalPersistableContainer& container, const std::filesystem::path& url,
                                                   PersistCondition persistCondition);
    /// The same from `status`, the look at `url` the caller took moments ago;
    /// `wrote`, when given, tells whether a write was tried.
    common::Result<void, SyncResolverError> update(LocalPersistableContainer& container, const std::filesystem::path& url,
                                                   PersistCondition persistCondition, const DiskStatus& status,
                                                   bool* wrote = nullptr);
    /// The same for an item of `folder` (`LocalItem::folderOf` of an item
    /// beside it): what the items of one folder share is not worked out again
    /// for each of them.
    common::Result<void, SyncResolverError> update(LocalPersistableContainer& container, const std::filesystem::path& url,
                                                   PersistCondition persistCondition, const DiskStatus& status,
                                                   const LocalItem::Folder& folder);

    const std::filesystem::path& rootDirectoryURL() const noexcept { return rootDirectoryURL_; }

private:
    /// Writes the container refreshed from `before` when the condition holds.
    common::Result<void, SyncResolverError> persistIfNeeded(LocalPersistableContainer& container,
                                                            const LocalItem& before, PersistCondition persistCondition,
                                                            bool* wrote = nullptr);

    std::filesystem::path rootDirectoryURL_;
    std::shared_ptr<LocalContainerUpdaterPersister> persister_;
};

} // namespace korvana::sync
