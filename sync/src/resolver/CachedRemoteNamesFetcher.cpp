/*
 * Answers which names a remote folder holds from the API items already stored under its
 * identifier, without asking the service.
 */
#include <KorvanaSync/resolver/CachedRemoteNamesFetcher.h>

#include <KorvanaSync/persistence/PersistenceManager.h>

namespace korvana::sync {

CachedRemoteNamesFetcher::CachedRemoteNamesFetcher(ItemIdentifier forRemoteIdentifier,
                                                   std::shared_ptr<PersistenceManager> persistenceManager)
    : persistenceManager_(std::move(persistenceManager))
    , remoteIdentifier_(std::move(forRemoteIdentifier))
{
}

common::Result<std::set<std::string>, SyncResolverError> CachedRemoteNamesFetcher::fetchNamesOnRemote()
{
    return fetchNamesFromAPICache();
}

// The set merges items that share a name, so its size can be smaller than the number of items. A
// failed read is passed on as an error and is not the same as an empty folder.
common::Result<std::set<std::string>, SyncResolverError> CachedRemoteNamesFetcher::fetchNamesFromAPICache()
{
    auto items = persistenceManager_->fetchAPIItemWithHashes(remoteIdentifier_.string());
    if (!items) {
        return std::unexpected(std::move(items).error());
    }
    std::set<std::string> names;
    for (const auto& item : *items) {
        names.insert(item.name());
    }
    return names;
}

} // namespace korvana::sync
