#pragma once

#include <KorvanaSync/core/SyncResolverError.h>

#include <KorvanaCommon/Cancelable.h>
#include <KorvanaCommon/Result.h>

#include <functional>

namespace korvana::sync {

/// Finds items in the sync folder that no event reported.
class LocalChangesChecker : public common::Cancelable {
public:
    using Completion = std::function<void(common::Result<void, SyncResolverError>)>;

    /// Starts a pass over the whole folder, or declines with `alreadyRunning`
    /// when one runs and one waits. The completion, when given, comes on the
    /// main queue.
    virtual void perform(Completion completion) = 0;
};

} // namespace korvana::sync
