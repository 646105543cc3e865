#pragma once

#include <KorvanaSync/core/SyncResolverError.h>

#include <KorvanaCommon/Result.h>

namespace korvana::sync {

class LocalPersistableContainer;

/// Where `LocalContainerUpdater` writes a refreshed container.
class LocalContainerUpdaterPersister {
public:
    virtual ~LocalContainerUpdaterPersister() = default;
    /// Writes the container (no remote container), telling the listener when asked.
    virtual common::Result<void, SyncResolverError> persist(LocalPersistableContainer& container,
                                                            bool shouldNotifyListener) = 0;
    /// Drops the item's local content hashes and its ancestors' directory content hashes.
    virtual common::Result<void, SyncResolverError> resetContentHash(const LocalPersistableContainer& container) = 0;

protected:
    LocalContainerUpdaterPersister() = default;
    LocalContainerUpdaterPersister(const LocalContainerUpdaterPersister&) = default;
    LocalContainerUpdaterPersister& operator=(const LocalContainerUpdaterPersister&) = default;
};

} // namespace korvana::sync
