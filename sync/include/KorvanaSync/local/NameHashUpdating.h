#pragma once

#include <KorvanaSync/core/SyncResolverError.h>
#include <KorvanaSync/persistence/ItemIdentifier.h>

#include <KorvanaCommon/Result.h>

#include <functional>

namespace korvana::sync {

/// Refreshes the stored name hash of a remote item from the server.
class NameHashUpdating {
public:
    virtual ~NameHashUpdating() = default;

    /// Calls the completion once, after its own work, on any thread.
    virtual void perform(const ItemIdentifier& forRemoteIdentifier,
                         std::function<void(common::Result<void, SyncResolverError>)> completion) = 0;

protected:
    NameHashUpdating() = default;
    NameHashUpdating(const NameHashUpdating&) = default;
    NameHashUpdating& operator=(const NameHashUpdating&) = default;
};

} // namespace korvana::sync
