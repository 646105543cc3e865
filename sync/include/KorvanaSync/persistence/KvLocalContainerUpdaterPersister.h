#pragma once

#include <KorvanaSync/persistence/LocalContainerUpdaterPersister.h>

#include <memory>

namespace korvana::sync {

class PersistenceManager;

/// Writes refreshed containers through the sync database.
class KvLocalContainerUpdaterPersister final : public LocalContainerUpdaterPersister {
public:
    explicit KvLocalContainerUpdaterPersister(std::shared_ptr<PersistenceManager> persistenceManager)
        : persistenceManager_(std::move(persistenceManager))
    {
    }

    /// `PersistenceManager::persist(container, nullptr, shouldNotifyListener)`.
    common::Result<void, SyncResolverError> persist(LocalPersistableContainer& container,
                                                    bool shouldNotifyListener) override;
    /// `deleteFileContentHashes` for a file, `deleteDirectoryContentHashes`
    /// for anything else; location local, with the ancestors.
    common::Result<void, SyncResolverError> resetContentHash(const LocalPersistableContainer& container) override;

private:
    std::shared_ptr<PersistenceManager> persistenceManager_;
};

} // namespace korvana::sync
