#pragma once

#include <KorvanaSync/persistence/ItemIdentifier.h>
#include <KorvanaSync/resolver/FilesDirectoriesContainer.h>

#include <memory>
#include <optional>
#include <vector>

namespace korvana::sync {

class Downloader;
class PersistenceManager;

/// Prepares one listed level for the resolvers.
class APIHierarchyResolverItemsProcessor {
public:
    virtual ~APIHierarchyResolverItemsProcessor() = default;

    /// Sorts the listed items into files, directories and unsupported items
    /// (listing order kept), leaving out the items found unchanged since their
    /// last sync. Never fails: a failing read counts as nothing found.
    virtual FilesDirectoriesContainer processItems(const FilesDirectoriesContainer::Items& items,
                                                   const std::optional<ItemIdentifier>& ofParentRemoteIdentifier) = 0;

protected:
    APIHierarchyResolverItemsProcessor() = default;
    APIHierarchyResolverItemsProcessor(const APIHierarchyResolverItemsProcessor&) = default;
    APIHierarchyResolverItemsProcessor& operator=(const APIHierarchyResolverItemsProcessor&) = default;
};

/// The processor over the sync database. An item is unchanged when its
/// stored local twin (a child of the parent's local directory linked to the
/// item) carries the listed content hash and meta hash and the status
/// `synced`. Besides sorting, a level listed under a known parent while no
/// download runs or waits removes the stored remote children that were
/// waiting for a download and are no longer listed.
class KvAPIHierarchyResolverItemsProcessor final : public APIHierarchyResolverItemsProcessor {
public:
    KvAPIHierarchyResolverItemsProcessor(std::shared_ptr<Downloader> downloader,
                                         std::shared_ptr<PersistenceManager> persistenceManager);

    FilesDirectoriesContainer processItems(const FilesDirectoriesContainer::Items& items,
                                           const std::optional<ItemIdentifier>& ofParentRemoteIdentifier) override;

private:
    const std::shared_ptr<Downloader> downloader_;
    const std::shared_ptr<PersistenceManager> persistenceManager_;
};

} // namespace korvana::sync
