#pragma once

#include <KorvanaSync/core/SyncError.h>

#include <KorvanaCommon/Cancelable.h>
#include <KorvanaCommon/Result.h>

namespace korvana::sync {

/// A sync loop that can be cancelled and started again.
class SyncLoopRestartable : public common::Cancelable {
public:
    /// Starts a new run of the loop; `setupFailure` when the loop knows no
    /// subscription yet.
    virtual common::Result<void, SyncError> restart() = 0;
};

} // namespace korvana::sync
