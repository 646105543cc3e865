#pragma once

#include <KorvanaSync/core/SyncResolverError.h>

#include <KorvanaCommon/Result.h>

#include <set>
#include <string>

namespace korvana::sync {

/// The names of the server-side children of one directory, so that local
/// renames, moves and new directories can avoid a name the server already has.
class RemoteNamesFetcher {
public:
    virtual ~RemoteNamesFetcher() = default;

    virtual common::Result<std::set<std::string>, SyncResolverError> fetchNamesOnRemote() = 0;

protected:
    RemoteNamesFetcher() = default;
    RemoteNamesFetcher(const RemoteNamesFetcher&) = default;
    RemoteNamesFetcher& operator=(const RemoteNamesFetcher&) = default;
};

} // namespace korvana::sync
