#pragma once

#include <KorvanaSync/core/RemoteNamesFetcher.h>

#include <set>
#include <string>
#include <utility>

namespace korvana::sync::testing {

/// A remote-names source with a fixed answer that counts how often it is asked.
class FixedRemoteNames final : public RemoteNamesFetcher {
public:
    explicit FixedRemoteNames(std::set<std::string> names)
        : names_(std::move(names))
    {
    }
    common::Result<std::set<std::string>, SyncResolverError> fetchNamesOnRemote() override
    {
        ++calls;
        return names_;
    }
    int calls = 0;

private:
    std::set<std::string> names_;
};

} // namespace korvana::sync::testing
