#pragma once

#include <KorvanaSync/core/RemoteNamesFetcher.h>
#include <KorvanaSync/persistence/ItemIdentifier.h>

#include <memory>

namespace korvana::sync {

class PersistenceManager;

/// The names of one server directory's children as the last listing stored
/// them (`api_item`), for local renames, moves and new directories to avoid.
/// Reads synchronously on the caller's thread.
class CachedRemoteNamesFetcher : public RemoteNamesFetcher {
public:
    CachedRemoteNamesFetcher(ItemIdentifier forRemoteIdentifier,
                             std::shared_ptr<PersistenceManager> persistenceManager);

    /// The stored names; a failing read fails with the database's error.
    common::Result<std::set<std::string>, SyncResolverError> fetchNamesOnRemote() override;
    common::Result<std::set<std::string>, SyncResolverError> fetchNamesFromAPICache();

private:
    std::shared_ptr<PersistenceManager> persistenceManager_;
    ItemIdentifier remoteIdentifier_;
};

} // namespace korvana::sync
